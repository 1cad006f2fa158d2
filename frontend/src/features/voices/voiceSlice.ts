import type { SliceCreator } from "../../store";

// Who speaks: the voice source of the direct mode and the consent given for it.
// The voice panel owns these fields; the generation client reads them.
export interface VoiceSlice {
  hasVoiceSource: boolean;
  voiceConsent: boolean;
  setVoiceConsent(consent: boolean): void;
}

export const createVoiceSlice: SliceCreator<VoiceSlice> = (set) => ({
  hasVoiceSource: false,
  voiceConsent: false,
  setVoiceConsent: (voiceConsent) => set({ voiceConsent }),
});
