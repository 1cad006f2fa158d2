// Step card 3 in the document mode: the continuous reader's progress, its
// controls, the export row and a preview of the first segments. The reader
// module does the work; this only draws the store and forwards the clicks.
import { Download, Pause, Play, RotateCcw, Square, X } from "lucide-react";
import type { EngineControl } from "../../lib/hooks/useEngineControl";
import { useAppStore, useTexts } from "../../store";
import { textStatistics } from "../../lib/chunk";
import { EXPORT_FORMATS, type ExportFormat } from "../../lib/export";
import { clampBatch, exportBatches } from "./batches";
import type { ContinuousReader } from "./reader";
import type { Segment } from "./readerSlice";

const PREVIEW_DOTS = 5;

interface Props {
  reader: ContinuousReader;
  engine: EngineControl;
}

export function ReaderPanel({ reader, engine }: Props) {
  const { app } = useTexts();
  const readerState = useAppStore((state) => state.readerState);
  const segments = useAppStore((state) => state.segments);
  const documentText = useAppStore((state) => state.documentText);
  const hasChip = useAppStore((state) => state.importedFileName !== null);
  const loop = useAppStore((state) => state.loop);
  const setLoop = useAppStore((state) => state.setLoop);
  const directGenerating = useAppStore((state) => state.generating);

  const count = segments.length;
  const withAudio = segments.filter((segment) => segment.audio !== null).length;
  const total = count > 0 ? count : (textStatistics(documentText)?.blocks ?? 0);
  const generationPercent = count > 0 ? Math.round((withAudio / count) * 100) : 0;

  return (
    <div className="document-reader-panel" data-testid="reader-panel">
      <div className="document-reader-header">
        <div>
          <h3 className="document-reader-title">{app.continuousReading}</h3>
          <p className="document-reader-subtitle" data-testid="reader-pregen">
            {`${app.pregen} : ${withAudio}/${total} ${app.readyBlocks}`}
          </p>
        </div>
        <label className="document-loop-toggle">
          <span className="toggle-label">{app.continuousLoop}</span>
          <span className="switch">
            <input
              type="checkbox"
              checked={loop}
              disabled={directGenerating}
              aria-label={app.continuousLoop}
              onChange={(event) => setLoop(event.target.checked)}
            />
            <span className="slider" />
          </span>
        </label>
      </div>

      <ReaderProgress generationPercent={generationPercent} segments={segments} />

      <div className="document-reader-controls">
        <MainButton reader={reader} canPrepare={documentText.trim() !== "" || hasChip} />
        {readerState === "generating" ? (
          <button
            type="button"
            className="btn"
            disabled={engine.cancelling}
            onClick={() => void engine.cancelGeneration()}
          >
            <X size={14} aria-hidden="true" />
            {app.cancel}
          </button>
        ) : (
          <button
            type="button"
            className="btn"
            disabled={readerState === "idle" || count === 0}
            onClick={() => reader.stopReading()}
          >
            <Square size={14} aria-hidden="true" />
            {app.stop}
          </button>
        )}
      </div>

      <ExportRow reader={reader} segments={segments} />
      <QueuePreview segments={segments} />
    </div>
  );
}

function ReaderProgress(props: { generationPercent: number; segments: Segment[] }) {
  const { app } = useTexts();
  const blockProgress = useAppStore((state) => Math.round(state.blockProgress));
  const currentIndex = useAppStore((state) => state.currentIndex);
  const current = props.segments[currentIndex];
  return (
    <>
      <div className="document-progress-stack">
        <ProgressBar label={app.generationProgress} percent={props.generationPercent} testId="reader-generation" />
        <ProgressBar label={app.blockReading} percent={blockProgress} testId="reader-block" playback />
      </div>
      {current && (
        <p className="document-current-chunk" data-testid="reader-current">
          {`${app.block} ${currentIndex + 1}/${props.segments.length} · ${current.words} ${app.words}`}
        </p>
      )}
    </>
  );
}

function ProgressBar(props: { label: string; percent: number; testId: string; playback?: boolean }) {
  return (
    <div>
      <div className="document-progress-label">
        <span>{props.label}</span>
        <span data-testid={props.testId}>{props.percent}%</span>
      </div>
      <div className={props.playback ? "document-progress-track playback" : "document-progress-track"}>
        <span style={{ width: `${props.percent}%` }} />
      </div>
    </div>
  );
}

function MainButton(props: { reader: ContinuousReader; canPrepare: boolean }) {
  const { app } = useTexts();
  const readerState = useAppStore((state) => state.readerState);
  const segmentCount = useAppStore((state) => state.segments.length);
  const currentIndex = useAppStore((state) => state.currentIndex);
  const { reader } = props;
  if (readerState === "playing") {
    return (
      <button type="button" className="btn generate-main" onClick={() => reader.pauseReading()}>
        <Pause size={14} aria-hidden="true" />
        {app.pause}
      </button>
    );
  }
  if (readerState === "paused") {
    return (
      <button type="button" className="btn generate-main" onClick={() => void reader.resumeReading()}>
        <Play size={14} aria-hidden="true" />
        {app.resume}
      </button>
    );
  }
  const busy = readerState === "extracting" || readerState === "generating";
  const disabled = !props.canPrepare || busy;
  // After a stop or a failure the reading continues at its block; starting
  // again from the first block is the second, explicit choice.
  if (segmentCount > 0 && readerState !== "completed") {
    return (
      <>
        <button
          type="button"
          className="btn generate-main"
          data-testid="reader-continue"
          disabled={disabled}
          onClick={() => void reader.continueReading()}
        >
          <Play size={14} aria-hidden="true" />
          {app.continueReading(Math.min(currentIndex, segmentCount - 1) + 1)}
        </button>
        <button type="button" className="btn" disabled={disabled} onClick={() => void reader.startContinuousReading()}>
          <RotateCcw size={14} aria-hidden="true" />
          {app.restartReading}
        </button>
      </>
    );
  }
  return (
    <button
      type="button"
      className="btn generate-main"
      disabled={disabled}
      onClick={() => void reader.startContinuousReading()}
    >
      {segmentCount > 0 ? <RotateCcw size={14} aria-hidden="true" /> : <Play size={14} aria-hidden="true" />}
      {segmentCount > 0 ? app.restartReading : app.prepareReading}
    </button>
  );
}

function ExportRow(props: { reader: ContinuousReader; segments: Segment[] }) {
  const texts = useTexts();
  const { app } = texts;
  const readerState = useAppStore((state) => state.readerState);
  const exportFormat = useAppStore((state) => state.exportFormat);
  const setExportFormat = useAppStore((state) => state.setExportFormat);
  const selectedBatch = useAppStore((state) => state.selectedBatch);
  const setSelectedBatch = useAppStore((state) => state.setSelectedBatch);
  const batches = exportBatches(props.segments);
  const generating = readerState === "generating";
  const busy = generating || readerState === "extracting";
  const hasSegments = props.segments.length > 0;
  return (
    <div className="document-export-panel">
      <select
        className="custom-select document-export-format"
        data-testid="reader-export-format"
        aria-label={texts.a11y.exportFormat}
        value={exportFormat}
        disabled={generating}
        onChange={(event) => setExportFormat(event.target.value as ExportFormat)}
      >
        {EXPORT_FORMATS.map((format) => (
          <option key={format} value={format}>
            {format.toUpperCase()}
          </option>
        ))}
      </select>
      <select
        className="custom-select document-export-select"
        data-testid="reader-export-batch"
        aria-label={texts.a11y.exportBatch}
        value={clampBatch(selectedBatch, batches.length)}
        disabled={!hasSegments || generating}
        onChange={(event) => setSelectedBatch(Number(event.target.value))}
      >
        {hasSegments ? (
          batches.map((batch) => (
            <option key={batch.index} value={batch.index}>
              {app.blocksRange(batch.start + 1, batch.end + 1, batch.ready, batch.total)}
            </option>
          ))
        ) : (
          <option value={0}>{app.noBatchReady}</option>
        )}
      </select>
      <button
        type="button"
        className="btn"
        disabled={batches.length === 0 || busy}
        onClick={() => void props.reader.exportSelectedBatch()}
      >
        <Download size={14} aria-hidden="true" />
        {app.exportBatch}
      </button>
      <button
        type="button"
        className="btn"
        disabled={!hasSegments || busy}
        onClick={() => void props.reader.exportDocument()}
      >
        <Download size={14} aria-hidden="true" />
        {app.exportFull}
      </button>
    </div>
  );
}

function QueuePreview(props: { segments: Segment[] }) {
  const { app } = useTexts();
  const more = props.segments.length - PREVIEW_DOTS;
  return (
    <div className="document-queue-preview" data-testid="reader-queue">
      {props.segments.slice(0, PREVIEW_DOTS).map((segment) => (
        <span
          key={segment.id}
          className={`queue-dot ${segment.status}`}
          title={`${app.block} ${segment.index + 1} : ${segment.status}`}
        />
      ))}
      {more > 0 && <span className="queue-more">+{more}</span>}
    </div>
  );
}
