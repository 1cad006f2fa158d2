// @vitest-environment node
// PDF pages as the reader sees them: the items pdf.js gives for a page become
// lines with their places, which the cleaner reads. The fixtures go through
// pdf.js's own Node build here; the browser suite runs the page's reader.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { getDocument, OPS } from "pdfjs-dist/legacy/build/pdf.mjs";
import type { PDFPageProxy } from "pdfjs-dist";
import { describe, expect, it } from "vitest";
import { cleanPages, cleanText } from "../../../../src/lib/clean";
import { glyphNameText, pdfPageLines } from "../../../../src/features/document/readers/pdfPage";
import { pageLines, type PdfTextItem } from "../../../../src/features/document/readers/pdfText";

const at = (str: string, y: number, extra: Partial<PdfTextItem> = {}): PdfTextItem => ({
  str,
  transform: [1, 0, 0, 1, 72, y],
  height: 12,
  ...extra,
});

// An item placed along its baseline: its x and its width, 10-point type.
const placed = (str: string, x: number, width: number, y = 700): PdfTextItem => ({
  str,
  transform: [10, 0, 0, 10, x, y],
  width,
  height: 10,
});

describe("pageLines", () => {
  it.each([
    ["items of one baseline get one space", [at("Le", 700), at("chat", 700)], ["Le chat"]],
    [
      "an item marked hasEOL ends its line",
      [at("fin de", 700, { hasEOL: true }), at("ligne", 684)],
      ["fin de", "ligne"],
    ],
    [
      "white space already present is kept single",
      [at("Le ", 700), at("chat", 700), at(" dort", 700)],
      ["Le chat dort"],
    ],
    [
      "an item on another baseline starts a line without hasEOL",
      [at("Guide 1 / 58", 800, { height: 9 }), at("Chapter 1", 784)],
      ["Guide 1 / 58", "Chapter 1"],
    ],
    [
      "a superscript stays on its line",
      [at("mc", 700), at("2", 704, { height: 8 }), at("is energy", 700)],
      ["mc 2 is energy"],
    ],
    [
      "blank items do not start a line",
      [at("un", 700), { str: " ", transform: [1, 0, 0, 1, 0, 0] }, at("deux", 700)],
      ["un deux"],
    ],
  ])("%s", (_name, items, expected) => {
    expect(pageLines(items).map((line) => line.text)).toEqual(expected);
  });

  it.each([
    ["touching items of two fonts join", [placed("k", 100, 5.6), placed("ill all", 105.6, 30)], "kill all"],
    ["kerning does not part them", [placed("bash", 100, 24), placed("(1)", 124.9, 10)], "bash(1)"],
    ["a word gap parts them", [placed("bash", 100, 24), placed("and", 127, 18)], "bash and"],
    ["white space already there is kept single", [placed("See ", 100, 22), placed("bash", 122, 24)], "See bash"],
    [
      "an accent before its letter, which starts back over it",
      [placed("Pr\u00b4", 100, 11.6), placed("eface", 106.9, 25)],
      "Préface",
    ],
    [
      "an accent after its letter, drawn back over it",
      [placed("conc", 100, 22), placed("\u00b8u", 118.3, 7), placed(" ou", 125.3, 12)],
      "conçu ou",
    ],
    [
      "a raised accent of its own goes to the letter it stands over",
      [
        placed("R", 100, 7.2),
        placed("\u00b4", 107.7, 3.3, 702.5),
        placed("ESUM\u00b4", 107.2, 30),
        placed("E", 134, 6.7),
      ],
      "RÉSUMÉ",
    ],
    ["a dotless i under a diaeresis", [placed("na\u00a8", 100, 13.3), placed("\u0131f", 111.1, 6)], "naïf"],
    [
      "a tilde that only touches the letter before it stays",
      [placed("cd ", 100, 15), placed("~", 115, 6), placed("/bin", 121, 24)],
      "cd ~/bin",
    ],
    [
      "an item written out of order, far back on the line, is a word apart",
      [placed("right", 300, 25), placed("left", 100, 20)],
      "right left",
    ],
    ["decomposed accents come composed", [placed("e\u0301te\u0301", 100, 20)], "été"],
  ])("%s", (_name, items, expected) => {
    const [line] = pageLines(items);
    expect(line.text).toBe(expected);
    expect(line.text).toBe(line.text.normalize("NFC"));
  });

  it("places lines by their baselines, whatever the order of the text", () => {
    const lines = pageLines([
      at("Title", 800, { hasEOL: true }),
      at("first", 784, { hasEOL: true }),
      at("7", 800, { hasEOL: true }),
      at("middle", 768, { hasEOL: true }),
      at("last", 752, { hasEOL: true }),
      at("footer", 40),
    ]);
    expect(lines.map(({ text, top, bottom }) => `${text}:${top}:${bottom}`)).toEqual([
      "Title:0:null",
      "first:1:null",
      "7:0:null",
      "middle:null:null",
      "last:null:1",
      "footer:null:0",
    ]);
  });

  it("places lines by their order when pdf.js gives no positions", () => {
    const lines = pageLines(["a", "b", "c", "d", "e"].map((str) => ({ str, hasEOL: true })));
    expect(lines.map(({ top, bottom }) => [top, bottom])).toEqual([
      [0, null],
      [1, null],
      [null, null],
      [null, 1],
      [null, 0],
    ]);
  });
});

// The pages' lines as the page's reader reads them, through pdf.js's Node build.
async function pdfPages(name: string) {
  const data = new Uint8Array(readFileSync(resolve(__dirname, "../../../fixtures", name)));
  const document = await getDocument({ data, verbosity: 0, fontExtraProperties: true }).promise;
  const pages = [];
  for (let number = 1; number <= document.numPages; number += 1) {
    const page = await document.getPage(number);
    pages.push(await pdfPageLines(page as unknown as PDFPageProxy, OPS));
  }
  await document.destroy();
  return pages;
}

describe("glyphNameText", () => {
  it.each([
    ["fi", "fi"],
    ["ffl", "ffl"],
    ["f_f_i", "ffi"],
    ["fi.alt", "fi"],
    ["uni00660069", "fi"],
    ["u1D400", "\u{1d400}"],
    ["germandbls", "\u00df"],
    ["e", "e"],
    ["uniD800", null],
    ["cwm", null],
    [".notdef", null],
  ])("reads %s as %s", (name, text) => {
    expect(glyphNameText(name)).toBe(text);
  });
});

describe("a PDF's text", () => {
  it.each([
    [
      "accents set as separate glyphs by pdfTeX",
      "accents.pdf",
      "Préface.\nLe projet a démarré en 2004 à bas coût;\nil fut conçu pour être naïf, sûr et même drôle.\n" +
        "À l'École, Ève lit Čapek, Ångström et señor Muñoz.\nPOUR ÔTER L'HÔTEL OÙ ÇA SE PASSE, GARÇON. Ça va.",
    ],
    [
      "ligatures whose font maps them to no text",
      "ligatures.pdf",
      "Le fichier, l'effet, définir, fleur, efficace, raffle.\nSans ligature: fichier.",
    ],
    [
      "words that change font in their middle",
      "fonts.pdf",
      "kill all processes, raw and syncs.\nSee bash(1) and mount(8).",
    ],
  ])("reads %s as words", async (_name, file, expected) => {
    expect(cleanPages(await pdfPages(file))).toBe(expected);
  });

  it("keeps its title and the lines that recur at the tops of a few pages, drops the running headers", async () => {
    // guide.pdf: forty pages, the title on the first set large, headers
    // alternating between the title and the chapter, and below them on a few
    // pages a tip's title, a table's header row (on each of a table's pages)
    // or a section title.
    const tops: Record<number, string> = {
      1: "Guide de Kiv",
      3: "Procédure",
      6: "ASTUCE",
      8: "ASTUCE",
      12: "paquet popcon taille description",
      13: "paquet popcon taille description",
      14: "paquet popcon taille description",
      17: "Procédure",
      23: "ASTUCE",
      30: "paquet popcon taille description",
      35: "Procédure",
    };
    const letters = "abcdefghijklmnopqrstuvwxyz";
    const expected = Array.from({ length: 40 }, (_, i) => {
      const tag = letters[(i + 1) % 26] + letters[Math.floor((i + 1) / 26)];
      const body = `Le texte ${tag} commence ici, continue ${tag} et finit ${tag}.`;
      return i + 1 in tops ? `${tops[i + 1]} ${body}` : body;
    });
    expect(cleanPages(await pdfPages("guide.pdf"))).toBe(expected.join("\n\n"));
  });

  it("loses its running header, page numbers and alternating footers, and nothing else", async () => {
    const text = cleanPages(await pdfPages("manual.pdf"));
    expect(text).toBe(
      [
        "Getting started\n\nDaily use\n\nGetting started.",
        "The installer puts everything in place. Run make-install once; the make-install step needs no network.\n",
        "Daily use:",
        "open a file and press the read button. Reading starts at once.",
        "Yes.",
      ].join("\n"),
    );
    expect(cleanText(text)).toBe(text);
  });

  it("reads a book's pages as paragraphs, header and page numbers gone", async () => {
    expect(cleanPages(await pdfPages("book.pdf"))).toBe(
      "Le matin se levait sur la ville endormie, et les rues étaient encore vides. Un homme marchait d'un pas magnifique vers la gare." +
        "\n\nLe train partit à l'heure. Personne ne remarqua son départ.\n\nFin.",
    );
  });
});
