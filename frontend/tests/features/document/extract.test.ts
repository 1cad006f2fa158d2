import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { extractDocumentText } from "../../../src/features/document/extract";
import { MessageError, renderMessage } from "../../../src/lib/i18n/message";

const fixture = (name: string) => readFileSync(resolve(__dirname, "../../fixtures", name));
const fileOf = (parts: BlobPart[], name: string, type = "") => new File(parts, name, { type });
// The text of a file read whole.
async function textOf(file: File): Promise<string> {
  const { text, warning } = await extractDocumentText(file);
  expect(warning).toBeNull();
  return text;
}
const bytes = (...values: number[]) => Uint8Array.from(values);
// Deterministic bytes of every value but 0 (mulberry32).
function noise(length: number, seed = 5): Uint8Array {
  let state = seed;
  return Uint8Array.from({ length }, () => {
    state = (state + 0x6d2b79f5) | 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return 1 + (((t ^ (t >>> 14)) >>> 0) % 255);
  });
}

// The reason an import gives, in French and in English. (PDFs are refused
// in the browser suite, where pdf.js runs as in the page.)
async function refusal(file: File): Promise<[string, string]> {
  const error = await extractDocumentText(file).then(
    () => null,
    (reason: unknown) => reason,
  );
  expect(error).toBeInstanceOf(MessageError);
  const { userMessage } = error as MessageError;
  return [renderMessage(userMessage, "fr"), renderMessage(userMessage, "en")];
}

describe("extractDocumentText", () => {
  it.each([
    ["UTF-8 with a byte-order mark", [bytes(0xef, 0xbb, 0xbf), "Été à Noël."], "notes.txt", "", "Été à Noël."],
    [
      "Windows-1252 bytes, CR LF lines",
      [fixture("ancien.txt")],
      "ancien.txt",
      "",
      "Été à Noël.\nLigne deux coupée en fin.",
    ],
    ["a lone Windows-1252 byte among UTF-8 text", ["déjà ", bytes(0x80), " vu"], "a.md", "", "déjà € vu"],
    [
      "Windows-1252 quotes and apostrophe",
      [bytes(0x93, 0x4c, 0x92, 0x61, 0x6e, 0x94)],
      "q.csv",
      "",
      "\u201cL\u2019an\u201d",
    ],
    ["upper-case extension", ["Un texte."], "NOTES.TXT", "", "Un texte."],
    ["any text/ type without a known extension", ["Sous-titres."], "film", "text/x-subrip", "Sous-titres."],
    ["a name without full stop names its extension", ["Journal."], "log", "", "Journal."],
  ])("reads %s", async (_name, parts, name, type, expected) => {
    await expect(textOf(fileOf(parts as BlobPart[], name, type))).resolves.toBe(expected);
  });

  it.each([
    [
      "a spreadsheet",
      [fixture("table.xlsx")],
      "table.xlsx",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
      "Format non supporté. Utilisez PDF, DOCX, EPUB, TXT ou Markdown.",
      "Unsupported format. Use PDF, DOCX, EPUB, TXT or Markdown.",
    ],
    [
      "an old Word file",
      ["x"],
      "lettre.doc",
      "application/msword",
      "Format non supporté. Utilisez PDF, DOCX, EPUB, TXT ou Markdown.",
      "Unsupported format. Use PDF, DOCX, EPUB, TXT or Markdown.",
    ],
    [
      "a .txt holding a NUL byte",
      ["Un texte", bytes(0), "suivi d'octets"],
      "notes.txt",
      "",
      "Impossible d'importer ce fichier : ce n'est pas un fichier texte.",
      "Unable to import this file: it is not a text file.",
    ],
    [
      "a .md of random bytes without NUL",
      [noise(4096)],
      "notes.md",
      "",
      "Impossible d'importer ce fichier : ce n'est pas un fichier texte.",
      "Unable to import this file: it is not a text file.",
    ],
    [
      "a .txt that is an image",
      [bytes(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d)],
      "photo.txt",
      "",
      "Impossible d'importer ce fichier : ce n'est pas un fichier texte.",
      "Unable to import this file: it is not a text file.",
    ],
    [
      "a damaged DOCX",
      [fixture("table.xlsx")],
      "lettre.docx",
      "",
      "Impossible d'importer ce fichier : ce n'est pas un fichier DOCX valide (archive ZIP illisible ou incomplète).",
      "Unable to import this file: it is not a valid DOCX file (unreadable or incomplete ZIP archive).",
    ],
    [
      "an EPUB that is not a ZIP",
      ["<html>not a book</html>"],
      "roman.epub",
      "",
      "Impossible d'importer ce fichier : ce n'est pas un fichier EPUB valide (archive ZIP illisible ou incomplète).",
      "Unable to import this file: it is not a valid EPUB file (unreadable or incomplete ZIP archive).",
    ],
  ])("refuses %s in the interface's words", async (_name, parts, name, type, french, english) => {
    await expect(refusal(fileOf(parts as BlobPart[], name, type))).resolves.toEqual([french, english]);
  });

  it("refuses a file over 200 MB before reading it", async () => {
    const file = fileOf(["x"], "énorme.txt");
    Object.defineProperty(file, "size", { value: 200 * 1024 * 1024 + 1 });
    Object.defineProperty(file, "arrayBuffer", { value: () => Promise.reject(new Error("read")) });
    await expect(refusal(file)).resolves.toEqual([
      "Fichier trop volumineux : la limite est de 200 Mo.",
      "File too large: the limit is 200 MB.",
    ]);
  });

  it.each([
    ["UTF-16 with its byte-order mark", [bytes(0xff, 0xfe, 0xc9, 0, 0x74, 0, 0xe9, 0, 0x2e, 0)], "Été."],
    ["a log with colour escapes", ["\u001b[31mERREUR\u001b[0m disque plein.\n"], "[31mERREUR[0m disque plein."],
  ])("reads %s as text", async (_name, parts, expected) => {
    await expect(textOf(fileOf(parts as BlobPart[], "journal.log"))).resolves.toBe(expected);
  });

  it("reads a CR LF novel without losing its recurring lines", async () => {
    await expect(textOf(fileOf([fixture("novel.txt")], "novel.txt"))).resolves.toBe(
      [
        "CHAPTER I",
        "The wind had been blowing since dawn, and the old house creaked at every gust. Marguerite stood by the window, one hand in her coat-pocket, and watched the road.",
        "\u201cWill he come?\u201d asked her brother.",
        "Yes.",
        "\u201cAre you sure?\u201d",
        "Yes.",
        "The clock struck nine, then ten. At last she sang:",
        "The wind is high, the night is long.\nSing low, sing low!\nThe road is wide, the road is long.\nSing low, sing low!\nWe walk alone, we walk along.\nSing low, sing low!",
        "Yes.\nYes.\nYes.",
        "II",
        "He came at midnight, his coat-pocket full of letters. \u201cSont-ils partis?\u201d he asked in French.",
      ].join("\n\n"),
    );
  });

  it.each([
    ["readme.md", ""],
    ["README.markdown", ""],
    ["notes", "text/markdown"],
  ])("reads Markdown (%s %s) as its text, without markup or code blocks", async (name, type) => {
    await expect(textOf(fileOf([fixture("readme.md")], name, type))).resolves.toBe(
      [
        "Kiv.",
        "Kiv reads your documents aloud, on your own machine. See the user guide & the notes.",
        "A screenshot of the reading panel",
        "Install.",
        "Download the archive.",
        "Run make build.",
        "On Linux, install ffmpeg first.",
        "Command, What it does.",
        "make build, Builds everything.",
        "make test, Runs the tests.",
        "Note: nothing leaves your machine.\nNot even a word.",
        "Made with care \u2014 2026",
        "Licence: MIT",
      ].join("\n\n"),
    );
  });

  it("reads a DOCX's paragraphs, runs joined", async () => {
    await expect(textOf(fileOf([fixture("lettre.docx")], "lettre.docx"))).resolves.toBe(
      "Chapitre premier\n\nIl était une fois une lettre écrite à la main.\n\nElle disait: reviens vite!",
    );
  });

  it("reads an EPUB in spine order, each file once, blocks apart, styles and the non-linear contents skipped", async () => {
    await expect(textOf(fileOf([fixture("roman.epub")], "roman.epub"))).resolves.toBe(
      "Introduction\n\nAu commencement.\n\nChapitre neuf\n\nNeuf lignes\n\net la suite\n\nChapitre dix\n\nUn\n\nDeux\n\nDernier mot",
    );
  });

  it("reads an EPUB whose spine is all non-linear in spine order", async () => {
    const { default: JSZip } = await import("jszip");
    const zip = await JSZip.loadAsync(fixture("roman.epub"));
    const opf = await zip.file("OEBPS/content.opf")!.async("string");
    zip.file("OEBPS/content.opf", opf.replace(/<itemref idref="(\w+)"\/>/g, '<itemref idref="$1" linear="no"/>'));
    const data = await zip.generateAsync({ type: "uint8array" });
    await expect(textOf(fileOf([data as BlobPart], "roman.epub"))).resolves.toMatch(/^Sommaire\n\nIntroduction\n\n/);
  });

  it.each([
    [
      "its navigation document",
      (opf: string) => opf,
      "Introduction (Text/intro page.xhtml), Chapitre neuf (Text/ch9.xhtml)",
    ],
    [
      "its NCX without a navigation document",
      (opf: string) => opf.replace(' properties="nav"', ""),
      "Avant-propos (Text/intro page.xhtml), Neuvième chapitre (Text/ch9.xhtml)",
    ],
    [
      "their addresses without a table of contents",
      (opf: string) => opf.replace(' properties="nav"', "").replace(' toc="ncx"', ""),
      "Text/intro page.xhtml, Text/ch9.xhtml",
    ],
  ])(
    "reads the rest of an EPUB whose archive lacks spine files, named by %s, in both languages",
    async (_name, edit, parts) => {
      const { default: JSZip } = await import("jszip");
      const zip = await JSZip.loadAsync(fixture("roman.epub"));
      zip.remove("OEBPS/Text/ch9.xhtml");
      zip.remove("OEBPS/Text/intro page.xhtml");
      zip.file("OEBPS/content.opf", edit(await zip.file("OEBPS/content.opf")!.async("string")));
      const data = await zip.generateAsync({ type: "uint8array" });
      const { text, warning } = await extractDocumentText(fileOf([data as BlobPart], "roman.epub"));
      expect(text).toBe("Chapitre dix\n\nUn\n\nDeux\n\nDernier mot");
      expect([renderMessage(warning!, "fr"), renderMessage(warning!, "en")]).toEqual([
        `Livre incomplet : il manque ${parts} dans l'archive EPUB. Le reste du livre a été importé.`,
        `Incomplete book: the EPUB archive lacks ${parts}. The rest of the book was imported.`,
      ]);
    },
  );

  it("reads an EPUB without a readable spine in numeric name order", async () => {
    const { default: JSZip } = await import("jszip");
    const zip = await JSZip.loadAsync(fixture("roman.epub"));
    zip.file("OEBPS/content.opf", "<package><spine>");
    const data = await zip.generateAsync({ type: "uint8array" });
    await expect(textOf(fileOf([data as BlobPart], "roman.epub"))).resolves.toBe(
      "Sommaire\n\nChapitre neuf\n\nNeuf lignes\n\net la suite\n\nChapitre dix\n\nUn\n\nDeux\n\nDernier mot\n\nIntroduction\n\nAu commencement.",
    );
  });
});
