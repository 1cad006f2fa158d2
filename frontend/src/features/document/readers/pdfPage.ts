// One PDF page's lines, from pdf.js's text items, mended where those items
// lose letters or gain spaces that the page's glyphs show are not there.
//
// A font whose ToUnicode map gives a glyph no text (`<1B> <>`, as some TeX
// fonts do for the fi/ff/fl ligatures) leaves pdf.js nothing to write but
// the glyph's character code, which would be dropped as a control
// character: "fichier" read "chier". Reference extractors then fall back on
// the glyph's name in the font's encoding (its /Differences, else the base
// or standard encoding), and so does this reader: `fi` is read "fi".
//
// pdf.js sends a font's encoding to this thread only with the operator list
// (and only with `fontExtraProperties`), and the text items carry no glyph
// positions; so a page whose items hold such a character code or a spacing
// accent mark has its operator list read too, for its fonts and for where
// its glyphs stand (see pdfText). Other pages cost nothing more.
import type { OPS as PdfOps, PDFPageProxy } from "pdfjs-dist";
import type { PageLine } from "../../../lib/clean";
import { pageLines, type GlyphSpan, type PdfTextItem } from "./pdfText";

type Ops = typeof PdfOps;
type Matrix = readonly number[];

// The character codes pdf.js passes through when a font maps a glyph to no
// text (C0 and C1 controls other than the white space it reads as spaces).
// eslint-disable-next-line no-control-regex -- matching control characters is the point
const UNMAPPED = /[\u0000-\u0008\u000e-\u001f\u007f-\u009f]/;
const UNMAPPED_ALL = new RegExp(UNMAPPED.source, "g");
// Spacing accent marks, as pdfTeX draws accents apart from their letters.
const SPACING_ACCENT = /[\u00b4`\u02c6^\u00a8\u00b8\u02dc~\u02da\u02c7]/;

// Glyph names whose text is not the name itself, among those fonts put in
// the control-code slots (the TeX text encodings put ligatures, accents,
// quotes and a few letters there). Ligatures read as their letters.
const GLYPH_TEXT: Record<string, string> = {
  ff: "ff",
  fi: "fi",
  fl: "fl",
  ffi: "ffi",
  ffl: "ffl",
  dotlessi: "\u0131",
  dotlessj: "\u0237",
  germandbls: "\u00df",
  ae: "\u00e6",
  AE: "\u00c6",
  oe: "\u0153",
  OE: "\u0152",
  oslash: "\u00f8",
  Oslash: "\u00d8",
  lslash: "\u0142",
  Lslash: "\u0141",
  quoteleft: "\u2018",
  quoteright: "\u2019",
  quotesinglbase: "\u201a",
  quotedblleft: "\u201c",
  quotedblright: "\u201d",
  quotedblbase: "\u201e",
  guilsinglleft: "\u2039",
  guilsinglright: "\u203a",
  guillemotleft: "\u00ab",
  guillemotright: "\u00bb",
  endash: "\u2013",
  emdash: "\u2014",
  hyphen: "-",
  grave: "`",
  acute: "\u00b4",
  circumflex: "\u02c6",
  tilde: "\u02dc",
  dieresis: "\u00a8",
  ring: "\u02da",
  caron: "\u02c7",
  cedilla: "\u00b8",
};

// The text of a glyph name, the way the Adobe glyph list reads names: a
// suffix after a full stop is a variant; parts joined by underscores are
// read one by one (f_i); uniXXXX and uXXXX[XX] name code points; a single
// letter is itself. Null for a name that says nothing.
export function glyphNameText(name: string): string | null {
  const base = name.split(".")[0];
  if (base === "") return null;
  const parts = base.split("_").map((part) => {
    if (part in GLYPH_TEXT) return GLYPH_TEXT[part];
    if (/^[A-Za-z]$/.test(part)) return part;
    const uni = /^uni((?:[0-9A-F]{4})+)$/.exec(part);
    const single = /^u([0-9A-F]{4,6})$/.exec(part);
    const codes = uni
      ? uni[1].match(/.{4}/g)!.map((hex) => parseInt(hex, 16))
      : single
        ? [parseInt(single[1], 16)]
        : [];
    if (codes.length === 0 || codes.some((code) => code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))) return null;
    return String.fromCodePoint(...codes);
  });
  return parts.some((part) => part === null) ? null : parts.join("");
}

// What pdf.js gives this thread about a font with `fontExtraProperties`.
export interface FontData {
  composite?: boolean;
  differences?: readonly string[];
  defaultEncoding?: readonly string[];
  fontMatrix?: Matrix;
  vertical?: boolean;
}

// The item's text with each character code its font maps to no text
// replaced by the text of the glyph's name, where the font is a simple one
// whose encoding names it.
export function restoreUnmapped(str: string, font: FontData | undefined): string {
  if (font === undefined || font.composite === true) return str;
  return str.replace(UNMAPPED_ALL, (character) => {
    const code = character.charCodeAt(0);
    const name = font.differences?.[code] || font.defaultEncoding?.[code];
    return (name && glyphNameText(name)) || character;
  });
}

const IDENTITY: Matrix = [1, 0, 0, 1, 0, 0];

// m1 · m2, as pdf.js composes transforms (m2 applies first).
function multiply(m1: Matrix, m2: Matrix): Matrix {
  return [
    m1[0] * m2[0] + m1[2] * m2[1],
    m1[1] * m2[0] + m1[3] * m2[1],
    m1[0] * m2[2] + m1[2] * m2[3],
    m1[1] * m2[2] + m1[3] * m2[3],
    m1[0] * m2[4] + m1[2] * m2[5] + m1[4],
    m1[1] * m2[4] + m1[3] * m2[5] + m1[5],
  ];
}

interface TextState {
  ctm: Matrix;
  fontName: string;
  fontSize: number;
  charSpacing: number;
  wordSpacing: number;
  hScale: number;
  leading: number;
  rise: number;
}

interface Glyph {
  width?: number;
  isSpace?: boolean;
  unicode?: string;
}

// Where each visible glyph of an operator list is drawn, following the text
// state as pdf.js's canvas does. Only upright, unturned text is placed;
// vertical fonts and turned or mirrored text are left out.
export function glyphSpans(
  list: { fnArray: number[]; argsArray: unknown[] },
  ops: Ops,
  fontOf: (name: string) => FontData | undefined,
): GlyphSpan[] {
  const spans: GlyphSpan[] = [];
  let state: TextState = {
    ctm: IDENTITY,
    fontName: "",
    fontSize: 0,
    charSpacing: 0,
    wordSpacing: 0,
    hScale: 1,
    leading: 0,
    rise: 0,
  };
  const stack: TextState[] = [];
  let textMatrix: Matrix = IDENTITY;
  let x = 0;
  let lineX = 0;
  let y = 0;
  let lineY = 0;
  const moveText = (dx: number, dy: number) => {
    x = lineX += dx;
    y = lineY += dy;
  };
  list.fnArray.forEach((fn, index) => {
    const args = (list.argsArray[index] ?? []) as unknown[];
    switch (fn) {
      case ops.save:
        stack.push({ ...state });
        break;
      case ops.restore:
        state = stack.pop() ?? state;
        break;
      case ops.paintFormXObjectBegin:
        stack.push({ ...state });
        if (Array.isArray(args[0])) state.ctm = multiply(state.ctm, args[0] as Matrix);
        break;
      case ops.paintFormXObjectEnd:
        state = stack.pop() ?? state;
        break;
      case ops.transform:
        state.ctm = multiply(state.ctm, args as number[]);
        break;
      case ops.beginText:
        textMatrix = IDENTITY;
        x = lineX = y = lineY = 0;
        break;
      case ops.setFont:
        state.fontName = args[0] as string;
        state.fontSize = Math.abs(args[1] as number);
        break;
      case ops.setCharSpacing:
        state.charSpacing = args[0] as number;
        break;
      case ops.setWordSpacing:
        state.wordSpacing = args[0] as number;
        break;
      case ops.setHScale:
        state.hScale = (args[0] as number) / 100;
        break;
      case ops.setLeading:
        state.leading = -(args[0] as number);
        break;
      case ops.setTextRise:
        state.rise = args[0] as number;
        break;
      case ops.moveText:
        moveText(args[0] as number, args[1] as number);
        break;
      case ops.setLeadingMoveText:
        state.leading = args[1] as number;
        moveText(args[0] as number, args[1] as number);
        break;
      case ops.nextLine:
        moveText(0, state.leading);
        break;
      case ops.setTextMatrix:
        textMatrix = args as number[];
        x = lineX = y = lineY = 0;
        break;
      case ops.showText: {
        const font = fontOf(state.fontName);
        const advanceScale = state.fontSize * (font?.fontMatrix?.[0] ?? 0.001);
        const matrix = multiply(state.ctm, textMatrix);
        const upright = !font?.vertical && matrix[0] > 0 && matrix[1] === 0 && matrix[2] === 0 && matrix[3] > 0;
        let advance = 0;
        for (const glyph of args[0] as (Glyph | number)[]) {
          if (typeof glyph === "number") {
            advance -= (glyph * state.fontSize) / 1000;
            continue;
          }
          const width = (glyph.width ?? 0) * advanceScale;
          // A space glyph is a word gap, not a letter the next one touches.
          if (upright && !/^\s*$/.test(glyph.unicode ?? "")) {
            const start = x + advance * state.hScale;
            spans.push({
              y: matrix[3] * (y + state.rise) + matrix[5],
              start: matrix[0] * start + matrix[4],
              end: matrix[0] * (start + width * state.hScale) + matrix[4],
            });
          }
          advance += width + state.charSpacing + (glyph.isSpace ? state.wordSpacing : 0);
        }
        x += advance * state.hScale;
        break;
      }
      default:
        break;
    }
  });
  return spans;
}

// The page's text items, read from pdf.js's stream with a reader: WebKit
// cannot iterate a ReadableStream with for-await, which getTextContent does.
async function pageItems(page: PDFPageProxy): Promise<PdfTextItem[]> {
  const reader = page.streamTextContent().getReader();
  const items: PdfTextItem[] = [];
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return items;
    for (const item of (value as { items: PdfTextItem[] }).items) items.push(item);
  }
}

// The lines of one page of a document opened with `fontExtraProperties`.
// `ops` is pdf.js's table of operators (from the build the caller loaded).
export async function pdfPageLines(page: PDFPageProxy, ops: Ops): Promise<PageLine[]> {
  const items = await pageItems(page);
  const unmapped = items.some((item) => UNMAPPED.test(item.str ?? ""));
  const accents = items.some((item) => SPACING_ACCENT.test(item.str ?? ""));
  if (!unmapped && !accents) return pageLines(items);
  let list: Awaited<ReturnType<PDFPageProxy["getOperatorList"]>>;
  try {
    list = await page.getOperatorList();
  } catch {
    // A page pdf.js cannot draw may still have read its text: kept as read.
    return pageLines(items);
  }
  // The fonts the list uses reach this thread once pdf.js has bound them.
  const names = new Set<string>();
  list.fnArray.forEach((fn, index) => {
    if (fn === ops.setFont) names.add((list.argsArray[index] as [string])[0]);
  });
  const fonts = new Map<string, FontData>();
  for (const name of names) {
    const font = await new Promise<unknown>((resolve) => page.commonObjs.get(name, resolve));
    // A font pdf.js could not load comes as its error's text.
    if (typeof font === "object" && font !== null) fonts.set(name, font as FontData);
  }
  const mended = unmapped
    ? items.map((item) =>
        item.fontName !== undefined && UNMAPPED.test(item.str ?? "")
          ? { ...item, str: restoreUnmapped(item.str!, fonts.get(item.fontName)) }
          : item,
      )
    : items;
  return pageLines(mended, accents ? glyphSpans(list, ops, (name) => fonts.get(name)) : []);
}
