import type { Locale } from "../lib/i18n/texts";

export function LocaleSwitcher(props: {
  locale: Locale;
  label: string;
  onChange: (locale: Locale) => void;
  className?: string;
}) {
  return (
    <div className={props.className ?? "locale-switcher"} role="group" aria-label={props.label}>
      {(["fr", "en"] as const).map((code) => (
        <button
          key={code}
          type="button"
          className={props.locale === code ? "active" : undefined}
          aria-pressed={props.locale === code}
          onClick={() => props.onChange(code)}
        >
          {code.toUpperCase()}
        </button>
      ))}
    </div>
  );
}
