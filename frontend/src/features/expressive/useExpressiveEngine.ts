import { useEffect, useRef } from "react";
import type { Locale } from "../../lib/i18n/texts";
import { onLocaleChanged, startExpressiveTracking } from "./expressive";

// Mounted by the main screen: the expressive engine's status, install events
// and English-voice rule live as long as it is shown (the setup screen offers
// no expressive control).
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
