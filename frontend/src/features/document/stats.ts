// The document panel's four figures, formatted for the interface language.
import { numberLocale } from "../../lib/i18n/locale";
import type { Locale, Texts } from "../../lib/i18n/texts";
import type { TextStatistics } from "../../lib/chunk";

export interface StatisticFigure {
  key: keyof TextStatistics;
  value: string;
  label: string;
}

export function statisticFigures(stats: TextStatistics, locale: Locale, texts: Texts): StatisticFigure[] {
  const format = new Intl.NumberFormat(numberLocale(locale));
  const { app } = texts;
  return [
    { key: "words", value: format.format(stats.words), label: app.words },
    { key: "blocks", value: String(stats.blocks), label: app.blocksEstimated },
    { key: "estimatedMinutes", value: `~${stats.estimatedMinutes} min`, label: app.reading },
    { key: "characters", value: format.format(stats.characters), label: app.characters },
  ];
}
