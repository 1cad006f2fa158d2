// Step card 2: the expressive engine's row, the content-mode selector, and
// the direct text area or the document panel. What the controls do is in
// content.ts.
import { useRef } from "react";
import { Trash2 } from "lucide-react";
import type { ShowToast } from "../lib/hooks/useToast";
import { useAppStore, useTexts } from "../store";
import { ExpressivePanel } from "../features/expressive/ExpressivePanel";
import { chooseContentMode, clearDirectText } from "../features/document/content";
import { confirmLongClear, type AskClearConfirmation } from "../features/document/confirmLongClear";
import { DocumentPanel } from "../features/document/DocumentPanel";
import type { ContentMode } from "../features/document/documentSlice";
import { useFitHeight } from "../features/document/useFitHeight";

interface Props {
  showToast: ShowToast;
  askClearConfirmation: AskClearConfirmation;
}

export function ContentCard(props: Props) {
  const mode = useAppStore((state) => state.contentMode);
  const expressive = useAppStore((state) => state.speechEngine === "expressive");
  return (
    <>
      <ExpressivePanel />
      {!expressive && <ContentModeSelector mode={mode} />}
      {mode === "direct" ? (
        <DirectTextArea askClearConfirmation={props.askClearConfirmation} />
      ) : (
        <DocumentPanel {...props} />
      )}
    </>
  );
}

function ContentModeSelector({ mode }: { mode: ContentMode }) {
  const texts = useTexts();
  const generating = useAppStore((state) => state.generating);
  const modes: [ContentMode, string][] = [
    ["direct", texts.app.directText],
    ["document", texts.app.bookDocument],
  ];
  return (
    <div className="content-mode-selector" role="group" aria-label={texts.app.contentTitle}>
      {modes.map(([value, label]) => (
        <button
          key={value}
          type="button"
          className={`content-mode-btn${mode === value ? " active" : ""}`}
          aria-pressed={mode === value}
          disabled={generating}
          onClick={() => chooseContentMode(value)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

function DirectTextArea({ askClearConfirmation }: { askClearConfirmation: AskClearConfirmation }) {
  const { app } = useTexts();
  const text = useAppStore((state) => state.directText);
  const setText = useAppStore((state) => state.setDirectText);
  const generating = useAppStore((state) => state.generating);
  const hasVoiceSource = useAppStore((state) => state.hasVoiceSource);
  const area = useRef<HTMLTextAreaElement>(null);
  useFitHeight(area, text);
  return (
    <div className="textarea-shell">
      <textarea
        ref={area}
        className="input-area"
        aria-label={app.directText}
        placeholder={app.directPlaceholder}
        value={text}
        disabled={generating || !hasVoiceSource}
        onChange={(event) => setText(event.target.value)}
      />
      {text.trim() !== "" && (
        <button
          type="button"
          className="textarea-clear-btn"
          title={app.clearText}
          onClick={() => confirmLongClear(text, () => clearDirectText(), askClearConfirmation)}
        >
          <Trash2 size={13} aria-hidden="true" />
          {app.clear}
        </button>
      )}
    </div>
  );
}
