// The voice, reading voice and emotion of the moment, read from the store when
// a request is built.
import type { Locale } from "./i18n/texts";
import { appStore, type AppState } from "../store";
import type { GenerationContext } from "./generationRequest";

// Fields of the voice and expressive slices that a request reads.
type ChoiceFields = Partial<{
  selectedVoice: string;
  recording: Blob | null;
  uploadedFile: File | null;
  readingVoice: string;
  loadCustomVoiceBlob: (id: string) => Promise<Blob>;
}>;

export function generationContext(locale: Locale, state: AppState = appStore.getState()): GenerationContext {
  const fields = state as AppState & ChoiceFields;
  return {
    locale,
    selectedVoice: fields.selectedVoice ?? "",
    recording: fields.recording ?? null,
    uploadedFile: fields.uploadedFile ?? null,
    readingVoice: fields.readingVoice ?? "M2",
    emotion: state.selectedEmotion,
    loadCustomVoiceBlob: (id) =>
      fields.loadCustomVoiceBlob ? fields.loadCustomVoiceBlob(id) : Promise.reject(new Error(`custom voice ${id}`)),
  };
}
