// @vitest-environment node
import { describe, expect, it } from "vitest";
import { cleanText, dropRepeatedLines, joinWrappedLines } from "../src/features/document/clean";

const pages = (count: number, page: (n: number) => string[]) =>
  Array.from({ length: count }, (_, i) => page(i + 1).join("\n")).join("\n");

describe("cleanText", () => {
  it.each([
    ["CR LF: each line ends once", "Un\r\nDeux.\r\nTrois", "Un Deux.\nTrois"],
    ["lone CR ends a line", "Un\rdeux.\rTrois", "Un deux.\nTrois"],
    ["blank line between CR LF lines is a paragraph", "Un.\r\n\r\nDeux.", "Un.\n\nDeux."],
    ["no-break space and tabs", "a\u00a0\u00a0b\t\tc", "a b c"],
    ["hyphenated line end", "exem-\nple", "exemple"],
    ["hyphen before a digit stays", "page-\n12 suite", "page-\n12 suite"],
    ["soft wrap joined", "une ligne\ncoupée", "une ligne coupée"],
    ["sentence end keeps its break", "fin.\nDébut", "fin.\nDébut"],
    ["one-letter line keeps its second break", "mot\na\nsuite", "mot a\nsuite"],
    ["space before punctuation", "Bonjour ! Ça va ?Oui.", "Bonjour! Ça va? Oui."],
    ["line feed before punctuation", "Bonjour\n!", "Bonjour!"],
    ["space after a sentence", "fin.Début et fin!Encore", "fin. Début et fin! Encore"],
    ["no space before Ø-Þ capitals", "fin.Øresund", "fin.Øresund"],
    ["numbers, addresses and initials stay whole", "Pi vaut 3.14 sur www.exemple.fr aux U.S.A. depuis J.K.Rowling", "Pi vaut 3.14 sur www.exemple.fr aux U.S.A. depuis J.K.Rowling"],
    ["three or more line feeds become two", "a.\n\n\n\n\nb.", "a.\n\nb."],
    ["lines trimmed, ends trimmed", "  a.  \n   b.  ", "a.\nb."],
    ["page number between wrapped lines disappears", "une phrase\n12\ncoupée", "une phrase coupée"],
  ])("%s", (_name, input, expected) => {
    expect(cleanText(input)).toBe(expected);
  });

  it("drops a running header even where a join would have glued it to the text", () => {
    const book = pages(5, (n) => ["Chapitre premier", `texte de la page ${n} qui conti-`, `nue ${n} fois`, `Page ${n} / 5`]);
    const cleaned = cleanText(book);
    expect(cleaned).not.toMatch(/Chapitre premier|Page \d/);
    expect(cleaned).toBe(
      Array.from({ length: 5 }, (_, i) => `texte de la page ${i + 1} qui continue ${i + 1} fois`).join(" "),
    );
  });
});

describe("dropRepeatedLines", () => {
  const repeat = (line: string, times: number) => Array.from({ length: times }, () => line);

  it.each([
    ["header repeated on 40 pages", repeat("Chapitre 1", 40), []],
    ["four-character line repeated", repeat("Oui.", 40), []],
    ["three-character line repeated stays", repeat("Oui", 3), repeat("Oui", 3)],
    ["repeats compared trimmed and lower-cased", ["  ENTÊTE ", "entête", "Entête  "], []],
    ["twice is not a header", ["Entête", "Entête"], ["Entête", "Entête"]],
    ["line over 90 characters repeated stays", repeat("x".repeat(91), 3), repeat("x".repeat(91), 3)],
    ["blank lines kept", ["", "  ", ""], ["", "  ", ""]],
    [
      "page numbers dropped",
      ["12", "Page 3", "page12", "12/300", "PAGE 3 / 10", "2024", "  7  "],
      [],
    ],
    ["not page numbers", ["p. 12", "12 of 300", "12a", "Page"], ["p. 12", "12 of 300", "12a", "Page"]],
  ])("%s", (_name, lines, expected) => {
    expect(dropRepeatedLines(lines)).toEqual(expected);
  });

  it("keeps the other lines in their order", () => {
    expect(dropRepeatedLines(["En-tête", "a", "En-tête", "b", "1", "En-tête", "c"])).toEqual(["a", "b", "c"]);
  });
});

describe("joinWrappedLines", () => {
  it("joins lines exactly as a left-to-right scan of the whole text would", () => {
    // The two line-end rules as regular expressions over the text.
    const letter = "A-Za-zÀ-ÖØ-Þà-öø-ÿ";
    const scan = (lines: string[]) =>
      lines
        .join("\n")
        .replace(new RegExp(`-\\n([${letter}])`, "g"), "$1")
        .replace(new RegExp(`([^\\n.!?;:])\\n([${letter}])`, "g"), "$1 $2");
    let seed = 99;
    const random = () => {
      seed = (seed + 0x6d2b79f5) | 0;
      let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
      t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    const pieces = ["a", "é", "ß", "÷", "b-", "-", ".", "x.", "mot", "", " ", "1", "Z;", "Ø", "d?"];
    for (let run = 0; run < 3000; run += 1) {
      const lines = Array.from({ length: Math.floor(random() * 8) }, () =>
        Array.from({ length: Math.floor(random() * 3) }, () => pieces[Math.floor(random() * pieces.length)]).join(""),
      );
      expect(joinWrappedLines(lines).join("\n"), JSON.stringify(lines)).toBe(scan(lines));
    }
  });
});
