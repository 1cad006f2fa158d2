import { Sparkles } from "lucide-react";
import { voiceLabel } from "../../lib/i18n/labels";
import { useAppStore, useLocale, useTexts } from "../../store";
import { DirectVoicePanel } from "./DirectVoicePanel";
import { isReadingVoiceId, READING_VOICES } from "./tables";
import type { VoiceCardProps } from "./voiceCardProps";

// The content of step card 1: the reading voice in the document mode, the
// reference voice and its consent in the direct mode.
export function VoiceCard(props: VoiceCardProps) {
  const direct = useAppStore((state) => state.contentMode === "direct");
  return direct ? <DirectVoicePanel {...props} /> : <ReadingVoicePanel />;
}

function ReadingVoicePanel() {
  const { app } = useTexts();
  const locale = useLocale();
  const readingVoice = useAppStore((state) => state.readingVoice);
  const setReadingVoice = useAppStore((state) => state.setReadingVoice);
  const busy = useAppStore(
    (state) => state.generating || state.readerState === "generating" || state.readerState === "playing",
  );
  return (
    <div className="reading-voice-panel">
      <div className="document-engine-pill" title={app.readingEngineTitle}>
        <Sparkles size={13} aria-hidden="true" />
        {app.readingEngine}
      </div>
      <div className="reading-voice-select-row">
        <label className="reading-voice-label" htmlFor="reading-voice-select">
          {app.readingVoice}
        </label>
        <select
          id="reading-voice-select"
          className="custom-select reading-voice-select"
          value={readingVoice}
          disabled={busy}
          onChange={(event) => {
            if (isReadingVoiceId(event.target.value)) setReadingVoice(event.target.value);
          }}
        >
          {READING_VOICES.map((voice) => (
            <option key={voice.id} value={voice.id}>
              {voiceLabel(voice, locale)}
            </option>
          ))}
        </select>
      </div>
    </div>
  );
}
