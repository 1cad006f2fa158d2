import { useEffect, useRef } from "react";
import type { Locale } from "../../lib/i18n/texts";
import { onLocaleChanged, startExpressiveTracking } from "./expressive";

// Mounted once at the page's root: the expressive engine's status, install
// events and English-voice rule live as long as the page.
export function useExpressiveEngine(locale: Locale): void {
  const current = useRef(locale);
  current.current = locale;
  const shown = useRef(locale);

  useEffect(() => startExpressiveTracking(() => current.current), []);

  useEffect(() => {
    onLocaleChanged(shown.current, locale);
    shown.current = locale;
  }, [locale]);
}
