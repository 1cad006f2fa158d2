import { useAppStore, useLocale, useTexts } from "../../store";
import {
  emotionLabel,
  englishVoiceSelected,
  expressivePhaseLabel,
  installExpressiveEngine,
  switchEngine,
} from "./expressive";
import { EMOTIONS, type SpeechEngine } from "./expressiveSlice";

// The content card's first row: the engine selector while an English voice is
// selected, then either the install card (engine missing) or the emotions.
export function ExpressivePanel() {
  const { app } = useTexts();
  const english = useAppStore(englishVoiceSelected);
  const engine = useAppStore((state) => state.speechEngine);
  const installed = useAppStore((state) => state.expressiveInstalled);
  const generating = useAppStore((state) => state.generating);
  if (!english) return null;

  const engines: [SpeechEngine, string][] = [
    ["classic", app.engineClassic],
    ["expressive", app.engineExpressive],
  ];
  return (
    <div className="expressive-panel">
      <div className="engine-selector" role="group" aria-label={app.engineSelectorLabel}>
        <span className="field-label">{app.engineSelectorLabel}</span>
        {engines.map(([value, label]) => (
          <button
            key={value}
            type="button"
            className={`engine-selector-btn compact${engine === value ? " active" : ""}`}
            aria-pressed={engine === value}
            disabled={generating}
            onClick={() => void switchEngine(value)}
          >
            {label}
          </button>
        ))}
      </div>
      {engine === "expressive" &&
        (installed === false ? <InstallCard generating={generating} /> : <Emotions generating={generating} />)}
    </div>
  );
}

function InstallCard(props: { generating: boolean }) {
  const texts = useTexts();
  const locale = useLocale();
  const { app } = texts;
  const install = useAppStore((state) => state.expressiveInstall);
  if (install.installing) {
    const label = expressivePhaseLabel(install.phase, texts);
    return (
      <div className="expressive-install-card">
        <div className="expressive-progress">
          <div className="expressive-progress-header">
            <span className="expressive-progress-phase">{label}</span>
            <span className="expressive-progress-pct">{install.percent}%</span>
          </div>
          <div
            className="expressive-progress-bar"
            role="progressbar"
            aria-label={label}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={install.percent}
          >
            <div className="expressive-progress-fill" style={{ width: `${install.percent}%` }} />
          </div>
        </div>
      </div>
    );
  }
  return (
    <div className="expressive-install-card">
      <p className="field-hint">{app.expressiveInstallNeeded}</p>
      <button
        type="button"
        className="btn"
        disabled={props.generating}
        onClick={() => void installExpressiveEngine(locale)}
      >
        {app.expressiveInstallButton}
      </button>
      {install.error !== null && (
        <p className="expressive-install-error" role="alert">
          {install.error}
        </p>
      )}
    </div>
  );
}

function Emotions(props: { generating: boolean }) {
  const texts = useTexts();
  const emotion = useAppStore((state) => state.selectedEmotion);
  const setEmotion = useAppStore((state) => state.setSelectedEmotion);
  const startError = useAppStore((state) => state.expressiveStartError);
  return (
    <>
      <div className="emotion-pills" role="group">
        {EMOTIONS.map((value) => (
          <button
            key={value}
            type="button"
            className={`emotion-pill${emotion === value ? " active" : ""}`}
            aria-pressed={emotion === value}
            disabled={props.generating}
            onClick={() => setEmotion(value)}
          >
            {emotionLabel(value, texts)}
          </button>
        ))}
      </div>
      {startError !== null && (
        <p className="expressive-install-error" role="alert">
          {startError}
        </p>
      )}
    </>
  );
}
