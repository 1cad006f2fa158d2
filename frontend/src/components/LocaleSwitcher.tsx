import { useAppStore, useLocale, useTexts } from "../store";

// The FR/EN buttons; the choice is kept for the next start.
export function LocaleSwitcher(props: { className?: string }) {
  const locale = useLocale();
  const label = useTexts().app.languageLabel;
  const chooseLocale = useAppStore((state) => state.chooseLocale);
  return (
    <div className={props.className ?? "locale-switcher"} role="group" aria-label={label}>
      {(["fr", "en"] as const).map((code) => (
        <button
          key={code}
          type="button"
          className={locale === code ? "active" : undefined}
          aria-pressed={locale === code}
          onClick={() => chooseLocale(code)}
        >
          {code.toUpperCase()}
        </button>
      ))}
    </div>
  );
}
