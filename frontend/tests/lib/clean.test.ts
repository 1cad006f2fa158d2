// @vitest-environment node
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { cleanPages, cleanText, joinWrappedLines, type PageLine } from "../../src/lib/clean";

// Pages of a text separated by form feeds, each page given as its lines.
const paged = (pages: string[][]) => pages.map((lines) => lines.join("\n")).join("\f");
// A different tag for each page, without digits or roman numerals, so that
// body lines are told apart without any number moving with the page.
const tag = (page: number) => "abefghjknopqrstuwyz"[page % 19] + "abefghjknopqrstuwyz"[Math.floor(page / 19) % 19];

describe("cleanText", () => {
  it.each([
    ["CR LF: each line ends once", "Un\r\nDeux.\r\nTrois", "Un Deux.\nTrois"],
    ["lone CR ends a line", "Un\rdeux.\rTrois", "Un deux.\nTrois"],
    ["blank line between CR LF lines is a paragraph", "Un.\r\n\r\nDeux.", "Un.\n\nDeux."],
    ["no-break space and tabs", "a\u00a0\u00a0b\t\tc", "a b c"],
    [
      "C0 and C1 controls go, tab and line ends stay",
      "sym\u0001bol\u001f \u0085font\u007f\tok\nfin",
      "symbol font ok fin",
    ],
    ["soft wrap joined", "une ligne\ncoupée", "une ligne coupée"],
    ["sentence end keeps its break", "fin.\nDébut", "fin.\nDébut"],
    ["every soft wrap joins, a one-letter line too", "mot\na\nsuite", "mot a suite"],
    ["a double hyphen at a line end is a dash", "head--\nDo", "head-- Do"],
    ["space before punctuation", "Bonjour ! Ça va ?Oui.", "Bonjour! Ça va? Oui."],
    ["line feed before punctuation", "Bonjour\n!", "Bonjour!"],
    ["space after a sentence", "fin.Début et fin!Encore", "fin. Début et fin! Encore"],
    ["no space before Ø-Þ capitals", "fin.Øresund", "fin.Øresund"],
    [
      "numbers, addresses and initials stay whole",
      "Pi vaut 3.14 sur www.exemple.fr aux U.S.A. depuis J.K.Rowling",
      "Pi vaut 3.14 sur www.exemple.fr aux U.S.A. depuis J.K.Rowling",
    ],
    ["three or more line feeds become two", "a.\n\n\n\n\nb.", "a.\n\nb."],
    ["lines trimmed, ends trimmed", "  a.  \n   b.  ", "a.\nb."],
    ["page number between wrapped lines disappears", "une phrase\n12\ncoupée", "une phrase coupée"],
    ["page numbers alone on their lines", "a.\n12\nPage 3\npage12\n12/300\nPAGE 3 / 10\n2024\nb.", "a.\nb."],
    ["not page numbers", "p. 12\n\n12 of 300\n\n12a\n\nPage", "p. 12\n\n12 of 300\n\n12a\n\nPage"],
    ["a roman numeral alone stays in unpaged text", "CHAPTER\n\nII\n\nIt began.", "CHAPTER\n\nII\n\nIt began."],
    [
      "contents leaders and their page numbers go, each entry apart",
      "Chapter 1 ........ 7\nChapter 2 . . . . . . 12\nPreface \u2026\u2026\u2026\u2026 ix\nThe end.... 5 minutes later",
      "Chapter 1\n\nChapter 2\n\nPreface\n\nThe end.... 5 minutes later",
    ],
    ["a leader line that is only a number goes whole", "12 ........ 7\nSuite.", "Suite."],
  ])("%s", (_name, input, expected) => {
    expect(cleanText(input)).toBe(expected);
  });

  it("keeps an unpaged text's repeated lines: dialogue, refrains, code", () => {
    const text = [
      "Yes.",
      "Yes.",
      "Sing low, sing low!",
      "The road is long.",
      "Sing low, sing low!",
      "Yes.",
      "Sing low, sing low!",
      "Yes.",
      "Yes.",
    ].join("\r\n");
    expect(cleanText(text)).toBe(text.replace(/\r\n/g, "\n"));
  });
});

describe("line-end hyphens", () => {
  it.each([
    ["a word cut at the line end is joined", "un exem-\nple", "un exemple"],
    [
      "hyphen kept when the document writes the word with it",
      "Run make-\ninstall, then make-install again.",
      "Run make-install, then make-install again.",
    ],
    ["compared without case", "Make-\nInstall or make-install", "Make-Install or make-install"],
    [
      "hyphen kept before a French clitic",
      "sont-\nils là? a-\nt-il vu? dit-\nelle",
      "sont-ils là? a-t-il vu? dit-elle",
    ],
    [
      "hyphen kept when both parts are capitalised",
      "the COAT-\nPOCKET of Jean-\nPierre",
      "the COAT-POCKET of Jean-Pierre",
    ],
    [
      "capitalised parts of a word written whole elsewhere: joined",
      "if ELE-\nMENT is NULL, ELEMENT",
      "if ELEMENT is NULL, ELEMENT",
    ],
    ["only one part capitalised: joined", "Porte-\nmanteau", "Portemanteau"],
    ["a clitic inside a longer word does not count", "en-\nsemble", "ensemble"],
    ["a hyphen after a non-letter is a dash, not a cut", "page 12-\nsuite", "page 12- suite"],
    ["before a digit the break stays", "page-\n12 suite", "page-\n12 suite"],
  ])("%s", (_name, input, expected) => {
    expect(cleanText(input)).toBe(expected);
  });
});

describe("paged text", () => {
  // A running header whose page number moves with the page, footers that
  // alternate between even and odd pages, body lines between.
  const manual = (count: number) =>
    Array.from({ length: count }, (_, i) => {
      const n = i + 1;
      return [
        `User Guide ${n} / ${count}`,
        `Body ${tag(n)} begins here,`,
        `goes on ${tag(n)}`,
        `and ends ${tag(n)}.`,
        n % 2 === 0 ? `${n} Chapter 1. Scope of this document` : `Kiv ${n}`,
      ];
    });
  const bodies = (count: number) =>
    Array.from(
      { length: count },
      (_, i) => `Body ${tag(i + 1)} begins here, goes on ${tag(i + 1)} and ends ${tag(i + 1)}.`,
    ).join("\n\n");

  it.each([4, 12])("drops the running header and the alternating footers of %i pages", (count) => {
    expect(cleanText(paged(manual(count)))).toBe(bodies(count));
  });

  it("drops standalone page numbers, lower-case roman ones at the page edges", () => {
    const pages = [
      ["i", "Preface."],
      ["Foreword.", "ii"],
      ["Page iii", "Body.", "12 / 58"],
      ["Page 4", "Start.", "IV", "", "Body goes", "on.", "5"],
      ["V", "", "A chapter opens."],
    ];
    expect(cleanText(paged(pages))).toBe(
      "Preface.\n\nForeword.\n\nBody.\n\nStart.\nIV\n\nBody goes on.\n\nV\n\nA chapter opens.",
    );
  });

  it("keeps chapter titles at the tops of pages: their numbers do not follow the page", () => {
    const starts = [3, 9, 14, 20];
    const pages = Array.from({ length: 20 }, (_, i) => {
      const chapter = starts.indexOf(i + 1);
      return [
        chapter === -1 ? `Running ${tag(i)}` : `Chapter ${chapter + 1}`,
        "",
        `Alpha ${tag(i)}.`,
        `Beta ${tag(i)}.`,
        `Gamma ${tag(i)}.`,
      ];
    });
    const cleaned = cleanText(paged(pages));
    for (const chapter of [1, 2, 3, 4]) expect(cleaned).toContain(`Chapter ${chapter}\n`);
  });

  it("drops the header of a chapter three pages long, where the page numbers stand", () => {
    // The opening page of a chapter has its title; the two pages after it
    // the running header "Chapter k: Name" with the page number.
    const names = ["Scope", "Design", "Usage", "Limits"];
    const pages = names.flatMap((name, k) => [
      [`${k + 1} ${name}.`, `Opening ${tag(3 * k)}.`, `Body ${tag(3 * k)}.`],
      ...[1, 2].map((p) => [
        `Chapter ${k + 1}: ${name} ${3 * k + p + 1}`,
        `More ${tag(3 * k + p)}.`,
        `Body ${tag(3 * k + p)}.`,
      ]),
    ]);
    const cleaned = cleanText(paged(pages));
    expect(cleaned).not.toMatch(/Chapter/);
    for (const [k, name] of names.entries()) expect(cleaned).toContain(`${k + 1} ${name}.\nOpening`);
  });

  it("keeps a line that recurs inside the pages, away from their edges", () => {
    const pages = Array.from({ length: 4 }, (_, i) => [
      `Top ${tag(i)}.`,
      `Next ${tag(i)}.`,
      "Yes.",
      `End ${tag(i)}.`,
      `Last ${tag(i)}.`,
    ]);
    expect(cleanText(paged(pages)).match(/Yes\./g)).toHaveLength(4);
  });

  it("needs a header on two pages of a short document, three of a long one", () => {
    const withHeader = (count: number, on: number) =>
      Array.from({ length: count }, (_, i) => [
        i < on ? "Running title" : `Opening ${tag(i)}.`,
        `Body ${tag(i)}.`,
        `Middle ${tag(i)}.`,
        `End ${tag(i)}.`,
      ]);
    expect(cleanText(paged(withHeader(1, 1)))).toContain("Running title");
    expect(cleanText(paged(withHeader(4, 2)))).not.toContain("Running title");
    expect(cleanText(paged(withHeader(12, 2)))).toContain("Running title");
    expect(cleanText(paged(withHeader(12, 3)))).not.toContain("Running title");
  });

  it("drops headers that run over all pages, every other page or one chapter; keeps lines that recur on a few pages", () => {
    // 120 pages: left and right headers, a chapter's title under them on its
    // pages 40-52, and under the header on a few pages the document's own
    // lines: a boxed "Note", a table's header row on each page of a table
    // four pages long and of a shorter one, a section title.
    const own: Record<number, string> = {
      5: "Note",
      7: "Note",
      60: "Note",
      30: "paquet popcon taille description",
      31: "paquet popcon taille description",
      32: "paquet popcon taille description",
      90: "paquet popcon taille description",
      15: "Objectif",
      70: "Objectif",
      110: "Objectif",
    };
    const pages = Array.from({ length: 120 }, (_, i) => {
      const n = i + 1;
      const chapter = n >= 40 && n <= 52 ? ["Annexe: les paquets"] : own[n] ? [own[n]] : [];
      return [n % 2 === 0 ? "Manuel de Kiv" : "Guide pratique", ...chapter, `Corps ${tag(n)}.`, `Fin ${tag(n)}.`];
    });
    const cleaned = cleanText(paged(pages));
    expect(cleaned).not.toMatch(/Manuel|Guide|Annexe/);
    for (const [n, line] of Object.entries(own)) expect(cleaned).toContain(`${line} Corps ${tag(Number(n))}.`);
  });

  it("joins a sentence and a word running over a page break; a page that ends a sentence ends its paragraph", () => {
    const pages = [
      ["Head", "The sentence is cut at the exem-"],
      ["Head", "ple of a page end."],
      ["Head", "Fin."],
    ];
    expect(cleanText(paged(pages))).toBe("The sentence is cut at the exemple of a page end.\n\nFin.");
  });

  it("reads the places of lines given with their page (a PDF)", () => {
    // The header comes last in the page's text, its place is given.
    const page = (n: number): PageLine[] => [
      { text: `First line ${tag(n)},`, top: 0, bottom: null, size: 12 },
      { text: "the middle,", top: null, bottom: null, size: 12 },
      { text: `the end ${tag(n)}.`, top: null, bottom: 1, size: 12 },
      { text: `Manual \u2014 ${n + 2}`, top: null, bottom: 0, size: 9 },
    ];
    expect(cleanPages([page(1), page(2), page(3)])).toBe(
      [1, 2, 3].map((n) => `First line ${tag(n)}, the middle, the end ${tag(n)}.`).join("\n\n"),
    );
  });
});

describe("joinWrappedLines", () => {
  it("leaves no pair it would join", () => {
    const lines = ["un", "", "deux-", "trois", "quatre.", "cinq", ":", "six-", "-", "sept", "Huit!", "neuf"];
    const once = joinWrappedLines(lines);
    expect(joinWrappedLines(once)).toEqual(once);
  });
});

// Deterministic pseudo-random generator (mulberry32).
function randomFrom(seed: number) {
  let state = seed;
  return () => {
    state = (state + 0x6d2b79f5) | 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The letters and digits of a text in order: what cleaning may not change
// beyond dropping furniture.
const letters = (text: string) => text.replace(/[^\p{L}\p{N}]/gu, "");

describe("cleaning, as a property", () => {
  const fixture = (name: string) => readFileSync(resolve(__dirname, "../fixtures", name), "utf8");

  it.each(["novel.txt", "readme.md"])("is idempotent on the fixture %s", (name) => {
    const once = cleanText(fixture(name));
    expect(cleanText(once)).toBe(once);
  });

  it("is idempotent on random texts, and keeps every letter except the furniture's", () => {
    const random = randomFrom(2024);
    const pick = <T>(items: readonly T[]) => items[Math.floor(random() * items.length)];
    const words = [
      "le",
      "mot",
      "été",
      "Jean",
      "l'eau",
      "peut-être",
      "3.14",
      "U.S.A.",
      "😀",
      "exem-",
      "ple",
      "ils",
      "COAT-",
      "POCKET",
      "make-install",
      "make-",
      "install",
      "II",
      "IV",
      "X",
    ];
    const separators = [
      " ",
      " ",
      " ",
      ". ",
      "! ",
      "? ",
      ", ",
      " ; ",
      " : ",
      "\t",
      "\u00a0",
      "--",
      " - ",
      "\u0002",
      "....",
    ];
    const lineEnds = ["\n", "\n", "\r\n", "\n\n", "\r", "\n\n\n"];
    const furniture = ["12", "Page 3", "7 / 300", " 42 "];

    for (let run = 0; run < 400; run += 1) {
      let text = "";
      let kept = "";
      const lineCount = Math.floor(random() * 30);
      for (let line = 0; line < lineCount; line += 1) {
        if (random() < 0.1) {
          text += pick(furniture) + pick(lineEnds);
          continue;
        }
        let body = pick(words);
        for (let i = Math.floor(random() * 8); i > 0; i -= 1) body += pick(separators) + pick(words);
        kept += body;
        if (random() < 0.1) body += ` ${pick(["", ".", " . "])}....... ${pick(["7", "12", "ix"])}`;
        text += body + pick(lineEnds);
      }
      const once = cleanText(text);
      expect(cleanText(once), JSON.stringify(text)).toBe(once);
      expect(letters(once), JSON.stringify(text)).toBe(letters(kept));
    }
  });

  it("is idempotent on random paged texts, and drops only their furniture", () => {
    const random = randomFrom(77);
    const pick = <T>(items: readonly T[]) => items[Math.floor(random() * items.length)];
    const words = ["the", "road", "was", "long", "and", "wide", "Yes.", "re-", "turned", "night,", "4", "II"];
    for (let run = 0; run < 100; run += 1) {
      const count = 3 + Math.floor(random() * 10);
      const pages: string[][] = [];
      let kept = "";
      for (let n = 1; n <= count; n += 1) {
        const body = Array.from({ length: 1 + Math.floor(random() * 6) }, () =>
          Array.from({ length: 4 + Math.floor(random() * 6) }, () => pick(words)).join(" "),
        );
        kept += body.join("");
        pages.push([
          `The Long Road ${n}`,
          ...body,
          n % 2 === 0 ? `${n}` : `Chapter ${Math.ceil(count / 2)}. The Road \u2014 ${toRoman(n)}`,
        ]);
      }
      const once = cleanText(paged(pages));
      expect(cleanText(once)).toBe(once);
      expect(letters(once), JSON.stringify(pages)).toBe(letters(kept));
    }
  });
});

function toRoman(value: number): string {
  const table: [number, string][] = [
    [10, "x"],
    [9, "ix"],
    [5, "v"],
    [4, "iv"],
    [1, "i"],
  ];
  let out = "";
  for (const [amount, numeral] of table) for (; value >= amount; value -= amount) out += numeral;
  return out;
}
