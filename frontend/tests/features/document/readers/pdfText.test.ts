// @vitest-environment node
// PDF pages as the reader sees them: the items pdf.js gives for a page become
// lines with their places, which the cleaner reads. The fixtures go through
// pdf.js's own Node build here; the browser suite runs the page's reader.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { getDocument } from "pdfjs-dist/legacy/build/pdf.mjs";
import { describe, expect, it } from "vitest";
import { cleanPages, cleanText } from "../../../../src/lib/clean";
import { pageLines, type PdfTextItem } from "../../../../src/features/document/readers/pdfText";

const at = (str: string, y: number, extra: Partial<PdfTextItem> = {}): PdfTextItem => ({
  str,
  transform: [1, 0, 0, 1, 72, y],
  height: 12,
  ...extra,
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

  it("places lines by their baselines, whatever the order of the text", () => {
    const lines = pageLines([
      at("Title", 800, { hasEOL: true }),
      at("first", 784, { hasEOL: true }),
      at("7", 800, { hasEOL: true }),
      at("middle", 768, { hasEOL: true }),
      at("last", 752, { hasEOL: true }),
      at("footer", 40),
    ]);
    expect(lines.map(({ text, edge }) => `${text}:${edge}`)).toEqual([
      "Title:true",
      "first:true",
      "7:true",
      "middle:false",
      "last:true",
      "footer:true",
    ]);
  });

  it("places lines by their order when pdf.js gives no positions", () => {
    const lines = pageLines(["a", "b", "c", "d", "e"].map((str) => ({ str, hasEOL: true })));
    expect(lines.map((line) => line.edge)).toEqual([true, true, false, true, true]);
  });
});

async function pdfPages(name: string) {
  const data = new Uint8Array(readFileSync(resolve(__dirname, "../../../fixtures", name)));
  const document = await getDocument({ data, verbosity: 0 }).promise;
  const pages = [];
  for (let number = 1; number <= document.numPages; number += 1) {
    const content = await (await document.getPage(number)).getTextContent();
    pages.push(pageLines(content.items as PdfTextItem[]));
  }
  await document.destroy();
  return pages;
}

describe("a PDF's text", () => {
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
