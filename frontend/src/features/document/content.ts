// What the content card's controls do to the shared state: the mode switch,
// edits, cleaning and clearing of the direct text and of the document, and
// the import of a file into the document.
import type { StoreApi } from "zustand";
import type { ShowToast } from "../../lib/hooks/useToast";
import { MessageError, msg, renderMessage, type Message } from "../../lib/i18n/message";
import type { Locale } from "../../lib/i18n/texts";
import { registeredPageWork } from "../../lib/pageWork";
import { appStore, type AppState } from "../../store";
import { cleanText } from "../../lib/clean";
import type { ContentMode } from "./documentSlice";
import type { ExtractedDocument } from "./extract";

type Store = StoreApi<AppState>;

// Reader states in which continuous reading is under way: the document text
// is read-only then (a stop makes it editable again).
const READING_STATES = new Set(["generating", "playing", "paused"]);

export function documentLocked(state: Pick<AppState, "readerState">): boolean {
  return READING_STATES.has(state.readerState);
}

// Each import and each clear of the document takes the next number; an
// extraction that finishes after another import or a clear started is
// dropped, so a cleared document never comes back.
let documentRevision = 0;

export function chooseContentMode(mode: ContentMode, store: Store = appStore): void {
  const state = store.getState();
  if (state.contentMode === mode || state.generating) return;
  state.clearResult();
  registeredPageWork.stopReading();
  state.setContentMode(mode);
}

export function clearDirectText(store: Store = appStore): void {
  const state = store.getState();
  state.setDirectText("");
  state.clearResult();
}

// A new text: the segments of the old one go with it, so that neither a
// reading nor an export can give the old text's audio for the new text.
export function editDocumentText(text: string, store: Store = appStore): void {
  const state = store.getState();
  if (documentLocked(state) || text === state.documentText) return;
  if (state.segments.length > 0) registeredPageWork.resetReader();
  const blank = text.trim() === "";
  state.setDocumentText(text);
  state.setReaderState(blank ? "idle" : "ready");
  state.setDocumentStatus(msg(blank ? "app.documentInitialStatus" : "app.documentReadyToClean"));
}

export function cleanDocument(store: Store = appStore): void {
  const state = store.getState();
  if (documentLocked(state)) return;
  const cleaned = cleanText(state.documentText);
  if (cleaned !== state.documentText && state.segments.length > 0) registeredPageWork.resetReader();
  state.setDocumentText(cleaned);
  state.setReaderState(cleaned === "" ? "idle" : "ready");
  state.setDocumentStatus(msg("app.documentCleanedReady"));
}

// The clear button's action: the reader's segments, the text and the file go.
export function clearDocument(store: Store = appStore): void {
  documentRevision += 1;
  registeredPageWork.resetReader();
  const state = store.getState();
  state.setDocumentText("");
  state.setImportedFileName(null);
  state.setReaderState("idle");
  state.setDocumentStatus(null);
}

// What the clear confirmation weighs for the document: the file's name and the text.
export function documentClearText(state: Pick<AppState, "importedFileName" | "documentText">): string {
  return `${state.importedFileName ?? ""}\n${state.documentText}`;
}

// The status line under the document: the initial hint whenever nothing is
// there to read, else the last status written.
export function documentStatusLine(
  state: Pick<AppState, "readerState" | "documentText" | "importedFileName" | "documentStatus">,
  locale: Locale,
): string {
  const empty = state.readerState === "idle" && state.documentText.trim() === "" && state.importedFileName === null;
  if (empty || state.documentStatus === null) return renderMessage(msg("app.documentInitialStatus"), locale);
  return renderMessage(state.documentStatus, locale);
}

// The extractor's reason when it gave one in the interface's words, else
// the table's general message: a library's own text is never shown.
function extractionError(error: unknown): Message {
  return error instanceof MessageError ? error.userMessage : msg("messages.documentExtractionFailed");
}

export interface ImportOptions {
  showToast: ShowToast;
  // The cleaned text of the file, with what is missing from a file read only
  // in part; rejects with a MessageError that says why.
  extract: (file: File) => Promise<ExtractedDocument>;
  store?: Store;
}

// A file chosen in the import dialog replaces the document's text and its
// name together, once its text is read: a file that cannot be read leaves
// the document and the name on its chip as they were. A file read only in
// part (a book whose archive lacks a chapter) is imported, and its status
// line and a toast say what is missing instead of a plain success.
export async function importDocument(file: File, options: ImportOptions): Promise<void> {
  const { showToast, extract, store = appStore } = options;
  const revision = ++documentRevision;
  const state = store.getState();
  // The audio being heard must never belong to a text no longer shown.
  if (READING_STATES.has(state.readerState)) registeredPageWork.stopReading();
  state.setContentMode("document");
  state.clearResult();
  state.setReaderState("extracting");
  state.setDocumentStatus(msg("messages.extracting", file.name));
  let extracted: ExtractedDocument;
  try {
    extracted = await extract(file);
  } catch (error) {
    if (revision !== documentRevision) return;
    const message = extractionError(error);
    store.getState().setReaderState("error");
    store.getState().setDocumentStatus(message);
    showToast(message, "error");
    return;
  }
  if (revision !== documentRevision) return;
  const { text, warning } = extracted;
  store.getState().setImportedFileName(file.name);
  store.getState().setDocumentText(text);
  // The previous document's segments go with its text: an export must never
  // save the audio of a text that is no longer shown.
  registeredPageWork.resetReader();
  store.getState().setReaderState("ready");
  store.getState().setDocumentStatus(warning ?? msg("messages.extractedReady"));
  if (warning) showToast(warning, "error");
}
