// What the content card's controls do to the shared state: the mode switch,
// edits, cleaning and clearing of the direct text and of the document, and
// the import of a file into the document.
import type { StoreApi } from "zustand";
import type { ShowToast } from "../../hooks/useToast";
import type { Texts } from "../../lib/i18n/texts";
import { registeredPageWork } from "../../lib/pageWork";
import { appStore, type AppState } from "../../store";
import { cleanText } from "./clean";
import type { ContentMode } from "./documentSlice";

type Store = StoreApi<AppState>;

// Reader states in which continuous reading is under way.
const READING_STATES = new Set(["generating", "playing", "paused"]);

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

export function editDocumentText(text: string, texts: Texts, store: Store = appStore): void {
  const state = store.getState();
  const blank = text.trim() === "";
  state.setDocumentText(text);
  state.setReaderState(blank ? "idle" : "ready");
  state.setDocumentStatus(blank ? texts.app.documentInitialStatus : texts.app.documentReadyToClean);
}

export function cleanDocument(texts: Texts, store: Store = appStore): void {
  const state = store.getState();
  const cleaned = cleanText(state.documentText);
  state.setDocumentText(cleaned);
  state.setReaderState(cleaned === "" ? "idle" : "ready");
  state.setDocumentStatus(texts.app.documentCleanedReady);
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
  texts: Texts,
): string {
  const empty = state.readerState === "idle" && state.documentText.trim() === "" && state.importedFileName === null;
  if (empty || state.documentStatus === null) return texts.app.documentInitialStatus;
  return state.documentStatus;
}

function errorText(error: unknown, texts: Texts): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return texts.messages.documentExtractionFailed;
}

export interface ImportOptions {
  texts: Texts;
  showToast: ShowToast;
  // The cleaned text of the file; rejects with the user text.
  extract: (file: File) => Promise<string>;
  store?: Store;
}

// A file chosen in the import dialog replaces the document's text.
export async function importDocument(file: File, options: ImportOptions): Promise<void> {
  const { texts, showToast, extract, store = appStore } = options;
  const revision = ++documentRevision;
  const state = store.getState();
  // The audio being heard must never belong to a text no longer shown.
  if (READING_STATES.has(state.readerState)) registeredPageWork.stopReading();
  state.setContentMode("document");
  state.setImportedFileName(file.name);
  state.clearResult();
  state.setReaderState("extracting");
  state.setDocumentStatus(texts.messages.extracting(file.name));
  let text: string;
  try {
    text = await extract(file);
  } catch (error) {
    if (revision !== documentRevision) return;
    const message = errorText(error, texts);
    store.getState().setReaderState("error");
    store.getState().setDocumentStatus(message);
    showToast(message, "error");
    return;
  }
  if (revision !== documentRevision) return;
  store.getState().setDocumentText(text);
  store.getState().setReaderState("ready");
  store.getState().setDocumentStatus(texts.messages.extractedReady);
}
