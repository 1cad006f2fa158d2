// The interface's only source of user-visible text: one file per language
// (fr.ts, en.ts), the same sections and keys in both.
import { en } from "./en";
import { fr, type Texts } from "./fr";

export type Locale = "fr" | "en";
export type { Texts };

export const TEXTS: Record<Locale, Texts> = { fr, en };

export function textsFor(locale: Locale): Texts {
  return TEXTS[locale];
}
