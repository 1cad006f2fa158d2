// @vitest-environment node
import { describe, expect, it } from "vitest";
import { cleanText } from "../../src/lib/clean";
import { countWords, splitIntoChunks, textStatistics } from "../../src/lib/chunk";

const words = (text: string) => text.match(/[A-Za-z0-9À-ÖØ-öø-ÿ]+(?:['-][A-Za-z0-9À-ÖØ-öø-ÿ]+)?/g) ?? [];
// A paragraph of `length` units made of one repeated letter, ending with a full stop.
const sentence = (length: number, letter = "a") => `${letter.repeat(length - 1)}.`;

describe("countWords and textStatistics", () => {
  it.each([
    ["peut-être", 1],
    ["l'homme", 1],
    ["c'est-à-dire", 2],
    ["l\u2019homme", 2],
    ["Ça coûte 12,50 € !", 4],
    ["  ", 0],
  ])("%s has %i words", (text, expected) => {
    expect(countWords(text)).toBe(expected);
  });

  it.each([
    ["blank text", " \n\t", null],
    ["10 words", "un deux trois quatre cinq six sept huit neuf dix", { words: 10, blocks: 1, estimatedMinutes: 1 }],
    ["146 words", Array(146).fill("mot").join(" "), { words: 146, blocks: 1, estimatedMinutes: 2 }],
    ["901 trimmed characters", `  ${"a".repeat(901)}  `, { characters: 901, words: 1, blocks: 2, estimatedMinutes: 1 }],
  ])("%s", (_name, text, expected) => {
    const stats = textStatistics(text);
    if (expected === null) expect(stats).toBeNull();
    else expect(stats).toMatchObject(expected);
  });
});

describe("splitIntoChunks", () => {
  const lengths = (text: string) => splitIntoChunks(text).map((chunk) => chunk.characters);

  it.each([
    ["two paragraphs of 450 give two chunks", `${sentence(450)}\n\n${sentence(450)}`, [450, 450]],
    ["two paragraphs of 449 give one chunk", `${sentence(449)}\n\n${sentence(449)}`, [900]],
    ["sentence of 2,000 without an end is sliced", "b".repeat(2000), [900, 900, 200]],
    ["950 characters of sentences are cut at a sentence end", `${sentence(500)} ${sentence(449)}`, [500, 449]],
    ["blank text", "  \n\n ", []],
  ])("%s", (_name, text, expected) => {
    expect(lengths(text)).toEqual(expected);
  });

  it("numbers the chunks and counts their words", () => {
    const chunks = splitIntoChunks(`Un deux.\n\n${"mot ".repeat(224)}fin.`);
    expect(chunks.map(({ id, index, words }) => ({ id, index, words }))).toEqual([
      { id: "chunk-1", index: 0, words: 2 },
      { id: "chunk-2", index: 1, words: 225 },
    ]);
    expect(chunks[0].text).toBe("Un deux.");
  });

  it("keeps a cut paragraph's open buffer for the next paragraph", () => {
    const chunks = splitIntoChunks(`${sentence(600)} ${sentence(400)}\n\n${sentence(100, "c")}`);
    expect(chunks.map((chunk) => chunk.text)).toEqual([sentence(600), `${sentence(400)}\n\n${sentence(100, "c")}`]);
  });

  it("drops the full stops opening a long paragraph", () => {
    const [first] = splitIntoChunks(`...${"Début de phrase ".repeat(60)}fin.`);
    expect(first.text.startsWith("Début")).toBe(true);
  });

  it.each([
    ["a decimal number", "3.14"],
    ["an address", "www.exemple.fr"],
    ["initials", "U.S.A."],
  ])("never cuts inside %s", (_name, token) => {
    // The token sits where a sentence end would have forced a flush.
    const text = `${"x".repeat(880)} ${token} ${"suite ".repeat(30)}fin.`;
    expect(splitIntoChunks(text).some((chunk) => chunk.text.includes(token))).toBe(true);
  });

  it("cuts a sentence without punctuation between words, never inside one", () => {
    const sentenceWords = Array.from({ length: 300 }, (_, i) => `mot${"x".repeat(i % 7)}`);
    const chunks = splitIntoChunks(sentenceWords.join(" "));
    expect(sentenceWords.join(" ").length).toBeGreaterThan(2000);
    for (const chunk of chunks) expect(chunk.characters).toBeLessThanOrEqual(900);
    expect(chunks.flatMap((chunk) => chunk.text.split(" "))).toEqual(sentenceWords);
    // Each cut is at the last space within the limit.
    expect(chunks[0].text.length + 1 + chunks[1].text.split(" ")[0].length).toBeGreaterThan(900);
  });

  it.each([
    ["after the last punctuation when there is no space", `${"a,".repeat(460)}`, [900, 20]],
    ["inside a single token longer than the limit", `court ${"b".repeat(1000)} fin`, [5, 900, 104]],
  ])("cuts a long sentence %s", (_name, text, expected) => {
    expect(lengths(text)).toEqual(expected);
  });

  it("never splits a surrogate pair", () => {
    const chunks = splitIntoChunks(`${"a".repeat(899)}${"😀".repeat(10)}`);
    expect(chunks[0].text).toBe("a".repeat(899));
    expect(chunks[1].text).toBe("😀".repeat(10));
  });

  it("keeps every property on random texts", () => {
    // Deterministic pseudo-random generator (mulberry32).
    let seed = 12345;
    const random = () => {
      seed = (seed + 0x6d2b79f5) | 0;
      let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
      t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    const pick = <T>(items: readonly T[]) => items[Math.floor(random() * items.length)];
    const tokens = ["le", "mot", "été", "l'eau", "peut-être", "3.14", "U.S.A.", "😀", "écrit-", "42"];
    const separators = [" ", " ", " ", " ", ". ", "! ", "?\n", "\n", "\n\n", ", ", "\r\n", "\t"];
    const lone = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

    for (let run = 0; run < 200; run += 1) {
      const longRun = random() < 0.2;
      const parts: string[] = [];
      const count = Math.floor(random() * 800);
      for (let i = 0; i < count; i += 1) {
        parts.push(pick(tokens));
        parts.push(longRun && random() < 0.9 ? pick(["", "😀"]) : pick(separators));
      }
      const text = parts.join("");
      expect(countWords(text)).toBe(words(text).length);
      const chunks = splitIntoChunks(text);
      const cleaned = cleanText(text);
      for (const chunk of chunks) {
        expect(chunk.text.trim()).not.toBe("");
        expect(chunk.text.length).toBeLessThanOrEqual(900);
        expect(chunk.text).not.toMatch(lone);
      }
      const squeeze = (s: string) => s.replace(/\s+/g, "");
      expect(squeeze(chunks.map((chunk) => chunk.text).join(""))).toBe(squeeze(cleaned).replace(/^[.!?]+/, ""));
      if (!longRun) expect(chunks.flatMap((chunk) => words(chunk.text))).toEqual(words(cleaned));
    }
  });
});
