import { appStore, useAppStore, useTexts } from "../../store";
import { saveCustomVoice } from "./library";
import { formatRecordedTime } from "./recorder";
import type { CustomVoiceGender } from "./tables";
import type { VoiceCardProps } from "./voiceCardProps";

// The button that opens the save form, the form itself, or, for a recording
// that captured nothing, why it cannot be saved.
export function SaveVoiceArea(props: VoiceCardProps) {
  const { app, messages } = useTexts();
  const form = useAppStore((state) => state.saveForm);
  const saving = useAppStore((state) => state.savingCustomVoice);
  const emptyRecording = useAppStore((state) => state.recording !== null && state.recording.size === 0);
  const { updateSaveForm } = appStore.getState();

  if (emptyRecording) return <p className="field-hint voice-empty-recording">{messages.emptyRecording}</p>;
  if (!form.open) {
    return (
      <button type="button" className="btn save-voice-btn" onClick={() => updateSaveForm({ open: true })}>
        {app.saveAsCustom}
      </button>
    );
  }
  return (
    <form
      className="save-voice-form"
      onSubmit={(event) => {
        event.preventDefault();
        void saveCustomVoice({ store: appStore, showToast: props.showToast });
      }}
    >
      <h3 className="field-label">{app.saveCustomTitle}</h3>
      <input
        type="text"
        className="custom-select save-voice-name"
        placeholder={app.voiceNamePlaceholder}
        value={form.name}
        onChange={(event) => updateSaveForm({ name: event.target.value })}
      />
      <div className="save-voice-row">
        <select
          className="custom-select"
          aria-label={`${app.male} / ${app.female}`}
          value={form.gender}
          onChange={(event) => updateSaveForm({ gender: event.target.value as CustomVoiceGender })}
        >
          <option value="Homme">{app.male}</option>
          <option value="Femme">{app.female}</option>
        </select>
        <select
          className="custom-select"
          aria-label={`${app.french} / ${app.english}`}
          value={form.lang}
          onChange={(event) => updateSaveForm({ lang: event.target.value === "EN" ? "EN" : "FR" })}
        >
          <option value="FR">{app.french} (FR)</option>
          <option value="EN">{app.english} (EN)</option>
        </select>
      </div>
      <div className="save-voice-row">
        <button type="submit" className="btn save-voice-submit" disabled={saving}>
          {saving ? app.saving : app.save}
        </button>
        <button type="button" className="btn" onClick={() => updateSaveForm({ open: false })}>
          {app.cancel}
        </button>
      </div>
    </form>
  );
}

// The card shown while recording: elapsed time, advice and the calibration
// text to read aloud. It stays in the page so it can slide open and closed.
export function RecordingPrompt() {
  const { app } = useTexts();
  const open = useAppStore((state) => state.recordingActive);
  const seconds = useAppStore((state) => state.recordedSeconds);
  return (
    <div className={open ? "recording-prompt-card open" : "recording-prompt-card"} aria-hidden={!open}>
      <div className="prompt-header">
        <span className="recording-indicator">
          <span className="recording-dot" aria-hidden="true" />
          {app.recordingInProgress} : <span className="recording-time">{formatRecordedTime(seconds)}</span>
        </span>
        <span className="duration-tip">{app.minRecommended}</span>
      </div>
      <p className="prompt-text-label">{app.suggestedTextLabel}</p>
      <p className="prompt-text">{app.suggestedText}</p>
    </div>
  );
}
