import type { SliceCreator } from "../../store";

// Which engine speaks a direct text: the clone engine or the optional
// expressive one.
export type SpeechEngine = "classic" | "expressive";

export interface ExpressiveSlice {
  speechEngine: SpeechEngine;
}

export const createExpressiveSlice: SliceCreator<ExpressiveSlice> = () => ({
  speechEngine: "classic",
});
