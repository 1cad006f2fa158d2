import type { SliceCreator } from "../../store";

// A saved custom voice as the library lists it (its bytes live elsewhere).
export interface CustomVoiceMeta {
  id: string;
  name: string;
  lang: "FR" | "EN";
  gender: "Homme" | "Femme";
}

// Who speaks: the voice source of the direct mode and the consent given for it.
// The voice panel owns these fields; the generation client and the engine
// selector read them.
export interface VoiceSlice {
  // "" (none), a preset id such as "kiv_fr_f_01", or "custom_<id>".
  selectedVoice: string;
  customVoices: CustomVoiceMeta[];
  hasVoiceSource: boolean;
  voiceConsent: boolean;
  setSelectedVoice(voice: string): void;
  setVoiceConsent(consent: boolean): void;
}

export const createVoiceSlice: SliceCreator<VoiceSlice> = (set) => ({
  selectedVoice: "",
  customVoices: [],
  hasVoiceSource: false,
  voiceConsent: false,
  setSelectedVoice: (selectedVoice) => set({ selectedVoice }),
  setVoiceConsent: (voiceConsent) => set({ voiceConsent }),
});
