// The document's export batches (three segments each) and the file names of
// document exports.
import type { Segment } from "./readerSlice";

export const BATCH_SIZE = 3;
export const DOCUMENT_BASE_NAME = "kiv_ai_lecture_document";

export interface ExportBatch {
  index: number;
  // 0-based segment positions, both included.
  start: number;
  end: number;
  // Segments of the batch that have audio, and how many it covers.
  ready: number;
  total: number;
}

export function exportBatches(segments: readonly Pick<Segment, "audio">[]): ExportBatch[] {
  const batches: ExportBatch[] = [];
  for (let start = 0; start < segments.length; start += BATCH_SIZE) {
    const end = Math.min(start + BATCH_SIZE - 1, segments.length - 1);
    const covered = segments.slice(start, end + 1);
    batches.push({
      index: batches.length,
      start,
      end,
      ready: covered.filter((segment) => segment.audio !== null).length,
      total: covered.length,
    });
  }
  return batches;
}

// A selection past the last batch (the document got shorter) falls back to the last one.
export function clampBatch(selected: number, batchCount: number): number {
  return selected < batchCount ? selected : Math.max(0, batchCount - 1);
}

const position = (index: number) => String(index + 1).padStart(3, "0");

export function exportBaseName(start: number, end: number, whole: boolean): string {
  return whole ? DOCUMENT_BASE_NAME : `${DOCUMENT_BASE_NAME}_blocs_${position(start)}-${position(end)}`;
}
