import type { ReaderState } from "../../lib/engine";
import type { SliceCreator } from "../../store";

// The continuous reader's state as the rest of the page sees it. The content
// card writes it around imports and edits; the reader writes it while it
// prepares, plays and exports.
export interface ReaderSlice {
  readerState: ReaderState;
  // The document's status line, stored as a finished text (it does not follow
  // a language switch); null shows the initial hint in the current language.
  documentStatus: string | null;
  setReaderState(readerState: ReaderState): void;
  setDocumentStatus(documentStatus: string | null): void;
}

export const createReaderSlice: SliceCreator<ReaderSlice> = (set) => ({
  readerState: "idle",
  documentStatus: null,
  setReaderState: (readerState) => set({ readerState }),
  setDocumentStatus: (documentStatus) => set({ documentStatus }),
});
