import type { Locale, Texts } from "./texts";

// Custom voices store the French words whatever the interface language;
// reading voices and presets store "male" / "female".
const GENDER_LABELS: Record<string, Record<Locale, string>> = {
  male: { fr: "Homme", en: "Man" },
  female: { fr: "Femme", en: "Woman" },
  Homme: { fr: "Homme", en: "Man" },
  Femme: { fr: "Femme", en: "Woman" },
};

const STYLE_LABELS: Record<string, Record<Locale, string>> = {
  calm: { fr: "Calme", en: "Calm" },
  posed: { fr: "Posée", en: "Poised" },
  clear: { fr: "Clair", en: "Clear" },
  soft: { fr: "Douce", en: "Soft" },
  narration: { fr: "Narration", en: "Narration" },
  lively: { fr: "Vivante", en: "Lively" },
  deep: { fr: "Profond", en: "Deep" },
  documentary: { fr: "Documentaire", en: "Documentary" },
  warm: { fr: "Chaleureuse", en: "Warm" },
  podcast: { fr: "Podcast", en: "Podcast" },
  recommended: { fr: "Recommandée", en: "Recommended" },
  energetic: { fr: "Énergique", en: "Energetic" },
  wise: { fr: "Sage", en: "Wise" },
  host: { fr: "Hôte", en: "Host" },
  historic: { fr: "Historique", en: "Historic" },
  confident: { fr: "Confiance", en: "Confident" },
  dynamic: { fr: "Dynamique", en: "Dynamic" },
  corporate: { fr: "Corporate", en: "Corporate" },
  standard: { fr: "Standard", en: "Standard" },
  conversation: { fr: "Conversation", en: "Conversation" },
  natural: { fr: "Naturel", en: "Natural" },
  realistic: { fr: "Réaliste", en: "Realistic" },
  grave: { fr: "Grave", en: "Low" },
  readingClear: { fr: "Lecture claire", en: "Clear reading" },
};

export const STYLE_IDS = Object.keys(STYLE_LABELS);

// Unknown values are shown as stored rather than hidden.
export function genderLabel(value: string, locale: Locale): string {
  return GENDER_LABELS[value]?.[locale] ?? value;
}

export function styleLabel(styleId: string, locale: Locale): string {
  return STYLE_LABELS[styleId]?.[locale] ?? styleId;
}

const MIC = "\u{1F399}\u{FE0F} ";

export type VoiceLanguage = "FR" | "EN";

// Reading voices and preset voices: name, gender, style and language.
export function voiceLabel(
  voice: { name: string; gender: string; style: string; language: VoiceLanguage },
  locale: Locale,
): string {
  return `${MIC}${voice.name} (${genderLabel(voice.gender, locale)} - ${styleLabel(voice.style, locale)} ${voice.language})`;
}

// Custom voices have no style.
export function customVoiceLabel(
  voice: { name: string; gender: string; language: VoiceLanguage },
  locale: Locale,
): string {
  return `${MIC}${voice.name} (${genderLabel(voice.gender, locale)} - ${voice.language})`;
}

// Texts named at run time: an emotion's label is app.emotion<Id>, an
// installation phase's app.expressivePhase<Phase> (downloading when unknown).
function capitalized(id: string): string {
  return id.charAt(0).toUpperCase() + id.slice(1);
}

export function emotionLabel(texts: Texts, emotionId: string): string {
  const entry = (texts.app as Record<string, unknown>)[`emotion${capitalized(emotionId)}`];
  return typeof entry === "string" ? entry : emotionId;
}

export function installPhaseLabel(texts: Texts, phase: string): string {
  const entry = (texts.app as Record<string, unknown>)[`expressivePhase${capitalized(phase)}`];
  return typeof entry === "string" ? entry : texts.app.expressivePhaseDownloading;
}

export type PresetGroupKey = "frenchFemaleVoices" | "frenchMaleVoices" | "englishFemaleVoices" | "englishMaleVoices";

export function presetGroupTitle(texts: Texts, key: PresetGroupKey): string {
  return texts.app[key];
}
