import type { SliceCreator } from "../../store";

// Which engine speaks a direct text: the clone engine or the optional
// expressive one.
export type SpeechEngine = "classic" | "expressive";

// The expressive engine's emotions, in the order the panel shows them.
export const EMOTIONS = [
  "neutral",
  "happy",
  "sad",
  "angry",
  "afraid",
  "disgusted",
  "melancholic",
  "surprised",
  "calm",
] as const;
export type Emotion = (typeof EMOTIONS)[number];

// The steps of an expressive installation, as the host names them in its
// progress events.
export type InstallPhase = "downloading" | "verifying" | "concatenating" | "extracting" | "preparing" | "finalizing";

export interface ExpressiveInstall {
  installing: boolean;
  percent: number;
  // The host's phase name; an unknown one is shown as downloading.
  phase: string;
  error: string | null;
}

export interface ExpressiveSlice {
  speechEngine: SpeechEngine;
  selectedEmotion: Emotion;
  // null until the host has answered (and never answered outside the host).
  expressiveInstalled: boolean | null;
  expressiveInstall: ExpressiveInstall;
  // The host's text when the last start of the engine failed (a foreign
  // program on its port, a broken environment); null after a start succeeds.
  expressiveStartError: string | null;
  setSpeechEngine(engine: SpeechEngine): void;
  setSelectedEmotion(emotion: Emotion): void;
  setExpressiveInstalled(installed: boolean): void;
  updateExpressiveInstall(change: Partial<ExpressiveInstall>): void;
  setExpressiveStartError(error: string | null): void;
}

export const IDLE_INSTALL: ExpressiveInstall = { installing: false, percent: 0, phase: "downloading", error: null };

export const createExpressiveSlice: SliceCreator<ExpressiveSlice> = (set) => ({
  speechEngine: "classic",
  selectedEmotion: "neutral",
  expressiveInstalled: null,
  expressiveInstall: IDLE_INSTALL,
  expressiveStartError: null,
  setSpeechEngine: (speechEngine) => set({ speechEngine }),
  setSelectedEmotion: (selectedEmotion) => set({ selectedEmotion }),
  setExpressiveInstalled: (expressiveInstalled) => set({ expressiveInstalled }),
  updateExpressiveInstall: (change) =>
    set((state) => ({ expressiveInstall: { ...state.expressiveInstall, ...change } })),
  setExpressiveStartError: (expressiveStartError) => set({ expressiveStartError }),
});
