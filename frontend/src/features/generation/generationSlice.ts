import type { SliceCreator } from "../../store";
import type { ExportFormat } from "../../lib/export";
import { resultPlayer } from "./player";

// The last successful direct generation: its WAV and the object URL the
// player reads. The blob is kept so that exports never read the URL back.
export interface GenerationResult {
  blob: Blob;
  url: string;
}

// The direct generation in progress and its result, as the generation card,
// the engine control and the exports see them.
export interface GenerationSlice {
  generating: boolean;
  // Whole percent, 0-100.
  progress: number;
  // Estimated seconds of the running generation, null when none runs.
  estimate: number | null;
  // Seconds since the running generation started.
  elapsed: number;
  result: GenerationResult | null;
  playing: boolean;
  // The format of every export, direct or document; not kept between runs.
  exportFormat: ExportFormat;
  setExportFormat(format: ExportFormat): void;
  setPlaying(playing: boolean): void;
  // Replaces the result (revoking the previous URL); null forgets it.
  setResult(blob: Blob | null): void;
  // Forgets the result: URL revoked, player paused, playing flag cleared.
  clearResult(): void;
}

export const createGenerationSlice: SliceCreator<GenerationSlice> = (set, get) => ({
  generating: false,
  progress: 0,
  estimate: null,
  elapsed: 0,
  result: null,
  playing: false,
  exportFormat: "wav",
  setExportFormat: (exportFormat) => set({ exportFormat }),
  setPlaying: (playing) => set({ playing }),
  setResult: (blob) => {
    const previous = get().result;
    resultPlayer.release();
    if (previous) URL.revokeObjectURL(previous.url);
    set({ result: blob ? { blob, url: URL.createObjectURL(blob) } : null, playing: false });
  },
  clearResult: () => get().setResult(null),
});
