import { describe, expect, it } from "vitest";
import { voiceLabel } from "../../../src/lib/i18n/labels";
import {
  customVoiceOptionLabel,
  PRESET_GROUPS,
  presetGroupsFor,
  READING_VOICES,
  type CustomVoice,
} from "../../../src/features/voices/tables";

const MIC = "\u{1F399}\u{FE0F} ";

describe("voice tables", () => {
  it("lists the ten reading voices and four groups of six presets in order", () => {
    expect(READING_VOICES.map((v) => `${v.id}:${v.gender}:${v.style}:${v.language}`)).toEqual([
      "M2:male:calm:FR",
      "F3:female:posed:FR",
      "M1:male:clear:FR",
      "F1:female:clear:FR",
      "F2:female:soft:FR",
      "F4:female:narration:FR",
      "F5:female:lively:FR",
      "M3:male:deep:FR",
      "M4:male:documentary:FR",
      "M5:male:warm:FR",
    ]);
    expect(
      PRESET_GROUPS.map((g) => [g.key, g.voices.map((v) => `${v.id}:${v.gender}:${v.style}:${v.language}`)]),
    ).toEqual([
      [
        "frenchFemaleVoices",
        ["calm", "soft", "lively", "posed", "narration", "warm"].map((s, i) => `kiv_fr_f_0${i + 1}:female:${s}:FR`),
      ],
      [
        "frenchMaleVoices",
        ["calm", "lively", "posed", "documentary", "standard", "deep"].map((s, i) => `kiv_fr_m_0${i + 1}:male:${s}:FR`),
      ],
      [
        "englishFemaleVoices",
        ["calm", "warm", "lively", "posed", "narration", "soft"].map((s, i) => `kiv_en_f_0${i + 1}:female:${s}:EN`),
      ],
      [
        "englishMaleVoices",
        ["calm", "documentary", "lively", "deep", "posed", "standard"].map((s, i) => `kiv_en_m_0${i + 1}:male:${s}:EN`),
      ],
    ]);
    const names = [...READING_VOICES, ...PRESET_GROUPS.flatMap((g) => g.voices)].map((v) => v.name);
    expect(new Set(names).size).toBe(34);
    expect(
      presetGroupsFor(true)
        .flatMap((g) => g.voices.map((v) => v.id))
        .every((id) => id.startsWith("kiv_en_")),
    ).toBe(true);
    expect(presetGroupsFor(true).flatMap((g) => g.voices)).toHaveLength(12);
  });

  const custom: CustomVoice = { id: "abc1", name: "Ma voix", lang: "EN", gender: "Femme" };
  it.each([
    ["fr", READING_VOICES[0], `${MIC}Mathis (Homme - Calme FR)`],
    ["en", READING_VOICES[1], `${MIC}Élise (Woman - Poised FR)`],
    ["en", PRESET_GROUPS[2].voices[1], `${MIC}Grace (Woman - Warm EN)`],
    ["fr", PRESET_GROUPS[1].voices[3], `${MIC}Édouard (Homme - Documentaire FR)`],
  ] as const)("%s label of a built-in voice", (locale, voice, label) => {
    expect(voiceLabel(voice, locale)).toBe(label);
  });

  it.each([
    ["fr", `${MIC}Ma voix (Femme - EN)`],
    ["en", `${MIC}Ma voix (Woman - EN)`],
  ] as const)("%s label of a custom voice saved as Femme", (locale, label) => {
    expect(customVoiceOptionLabel(custom, locale)).toBe(label);
  });
});
