// What the page itself is doing, as the engine control's cancel and reset
// reach it. Each feature that runs work (the direct generation, the reader)
// registers the part it can stop; the engine control calls them all.
export interface PageWork {
  // Abort the running direct generation request.
  abortGeneration(): void;
  // generating := false, no time estimate, progress 0.
  resetGeneration(): void;
  // Abort the reader's requests, pause its audio, stop its progress timer.
  abortReader(): void;
  // After a cancel: reader state, status line and generating segments settled.
  settleReaderAfterCancel(): void;
  // Stop the continuous reading, keeping its segments.
  stopReading(): void;
  // Drop every segment and its audio (the document was cleared or replaced).
  resetReader(): void;
}

export const IDLE_WORK: PageWork = {
  abortGeneration() {},
  resetGeneration() {},
  abortReader() {},
  settleReaderAfterCancel() {},
  stopReading() {},
  resetReader() {},
};

const parts = new Set<Partial<PageWork>>();

// Registers a feature's part; the returned function removes it again.
export function registerPageWork(part: Partial<PageWork>): () => void {
  parts.add(part);
  return () => {
    parts.delete(part);
  };
}

function callAll(name: keyof PageWork): void {
  for (const part of [...parts]) part[name]?.();
}

// Every registered part, as one PageWork.
export const registeredPageWork: PageWork = {
  abortGeneration: () => callAll("abortGeneration"),
  resetGeneration: () => callAll("resetGeneration"),
  abortReader: () => callAll("abortReader"),
  settleReaderAfterCancel: () => callAll("settleReaderAfterCancel"),
  stopReading: () => callAll("stopReading"),
  resetReader: () => callAll("resetReader"),
};
