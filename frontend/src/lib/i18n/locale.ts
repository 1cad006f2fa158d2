import type { Locale } from "./texts";

export const LOCALE_STORAGE_KEY = "kiv.locale";

// The saved language when it is exactly "fr" or "en"; otherwise the first
// browser language that names French or English, and English when none does.
export function initialLocale(
  storage: Pick<Storage, "getItem"> | null = safeLocalStorage(),
  nav: { languages?: readonly string[]; language?: string } = navigator,
): Locale {
  let saved: string | null = null;
  try {
    saved = storage?.getItem(LOCALE_STORAGE_KEY) ?? null;
  } catch {
    saved = null;
  }
  if (saved === "fr" || saved === "en") return saved;

  const candidates = [...(nav.languages ?? []), nav.language ?? ""].filter((l) => l);
  const match = candidates.find((l) => {
    const lower = l.toLowerCase();
    return lower.startsWith("fr") || lower.startsWith("en");
  });
  return match && match.trim().toLowerCase().startsWith("fr") ? "fr" : "en";
}

export function saveLocale(locale: Locale, storage: Pick<Storage, "setItem"> | null = safeLocalStorage()): void {
  try {
    storage?.setItem(LOCALE_STORAGE_KEY, locale);
  } catch {
    // A storage failure only means the language is detected again next time.
  }
}

// Number formatting for the document statistics.
export function numberLocale(locale: Locale): string {
  return locale === "fr" ? "fr-FR" : "en-US";
}

function safeLocalStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
