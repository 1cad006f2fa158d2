import { describe, expect, it } from "vitest";
import {
  customVoiceLabel,
  emotionLabel,
  genderLabel,
  installPhaseLabel,
  styleLabel,
  STYLE_IDS,
  voiceLabel,
} from "../../../src/lib/i18n/labels";
import { initialLocale, saveLocale } from "../../../src/lib/i18n/locale";
import { TEXTS } from "../../../src/lib/i18n/texts";

describe("text table", () => {
  it("has the same sections, keys and argument counts in both languages", () => {
    const shape = (lang: "fr" | "en") =>
      Object.entries(TEXTS[lang]).flatMap(([section, entries]) =>
        Object.entries(entries).map(
          ([key, value]) => `${section}.${key}:${typeof value === "function" ? value.length : "text"}`,
        ),
      );
    expect(shape("en")).toEqual(shape("fr"));
    const counts = Object.fromEntries(Object.entries(TEXTS.fr).map(([s, e]) => [s, Object.keys(e).length]));
    expect(counts).toEqual({ setup: 25, app: 131, update: 6, localApi: 16, engine: 5, messages: 77, a11y: 2 });
  });

  it("holds no empty text and inserts every argument", () => {
    for (const lang of ["fr", "en"] as const) {
      for (const entries of Object.values(TEXTS[lang])) {
        for (const value of Object.values(entries) as unknown[]) {
          if (typeof value === "function") {
            const args = Array.from({ length: value.length }, (_, i) => `<${i}>`);
            const out = value(...args) as string;
            args.forEach((a) => expect(out).toContain(a));
            expect(out).not.toMatch(/[{}]/);
          } else {
            expect(typeof value === "string" && value.length > 0).toBe(true);
          }
        }
      }
    }
  });

  it.each([
    ["fr", (t: typeof TEXTS.fr) => t.app.blocksRange(1, 3, 2, 10), "Blocs 1-3 (2/10 prêts)"],
    ["en", (t: typeof TEXTS.fr) => t.messages.customVoiceSaved("Studio"), 'Voice "Studio" was saved successfully!'],
    [
      "fr",
      (t: typeof TEXTS.fr) => t.messages.audioSavedAsWavFallback("MP3"),
      "Conversion MP3 indisponible ; audio WAV enregistré.",
    ],
    ["fr", (t: typeof TEXTS.fr) => t.setup.startError + "x", "Impossible de démarrer le moteur Kiv : x"],
    [
      "en",
      (t: typeof TEXTS.fr) => t.localApi.expressiveExampleText,
      "This is an expressive generation from a local AI workflow.",
    ],
    [
      "fr",
      (t: typeof TEXTS.fr) => t.engine.portTaken(47637, "", "nobody"),
      "Port 47637 occupé par un autre programme (compte nobody) : le moteur Kiv ne peut pas démarrer.",
    ],
    [
      "en",
      (t: typeof TEXTS.fr) => t.engine.portTaken(47637, "python3", "nobody"),
      "Port 47637 is held by another program (python3, account nobody): the Kiv engine cannot start.",
    ],
    [
      "en",
      (t: typeof TEXTS.fr) => t.engine.portTaken(47637, "", ""),
      "Port 47637 is held by another program: the Kiv engine cannot start.",
    ],
  ] as const)("%s wording", (lang, pick, expected) => {
    expect(pick(TEXTS[lang])).toBe(expected);
  });
});

describe("initial language", () => {
  const store = (value: string | null) => ({ getItem: () => value });
  const broken = {
    getItem: () => {
      throw new Error("denied");
    },
  };
  it.each([
    ["saved fr wins", store("fr"), { languages: ["en-US"], language: "en-US" }, "fr"],
    ["saved en wins", store("en"), { languages: ["fr-FR"], language: "fr-FR" }, "en"],
    ["saved FR ignored", store("FR"), { languages: ["de-DE", "fr-CA"], language: "de-DE" }, "fr"],
    ["saved de ignored", store("de"), { languages: ["en-GB"], language: "en-GB" }, "en"],
    ["de-DE then fr-CA", store(null), { languages: ["de-DE", "fr-CA"], language: "de-DE" }, "fr"],
    ["only de-DE", store(null), { languages: ["de-DE"], language: "de-DE" }, "en"],
    ["empty entries skipped", store(null), { languages: ["", "FR-be"], language: "" }, "fr"],
    ["storage failure", broken, { languages: ["fr"], language: "fr" }, "fr"],
  ])("%s", (_name, storage, nav, expected) => {
    expect(initialLocale(storage, nav)).toBe(expected);
  });

  it("saves the language and ignores a storage failure", () => {
    const saved: Record<string, string> = {};
    saveLocale("en", { setItem: (k, v) => void (saved[k] = v) });
    expect(saved).toEqual({ "kiv.locale": "en" });
    expect(() =>
      saveLocale("fr", {
        setItem: () => {
          throw new Error("quota");
        },
      }),
    ).not.toThrow();
  });
});

describe("voice labels", () => {
  it("composes reading, preset and custom voice labels", () => {
    expect(voiceLabel({ name: "F1", gender: "female", style: "posed", language: "FR" }, "en")).toBe(
      "🎙️ F1 (Woman - Poised FR)",
    );
    expect(voiceLabel({ name: "kiv_fr_m_04", gender: "male", style: "documentary", language: "FR" }, "fr")).toBe(
      "🎙️ kiv_fr_m_04 (Homme - Documentaire FR)",
    );
    // Custom voices store the French gender word whatever the language.
    expect(customVoiceLabel({ name: "Ma voix", gender: "Homme", language: "EN" }, "en")).toBe("🎙️ Ma voix (Man - EN)");
    expect(customVoiceLabel({ name: "Ma voix", gender: "Femme", language: "FR" }, "fr")).toBe(
      "🎙️ Ma voix (Femme - FR)",
    );
  });

  it("has the 24 style ids and the four gender values", () => {
    expect(STYLE_IDS).toHaveLength(24);
    expect(styleLabel("grave", "en")).toBe("Low");
    expect(styleLabel("readingClear", "fr")).toBe("Lecture claire");
    expect(["male", "female", "Homme", "Femme"].map((g) => genderLabel(g, "en"))).toEqual([
      "Man",
      "Woman",
      "Man",
      "Woman",
    ]);
  });
});

describe("texts named at run time", () => {
  it("finds emotion and phase labels, falling back to downloading for an unknown phase", () => {
    expect(emotionLabel(TEXTS.fr, "melancholic")).toBe("Mélancolie");
    expect(emotionLabel(TEXTS.en, "neutral")).toBe("Neutral");
    expect(installPhaseLabel(TEXTS.en, "concatenating")).toBe("Assembling parts…");
    expect(installPhaseLabel(TEXTS.fr, "unpacking")).toBe("Téléchargement…");
  });
});
