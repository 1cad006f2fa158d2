// The built-in voices: the ten reading voices of the continuous reader and the
// twenty-four preset reference voices the backend resolves by id.
import { customVoiceLabel, type PresetGroupKey, type VoiceLanguage } from "../../lib/i18n/labels";
import type { Locale } from "../../lib/i18n/texts";

export type Gender = "male" | "female";

export interface BuiltInVoice {
  id: string;
  name: string;
  gender: Gender;
  style: string;
  language: VoiceLanguage;
}

export const READING_VOICE_IDS = ["M2", "F3", "M1", "F1", "F2", "F4", "F5", "M3", "M4", "M5"] as const;
export type ReadingVoiceId = (typeof READING_VOICE_IDS)[number];

const READING_VOICE_ROWS: Record<ReadingVoiceId, [name: string, style: string]> = {
  M2: ["Mathis", "calm"],
  F3: ["Élise", "posed"],
  M1: ["Antoine", "clear"],
  F1: ["Claire", "clear"],
  F2: ["Margaux", "soft"],
  F4: ["Hélène", "narration"],
  F5: ["Zoé", "lively"],
  M3: ["Bastien", "deep"],
  M4: ["Gaspard", "documentary"],
  M5: ["Lucien", "warm"],
};

export const READING_VOICES: readonly BuiltInVoice[] = READING_VOICE_IDS.map((id) => ({
  id,
  name: READING_VOICE_ROWS[id][0],
  gender: id.startsWith("F") ? "female" : "male",
  style: READING_VOICE_ROWS[id][1],
  language: "FR",
}));

export function isReadingVoiceId(value: string): value is ReadingVoiceId {
  return (READING_VOICE_IDS as readonly string[]).includes(value);
}

export interface PresetGroup {
  key: PresetGroupKey;
  language: VoiceLanguage;
  voices: BuiltInVoice[];
}

// Each group lists its voices 01 to 06: [first name, style].
function presetGroup(key: PresetGroupKey, prefix: string, gender: Gender, rows: [string, string][]): PresetGroup {
  const language: VoiceLanguage = prefix.includes("_en_") ? "EN" : "FR";
  return {
    key,
    language,
    voices: rows.map(([name, style], index) => ({
      id: `${prefix}${String(index + 1).padStart(2, "0")}`,
      name,
      gender,
      style,
      language,
    })),
  };
}

export const PRESET_GROUPS: readonly PresetGroup[] = [
  presetGroup("frenchFemaleVoices", "kiv_fr_f_", "female", [
    ["Amélie", "calm"],
    ["Solène", "soft"],
    ["Chloé", "lively"],
    ["Inès", "posed"],
    ["Sophie", "narration"],
    ["Léa", "warm"],
  ]),
  presetGroup("frenchMaleVoices", "kiv_fr_m_", "male", [
    ["Olivier", "calm"],
    ["Théo", "lively"],
    ["Hugo", "posed"],
    ["Édouard", "documentary"],
    ["Nicolas", "standard"],
    ["Rémi", "deep"],
  ]),
  presetGroup("englishFemaleVoices", "kiv_en_f_", "female", [
    ["Emily", "calm"],
    ["Grace", "warm"],
    ["Lily", "lively"],
    ["Hannah", "posed"],
    ["Olivia", "narration"],
    ["Rose", "soft"],
  ]),
  presetGroup("englishMaleVoices", "kiv_en_m_", "male", [
    ["James", "calm"],
    ["Oliver", "documentary"],
    ["Jack", "lively"],
    ["Henry", "deep"],
    ["Samuel", "posed"],
    ["Thomas", "standard"],
  ]),
];

// The groups the voice select offers: the expressive engine speaks English only.
export function presetGroupsFor(expressive: boolean): readonly PresetGroup[] {
  return expressive ? PRESET_GROUPS.filter((group) => group.language === "EN") : PRESET_GROUPS;
}

// A user's saved voice. The gender is stored in French whatever the interface
// language, and shown through the gender label.
export type CustomVoiceGender = "Homme" | "Femme";

export interface CustomVoice {
  id: string;
  name: string;
  lang: VoiceLanguage;
  gender: CustomVoiceGender;
}

export const CUSTOM_PREFIX = "custom_";

export function customVoiceValue(id: string): string {
  return `${CUSTOM_PREFIX}${id}`;
}

// The custom voice id of a select value, or null for a preset or no selection.
export function customVoiceIdOf(value: string): string | null {
  return value.startsWith(CUSTOM_PREFIX) ? value.slice(CUSTOM_PREFIX.length) : null;
}

export function customVoiceOptionLabel(voice: CustomVoice, locale: Locale): string {
  return customVoiceLabel({ name: voice.name, gender: voice.gender, language: voice.lang }, locale);
}
