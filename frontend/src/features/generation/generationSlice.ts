import type { SliceCreator } from "../../store";

// The direct generation in progress, as the generation card and the engine
// control see it.
export interface GenerationSlice {
  generating: boolean;
}

export const createGenerationSlice: SliceCreator<GenerationSlice> = () => ({
  generating: false,
});
