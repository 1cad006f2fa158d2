import type { ReaderState } from "../../lib/engine";
import type { SliceCreator } from "../../store";

// The continuous reader's state as the rest of the page sees it.
export interface ReaderSlice {
  readerState: ReaderState;
}

export const createReaderSlice: SliceCreator<ReaderSlice> = () => ({
  readerState: "idle",
});
