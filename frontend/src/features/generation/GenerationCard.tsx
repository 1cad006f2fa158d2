// Step card 3 in the direct-text mode: the Create voice button, the
// processing capsule while a generation runs, and the result with its player
// and download. The work itself is in direct.ts and the export module.
import { useEffect } from "react";
import { Download, Pause, Play, Sparkles } from "lucide-react";
import { EngineCancelButton } from "../../components/EngineControlRow";
import type { EngineControl } from "../../lib/hooks/useEngineControl";
import type { ShowToast } from "../../lib/hooks/useToast";
import { registerPageWork } from "../../lib/pageWork";
import { appStore, useAppStore, useLocale, useTexts } from "../../store";
import { downloadResult } from "./downloadResult";
import { EXPORT_FORMATS, type ExportFormat } from "../../lib/export";
import { abortDirectGeneration, generateDirect, resetDirectGeneration, toggleResultPlayback } from "./direct";

export const FINALIZING_FROM = 90;
const BAR_COUNT = 9;

interface Props {
  showToast: ShowToast;
  engine: EngineControl;
}

export function GenerationCard({ showToast, engine }: Props) {
  const { app } = useTexts();
  const locale = useLocale();
  const generating = useAppStore((state) => state.generating);
  const directText = useAppStore((state) => state.directText);
  const hasVoiceSource = useAppStore((state) => state.hasVoiceSource);
  const consent = useAppStore((state) => state.voiceConsent);
  const hasResult = useAppStore((state) => state.result !== null);

  // The engine control's cancel and reset reach the running generation here.
  // Leaving the screen aborts it and lets the result's URL and player go.
  useEffect(() => {
    const unregister = registerPageWork({
      abortGeneration: abortDirectGeneration,
      resetGeneration: () => resetDirectGeneration(),
    });
    return () => {
      unregister();
      abortDirectGeneration();
      appStore.getState().clearResult();
    };
  }, []);

  const canCreate = hasVoiceSource && directText.trim() !== "" && consent;
  const create = () => void generateDirect({ locale, showToast, refreshEngineState: engine.refreshEngineState });

  return (
    <>
      <div className="document-engine-pill" title={app.selectedEngineTitle}>
        <Sparkles size={13} aria-hidden="true" />
        {app.cloneEngine}
      </div>
      {generating ? (
        <ProcessingCapsule engine={engine} />
      ) : (
        <div className="action-buttons-row">
          <button type="button" className="btn generate-main" disabled={!canCreate} onClick={create}>
            {app.createVoice}
          </button>
        </div>
      )}
      {hasResult && <ResultArea showToast={showToast} />}
    </>
  );
}

function ProcessingCapsule({ engine }: { engine: EngineControl }) {
  const { app } = useTexts();
  const progress = useAppStore((state) => state.progress);
  const estimate = useAppStore((state) => state.estimate);
  const elapsed = useAppStore((state) => state.elapsed);
  return (
    <div className="capsule-wrapper loader-container" data-testid="generation-progress">
      <div className="sound-capsule sound-capsule--processing">
        <span className="status-dot" aria-hidden="true" />
        <span className="capsule-content-wrapper">
          {progress >= FINALIZING_FROM ? (
            <>
              {app.finalizing}
              <span className="anim-dot">.</span>
              <span className="anim-dot">.</span>
              <span className="anim-dot">.</span>
            </>
          ) : (
            `${app.generation} ${progress}%`
          )}
        </span>
      </div>
      <p className="loading-info field-hint">{app.analyzing}</p>
      {estimate !== null && (
        <p className="loading-info field-hint generation-estimate">
          <span>{`${app.estimated} : ~${Math.round(estimate)}s`}</span>
          <span>{`${app.remaining} : ~${Math.max(1, Math.round(estimate - elapsed))}s`}</span>
        </p>
      )}
      <EngineCancelButton control={engine} />
    </div>
  );
}

function ResultArea({ showToast }: { showToast: ShowToast }) {
  const texts = useTexts();
  const locale = useLocale();
  const { app } = texts;
  const playing = useAppStore((state) => state.playing);
  const exportFormat = useAppStore((state) => state.exportFormat);
  const setExportFormat = useAppStore((state) => state.setExportFormat);
  return (
    <div className="result-area" data-testid="generation-result">
      <div className="success-banner">{app.audioReady}</div>
      <div className="ai-generated-badge">
        <span className="ai-badge-tag">{app.aiActBadge}</span>
        <span className="ai-badge-notice">{app.aiActDeployerNotice}</span>
      </div>
      {playing && (
        <div className="audio-visualizer" aria-hidden="true">
          {Array.from({ length: BAR_COUNT }, (_, i) => (
            <span key={i} className="bar" />
          ))}
        </div>
      )}
      <div className="result-actions">
        <button type="button" className="btn" onClick={() => void toggleResultPlayback()}>
          {playing ? <Pause size={14} aria-hidden="true" /> : <Play size={14} aria-hidden="true" />}
          {playing ? app.pause : app.listen}
        </button>
        <select
          className="custom-select"
          data-testid="export-format"
          aria-label={texts.a11y.exportFormat}
          value={exportFormat}
          onChange={(event) => setExportFormat(event.target.value as ExportFormat)}
        >
          {EXPORT_FORMATS.map((format) => (
            <option key={format} value={format}>
              {format.toUpperCase()}
            </option>
          ))}
        </select>
        <button type="button" className="btn" onClick={() => void downloadResult(locale, showToast)}>
          <Download size={14} aria-hidden="true" />
          {app.download}
        </button>
      </div>
    </div>
  );
}
