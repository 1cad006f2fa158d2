// The page's shared state: one store, one slice per feature and one for the
// language shown. Each feature's folder defines its slice (fields and the
// actions that change them); the components read it through selectors, so a
// change to one field re-renders only what reads it. Plain modules use
// `appStore.getState()` and tests make a fresh store with `createAppStore()`.
import { createStore, useStore, type StateCreator, type StoreApi } from "zustand";
import { createDocumentSlice, type DocumentSlice } from "../features/document/documentSlice";
import { createExpressiveSlice, type ExpressiveSlice } from "../features/expressive/expressiveSlice";
import { createGenerationSlice, type GenerationSlice } from "../features/generation/generationSlice";
import { createReaderSlice, type ReaderSlice } from "../features/reader/readerSlice";
import { createVoiceSlice, type VoiceSlice } from "../features/voices/voiceSlice";
import { textsFor, type Locale, type Texts } from "../lib/i18n/texts";
import { createLocaleSlice, type LocaleSlice } from "./localeSlice";

export type AppState = LocaleSlice & DocumentSlice & VoiceSlice & GenerationSlice & ReaderSlice & ExpressiveSlice;

// A slice sees the whole state (to read other slices) and sets its own fields.
export type SliceCreator<Slice> = StateCreator<AppState, [], [], Slice>;

export function createAppStore(): StoreApi<AppState> {
  return createStore<AppState>()((...args) => ({
    ...createLocaleSlice(...args),
    ...createDocumentSlice(...args),
    ...createVoiceSlice(...args),
    ...createGenerationSlice(...args),
    ...createReaderSlice(...args),
    ...createExpressiveSlice(...args),
  }));
}

export const appStore = createAppStore();

export function useAppStore<T>(selector: (state: AppState) => T): T {
  return useStore(appStore, selector);
}

// The language shown and its texts; a component reading them redraws when the
// language changes. Plain modules take them as arguments instead.
export function useLocale(): Locale {
  return useAppStore((state) => state.locale);
}

export function useTexts(): Texts {
  return textsFor(useLocale());
}
