import type { ReaderState } from "../../lib/engine";
import type { Message } from "../../lib/i18n/message";
import type { SliceCreator } from "../../store";

export type SegmentStatus = "pending" | "generating" | "ready" | "playing" | "paused" | "done" | "error";

// One block of the document as the reader speaks it. The WAV is kept next to
// its object URL: the player reads the URL, exports read the Blob (the page's
// security policy forbids fetching blob: addresses).
export interface Segment {
  id: string;
  index: number;
  text: string;
  words: number;
  characters: number;
  status: SegmentStatus;
  audio: Blob | null;
  audioUrl: string | null;
  error: string | null;
}

// The continuous reader's state as the rest of the page sees it. The content
// card writes the state and status line around imports and edits; the reader
// writes everything while it prepares, plays and exports.
export interface ReaderSlice {
  readerState: ReaderState;
  // The document's status line: a message of the text table, drawn in the
  // language shown now, or a finished text (a failure's own words); null
  // shows the initial hint.
  documentStatus: Message | string | null;
  segments: Segment[];
  currentIndex: number;
  // 0-100: how far the playing segment has played.
  blockProgress: number;
  loop: boolean;
  // The export batch chosen in the reader's export row.
  selectedBatch: number;
  setReaderState(readerState: ReaderState): void;
  setDocumentStatus(documentStatus: Message | string | null): void;
  setLoop(loop: boolean): void;
  setSelectedBatch(selectedBatch: number): void;
}

export const createReaderSlice: SliceCreator<ReaderSlice> = (set) => ({
  readerState: "idle",
  documentStatus: null,
  segments: [],
  currentIndex: 0,
  blockProgress: 0,
  loop: false,
  selectedBatch: 0,
  setReaderState: (readerState) => set({ readerState }),
  setDocumentStatus: (documentStatus) => set({ documentStatus }),
  setLoop: (loop) => set({ loop }),
  setSelectedBatch: (selectedBatch) => set({ selectedBatch }),
});
