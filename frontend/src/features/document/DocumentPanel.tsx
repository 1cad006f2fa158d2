// The document mode of the content card: import, the file chip, the document
// text, its status row and its statistics.
import { useMemo, useRef } from "react";
import { FileText, Trash2, Upload, X } from "lucide-react";
import type { ShowToast } from "../../lib/hooks/useToast";
import { appStore, useAppStore, useLocale, useTexts } from "../../store";
import { textStatistics } from "../../lib/chunk";
import {
  cleanDocument,
  clearDocument,
  documentClearText,
  documentLocked,
  documentStatusLine,
  editDocumentText,
  importDocument,
} from "./content";
import { confirmLongClear, type AskClearConfirmation } from "./confirmLongClear";
import { extractDocumentText } from "./extract";
import { statisticFigures } from "./stats";
import { useFitHeight } from "./useFitHeight";

// Every format the extractor reads.
export const IMPORT_ACCEPT = [
  ".pdf",
  ".txt",
  ".md",
  ".markdown",
  ".csv",
  ".srt",
  ".vtt",
  ".log",
  ".docx",
  ".epub",
  "text/plain",
  "application/pdf",
  "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  "application/epub+zip",
].join(",");

interface Props {
  showToast: ShowToast;
  askClearConfirmation: AskClearConfirmation;
}

export function DocumentPanel({ showToast, askClearConfirmation }: Props) {
  const texts = useTexts();
  const locale = useLocale();
  const { app } = texts;
  const text = useAppStore((state) => state.documentText);
  const fileName = useAppStore((state) => state.importedFileName);
  const readerState = useAppStore((state) => state.readerState);
  const status = useAppStore((state) => documentStatusLine(state, locale));
  // Read-only while a reading prepares, plays or is paused.
  const locked = useAppStore(documentLocked);
  const stats = useMemo(() => textStatistics(text), [text]);
  const fileInput = useRef<HTMLInputElement>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  useFitHeight(area, text);

  const extracting = readerState === "extracting";
  const busy = extracting || readerState === "generating";
  // Forgetting the dialog's choice lets the same file be imported again.
  const resetFileInput = () => {
    if (fileInput.current) fileInput.current.value = "";
  };
  const onFileChosen = (file: File | undefined) => {
    if (file) void importDocument(file, { showToast, extract: extractDocumentText });
  };
  const clear = () =>
    confirmLongClear(
      documentClearText(appStore.getState()),
      () => {
        clearDocument();
        resetFileInput();
      },
      askClearConfirmation,
    );

  return (
    <div className="document-panel">
      <div className="document-actions-row">
        <button
          type="button"
          className="btn document-import-btn"
          disabled={extracting}
          onClick={() => fileInput.current?.click()}
        >
          <Upload size={14} aria-hidden="true" />
          {app.importFile}
        </button>
        <input
          ref={fileInput}
          type="file"
          hidden
          accept={IMPORT_ACCEPT}
          aria-label={app.importFile}
          data-testid="document-file-input"
          onChange={(event) => onFileChosen(event.target.files?.[0])}
        />
        {fileName !== null && (
          <button
            type="button"
            className="document-file-chip"
            title={app.removeImportedFile}
            aria-label={`${fileName} – ${app.removeImportedFile}`}
            onClick={() => {
              appStore.getState().setImportedFileName(null);
              resetFileInput();
            }}
          >
            <FileText size={13} aria-hidden="true" />
            <span className="truncate">{fileName}</span>
            <X size={12} aria-hidden="true" />
          </button>
        )}
      </div>

      <div className="textarea-shell">
        <textarea
          ref={area}
          className="input-area document-textarea"
          aria-label={app.bookDocument}
          placeholder={app.documentPlaceholder}
          value={text}
          disabled={extracting}
          readOnly={locked}
          aria-readonly={locked}
          data-locked={locked}
          onChange={(event) => editDocumentText(event.target.value)}
        />
        {(text.trim() !== "" || fileName !== null) && (
          <button type="button" className="textarea-clear-btn" title={app.clearDocument} onClick={clear}>
            <Trash2 size={13} aria-hidden="true" />
            {app.clear}
          </button>
        )}
      </div>

      <div className="document-status-row">
        <span className={`document-status-pill ${readerState}`} data-state={readerState}>
          {busy && <span className="win11-spinner-small" aria-hidden="true" />}
          <span className="document-status-line" aria-live="polite">
            {status}
          </span>
        </span>
        <button
          type="button"
          className="btn document-clean-btn"
          disabled={text.trim() === "" || extracting || locked}
          onClick={() => cleanDocument()}
        >
          {app.clean}
        </button>
      </div>

      {stats && (
        <dl className="document-stats-grid">
          {statisticFigures(stats, locale, texts).map((figure) => (
            <div key={figure.key} className="document-stat" data-stat={figure.key}>
              <dt>{figure.label}</dt>
              <dd>{figure.value}</dd>
            </div>
          ))}
        </dl>
      )}
    </div>
  );
}
