import { useEffect, useRef } from "react";
import { Mic, Trash2, Upload } from "lucide-react";
import { voiceLabel } from "../../lib/i18n/labels";
import { msg } from "../../lib/i18n/message";
import { appStore, useAppStore, useLocale, useTexts } from "../../store";
import { deleteSelectedCustomVoice, isVoiceFileTooLarge } from "./library";
import { recordingControl, stopRecordingWhenUnseen } from "./recording";
import { customVoiceIdOf, customVoiceOptionLabel, customVoiceValue, presetGroupsFor } from "./tables";
import { RecordingPrompt, SaveVoiceArea } from "./VoicePanelParts";
import type { VoiceCardProps } from "./voiceCardProps";

// The direct mode's reference voice: upload or record, or pick a preset or a
// saved voice; the consent box; saving the recording or upload as a voice.
export function DirectVoicePanel(props: VoiceCardProps) {
  const { showToast } = props;
  const texts = useTexts();
  const locale = useLocale();
  const { app, messages } = texts;
  const selectedVoice = useAppStore((state) => state.selectedVoice);
  const recording = useAppStore((state) => state.recording);
  const uploadedFile = useAppStore((state) => state.uploadedFile);
  const recordingActive = useAppStore((state) => state.recordingActive);
  const consent = useAppStore((state) => state.voiceConsent);
  const customVoices = useAppStore((state) => state.customVoices);
  const pendingDeletion = useAppStore((state) => state.pendingVoiceDeletion);
  const generating = useAppStore((state) => state.generating);
  const expressive = useAppStore((state) => state.speechEngine === "expressive");
  const { selectVoice, setUploadedFile, setVoiceConsent, setPendingVoiceDeletion } = appStore.getState();
  const fileInput = useRef<HTMLInputElement>(null);
  const voiceSelect = useRef<HTMLSelectElement>(null);
  const deleteButton = useRef<HTMLButtonElement>(null);
  const confirming = useRef(false);

  // Leaving the panel (another mode or screen) or the window hiding the page
  // stops the microphone; what was recorded so far is kept as the current recording.
  useEffect(() => stopRecordingWhenUnseen(recordingControl, appStore), []);

  // The deletion's confirmation replaces its button: when it goes away with
  // the focus in it, the keyboard lands back on the button, or on the voice
  // list once the voice is deleted, rather than at the top of the page.
  useEffect(() => {
    if (confirming.current && pendingDeletion === null && document.activeElement === document.body) {
      (deleteButton.current ?? voiceSelect.current)?.focus();
    }
    confirming.current = pendingDeletion !== null;
  }, [pendingDeletion]);

  const sourceLabel = recording ? messages.micRecorded : (uploadedFile?.name ?? null);
  const customId = customVoiceIdOf(selectedVoice);
  const selectedCustom = customId === null ? undefined : customVoices.find((voice) => voice.id === customId);
  const ui = { store: appStore, showToast };

  const chooseFile = (files: FileList | null) => {
    const file = files?.[0];
    // Cleared so that choosing the same file again is seen as a new choice.
    if (fileInput.current) fileInput.current.value = "";
    if (!file) return;
    if (isVoiceFileTooLarge(file)) {
      showToast(msg("messages.voiceFileTooLarge"), "error");
      return;
    }
    setUploadedFile(file);
  };

  return (
    <div className="voice-source-panel">
      {selectedVoice === "" && (
        <div className="source-row">
          <button
            type="button"
            className="btn source-btn"
            title={sourceLabel ?? undefined}
            disabled={generating}
            onClick={() => fileInput.current?.click()}
          >
            <Upload size={15} aria-hidden="true" />
            <span className="truncate source-label">{sourceLabel ?? app.sourceFile}</span>
          </button>
          <input
            ref={fileInput}
            type="file"
            accept="audio/*, video/*"
            hidden
            data-testid="voice-file-input"
            onChange={(event) => chooseFile(event.target.files)}
          />
          <button
            type="button"
            className={recordingActive ? "btn source-btn recording" : "btn source-btn"}
            disabled={generating}
            onClick={() => void recordingControl.toggle(ui)}
          >
            <Mic size={15} aria-hidden="true" />
            {recordingActive ? app.recording : app.microphone}
          </button>
        </div>
      )}

      <select
        ref={voiceSelect}
        className="custom-select voice-select"
        aria-label={app.referenceVoice}
        value={selectedVoice}
        disabled={generating || recordingActive}
        onChange={(event) => selectVoice(event.target.value)}
      >
        <option value="">{app.selectVoice}</option>
        {customVoices.length > 0 && (
          <optgroup label={app.customVoices}>
            {customVoices.map((voice) => (
              <option key={voice.id} value={customVoiceValue(voice.id)}>
                {customVoiceOptionLabel(voice, locale)}
              </option>
            ))}
          </optgroup>
        )}
        {presetGroupsFor(expressive).map((group) => (
          <optgroup key={group.key} label={app[group.key]}>
            {group.voices.map((voice) => (
              <option key={voice.id} value={voice.id}>
                {voiceLabel(voice, locale)}
              </option>
            ))}
          </optgroup>
        ))}
      </select>

      {selectedCustom &&
        (pendingDeletion === selectedCustom.id ? (
          <div className="voice-delete-confirm" role="group">
            <span>{app.deleteForever}</span>
            <button type="button" className="btn danger-btn" onClick={() => void deleteSelectedCustomVoice(ui)}>
              {app.yesDelete}
            </button>
            <button type="button" className="btn" autoFocus onClick={() => setPendingVoiceDeletion(null)}>
              {app.cancel}
            </button>
          </div>
        ) : (
          <button
            ref={deleteButton}
            type="button"
            className="btn voice-delete-btn"
            title={app.deleteCustomVoice}
            disabled={generating}
            onClick={() => setPendingVoiceDeletion(selectedCustom.id)}
          >
            <Trash2 size={14} aria-hidden="true" />
            {app.deleteCustomVoice}
          </button>
        ))}

      <div id="voice-consent-block" className="voice-consent-block">
        <label className={consent ? "voice-consent-card checked" : "voice-consent-card"}>
          <input
            type="checkbox"
            checked={consent}
            disabled={generating || recordingActive}
            onChange={(event) => setVoiceConsent(event.target.checked)}
          />
          <span>{app.voiceConsent}</span>
        </label>
        <button type="button" className="legal-link consent-learn-more" onClick={props.onOpenConsent}>
          {app.consentLearnMore}
        </button>
      </div>

      {selectedVoice === "" && (recording || uploadedFile) && <SaveVoiceArea {...props} />}

      <RecordingPrompt />
    </div>
  );
}
