import { RefreshCw, X } from "lucide-react";
import type { EngineControl } from "../lib/hooks/useEngineControl";
import { useTexts } from "../store";

// The engine's state (a dot and a label) and its reset. It sits outside the
// step cards, so that a stuck engine can be reset whatever the page holds.
export function EngineControlRow({ control }: { control: EngineControl }) {
  const texts = useTexts();
  return (
    <div className="engine-control-row" data-testid="engine-control">
      <span className="engine-control-status" data-testid="engine-status" data-state={control.statusKind}>
        <span className={`engine-state-dot ${control.statusKind}`} aria-hidden="true" />
        {control.statusLabel}
      </span>
      <button
        type="button"
        className="btn engine-reset-btn"
        title={texts.app.resetEngineTitle}
        disabled={control.resetting}
        onClick={() => void control.resetEngine()}
      >
        <RefreshCw size={12} className={control.resetting ? "spinning-icon" : undefined} aria-hidden="true" />
        {control.resetting ? texts.app.resetting : texts.app.resetEngine}
      </button>
    </div>
  );
}

// The cancel button of a running generation's processing capsule.
export function EngineCancelButton({ control }: { control: EngineControl }) {
  const texts = useTexts();
  return (
    <button
      type="button"
      className="btn engine-cancel-btn"
      disabled={control.cancelling}
      onClick={() => void control.cancelGeneration()}
    >
      <X size={12} aria-hidden="true" />
      {control.cancelling ? texts.app.cancelling : texts.app.cancelGenerationTitle}
    </button>
  );
}
