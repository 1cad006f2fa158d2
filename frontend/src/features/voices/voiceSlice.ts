import type { SliceCreator } from "../../store";
import type { CustomVoice, CustomVoiceGender, ReadingVoiceId } from "./tables";
import type { VoiceLanguage } from "../../lib/i18n/labels";
import { loadCustomVoiceBlob, readCustomVoices } from "./library";

// Who speaks. The document mode reads with one of the built-in reading voices;
// the direct mode clones a reference voice: a selected preset or custom voice
// ("kiv_fr_f_01", "custom_<id>"), a microphone recording or an uploaded file,
// exactly one at a time. The voice card owns these fields; the generation
// client and the expressive engine read them.
export interface SaveForm {
  open: boolean;
  name: string;
  gender: CustomVoiceGender;
  lang: VoiceLanguage;
}

export interface VoiceSlice {
  // "" (none), a preset id or "custom_" followed by a custom voice id.
  selectedVoice: string;
  // "recorded_reference.webm" / ".ogg", exactly as the recorder produced it.
  recording: File | null;
  uploadedFile: File | null;
  readingVoice: ReadingVoiceId;
  voiceConsent: boolean;
  // A voice is selected, a recording exists or a file was uploaded.
  hasVoiceSource: boolean;
  recordingActive: boolean;
  recordedSeconds: number;
  // The user's saved voices, newest first.
  customVoices: CustomVoice[];
  savingCustomVoice: boolean;
  saveForm: SaveForm;
  // The id of the custom voice whose deletion awaits confirmation.
  pendingVoiceDeletion: string | null;

  // A non-empty value selects that voice and drops the recording, the upload
  // and the consent; the empty value only removes the selection.
  selectVoice(value: string): void;
  // A voice just saved from the recording or upload: selected in their place,
  // the consent given for those same bytes kept.
  adoptSavedVoice(value: string): void;
  setUploadedFile(file: File): void;
  setRecording(file: File): void;
  // The microphone started: no selection, no upload, no consent, time at 0.
  recordingStarted(): void;
  recordingTick(seconds: number): void;
  recordingStopped(): void;
  setReadingVoice(id: ReadingVoiceId): void;
  setVoiceConsent(consent: boolean): void;
  setCustomVoices(voices: CustomVoice[]): void;
  setSavingCustomVoice(saving: boolean): void;
  updateSaveForm(change: Partial<SaveForm>): void;
  setPendingVoiceDeletion(id: string | null): void;
  // The bytes of a saved voice, for a generation request (rejects when they
  // cannot be had; the message follows the page's language).
  loadCustomVoiceBlob(id: string): Promise<Blob>;
}

// The saved voices are read once, when the page's store is made.
function storedCustomVoices(): CustomVoice[] {
  try {
    return typeof window === "undefined" ? [] : readCustomVoices(window.localStorage);
  } catch {
    return [];
  }
}

type SourceFields = Pick<VoiceSlice, "selectedVoice" | "recording" | "uploadedFile">;

function withSource(fields: SourceFields): SourceFields & { hasVoiceSource: boolean } {
  return {
    ...fields,
    hasVoiceSource: fields.selectedVoice !== "" || fields.recording !== null || fields.uploadedFile !== null,
  };
}

export const createVoiceSlice: SliceCreator<VoiceSlice> = (set, get) => ({
  selectedVoice: "",
  recording: null,
  uploadedFile: null,
  readingVoice: "M2",
  voiceConsent: false,
  hasVoiceSource: false,
  recordingActive: false,
  recordedSeconds: 0,
  customVoices: storedCustomVoices(),
  savingCustomVoice: false,
  saveForm: { open: false, name: "", gender: "Homme", lang: "FR" },
  pendingVoiceDeletion: null,

  selectVoice: (value) => {
    if (value === "") {
      const { recording, uploadedFile } = get();
      set({ ...withSource({ selectedVoice: "", recording, uploadedFile }), pendingVoiceDeletion: null });
      return;
    }
    set({
      ...withSource({ selectedVoice: value, recording: null, uploadedFile: null }),
      voiceConsent: false,
      pendingVoiceDeletion: null,
    });
  },
  adoptSavedVoice: (value) => set(withSource({ selectedVoice: value, recording: null, uploadedFile: null })),
  setUploadedFile: (file) =>
    set({
      ...withSource({ selectedVoice: "", recording: null, uploadedFile: file }),
      voiceConsent: false,
      pendingVoiceDeletion: null,
    }),
  setRecording: (file) => {
    const { selectedVoice } = get();
    set(withSource({ selectedVoice, recording: file, uploadedFile: null }));
  },
  recordingStarted: () =>
    set({
      ...withSource({ selectedVoice: "", recording: get().recording, uploadedFile: null }),
      recordingActive: true,
      recordedSeconds: 0,
      voiceConsent: false,
      pendingVoiceDeletion: null,
    }),
  recordingTick: (recordedSeconds) => set({ recordedSeconds }),
  recordingStopped: () => set({ recordingActive: false }),
  setReadingVoice: (readingVoice) => set({ readingVoice }),
  setVoiceConsent: (voiceConsent) => set({ voiceConsent }),
  setCustomVoices: (customVoices) => set({ customVoices }),
  setSavingCustomVoice: (savingCustomVoice) => set({ savingCustomVoice }),
  updateSaveForm: (change) => set({ saveForm: { ...get().saveForm, ...change } }),
  setPendingVoiceDeletion: (pendingVoiceDeletion) => set({ pendingVoiceDeletion }),
  loadCustomVoiceBlob: (id) => loadCustomVoiceBlob(id, get().locale),
});
