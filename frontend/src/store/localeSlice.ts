import { initialLocale, saveLocale } from "../lib/i18n/locale";
import type { Locale } from "../lib/i18n/texts";
import type { SliceCreator } from ".";

// The language the page is shown in. Every text is drawn from it at render
// time, so a switch redraws the whole page at once; a chosen language is kept
// for the next start, the detected one is not (detection runs again until the
// user picks one).
export interface LocaleSlice {
  locale: Locale;
  // Reads the saved or detected language again, as when the page opens.
  restoreLocale(): void;
  chooseLocale(locale: Locale): void;
}

export const createLocaleSlice: SliceCreator<LocaleSlice> = (set) => ({
  locale: typeof navigator === "undefined" ? "en" : initialLocale(),
  restoreLocale: () => set({ locale: initialLocale() }),
  chooseLocale: (locale) => {
    set({ locale });
    saveLocale(locale);
  },
});
