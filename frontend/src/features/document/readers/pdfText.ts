// How the text items of one PDF page become lines. pdf.js marks the item
// that ends a line with `hasEOL`, but not every change of line: a running
// header and the first line of the body below it can come as one run of
// items. So an item whose baseline differs from its line's by more than half
// its height starts a new line too (a superscript stays on its line).
//
// The items of one line are joined by where they stand: a word set in two
// fonts ("k" in bold, "ill" in roman) comes as two items that touch, and
// pdf.js already writes a space wherever it sees a word gap. So a space goes
// between two items only where the second starts clearly after the end of
// the first and neither carries white space; items without positions are
// separated by a space unless one of them carries it. An item that starts
// over the one before it (pdfTeX draws an accent as a glyph of its own, then
// steps back to draw the letter under it, or the other way round) is joined
// without a space, and a spacing accent mark meeting its letter there is
// combined with it into the accented letter. pdf.js writes a space wherever
// the next glyph starts a little after the end of the last one, so an accent
// drawn a little right of a wide capital's start (pdfTeX centres it over the
// letter) or a cedilla that ends before its capital does brings a space into
// the word ("EXP ÉRIENCES", "Ç a"). Where the page's glyphs are known, such a
// space is dropped when a glyph really ends (or starts) at the letter's edge;
// a word gap there keeps it. Each line's text is in NFC.
//
// Each line keeps its place on the page: its rank at the top edge when its
// baseline is among the page's two highest, at the bottom edge among the
// two lowest, where running headers, footers and page numbers sit whatever
// order the PDF writes them in; and the size of its type.
import type { PageLine } from "../../../lib/clean";

export interface PdfTextItem {
  str?: string;
  hasEOL?: boolean;
  // The item's text matrix: [4] is its x, [5] its baseline's y (upwards).
  transform?: readonly number[];
  // The item's advance along its baseline, and the size of its type.
  width?: number;
  height?: number;
  dir?: string;
  // The loaded name of the item's font in pdf.js.
  fontName?: string;
}

// Where one glyph of the page is drawn: its baseline's y and the start and
// end of its advance along it, for upright left-to-right text.
export interface GlyphSpan {
  y: number;
  start: number;
  end: number;
}

// A gap wider than this share of the type's size is a word gap (pdf.js's
// own word gap starts at a tenth of it; kerning stays well under).
const WORD_GAP = 0.15;
// An accent is drawn over its letter: the two overlap by at least this share
// of the size (half the accent's and the letter's widths), where touching
// items of two fonts overlap by a rounding error.
const ACCENT_OVERLAP = 0.1;
// An item that starts further back than this share of the size before the
// start of the one before it is elsewhere on the line (text written out of
// order), not over it.
const OUT_OF_ORDER = 1;
// Glyphs whose baselines differ by less than this share of the size share
// their baseline (pdfTeX raises the accent over a capital by a quarter em).
const BASELINE = 0.1;

// Each spacing accent mark, as pdfTeX's fonts name them (and their ASCII
// forms), with the combining mark it stands for.
const COMBINING: Record<string, string> = {
  "\u00b4": "\u0301",
  "`": "\u0300",
  "\u02c6": "\u0302",
  "^": "\u0302",
  "\u00a8": "\u0308",
  "\u00b8": "\u0327",
  "\u02dc": "\u0303",
  "~": "\u0303",
  "\u02da": "\u030a",
  "\u02c7": "\u030c",
};
// pdfTeX puts accents over a dotless i or j.
const DOTTED: Record<string, string> = { "\u0131": "i", "\u0237": "j" };
const LETTER = /\p{L}/u;

function accented(letter: string, accent: string): string {
  return ((DOTTED[letter] ?? letter) + COMBINING[accent]).normalize("NFC");
}

interface Piece {
  str: string;
  // Where the item starts and ends along its line, null when unknown.
  start: number | null;
  end: number | null;
  size: number;
  y: number;
}

function pieceOf(item: PdfTextItem): Piece {
  const str = item.str ?? "";
  const t = item.transform;
  const size = item.height ?? 0;
  const y = t?.[5] ?? 0;
  // Positions along the line are known for left-to-right text that is not turned.
  const upright = t !== undefined && t[0] > 0 && t[1] === 0 && t[2] === 0 && item.dir !== "rtl";
  if (!upright || item.width === undefined || size <= 0) return { str, start: null, end: null, size, y };
  return { str, start: t[4], end: t[4] + item.width, size, y };
}

// Whether a glyph on the baseline `y` ends (side "end") or starts (side
// "start") at `x`: within a word gap on the open side, within an accent's
// overlap on the other.
function glyphEdgeAt(glyphs: readonly GlyphSpan[], y: number, x: number, size: number, side: "start" | "end"): boolean {
  const gap = WORD_GAP * size;
  const overlap = ACCENT_OVERLAP * size;
  return glyphs.some((glyph) => {
    if (Math.abs(glyph.y - y) > BASELINE * size) return false;
    if (side === "end") return glyph.start < x && glyph.end >= x - gap && glyph.end <= x + overlap;
    return glyph.end > x && glyph.start >= x - overlap && glyph.start <= x + gap;
  });
}

// How `next` meets `previous`: by how much of the type's size it starts
// over it (negative: how far after its end), or null where nothing tells or
// it stands elsewhere on the line.
function overlapOf(previous: Piece, next: Piece): number | null {
  if (previous.start === null || previous.end === null || next.start === null) return null;
  const size = Math.max(previous.size, next.size);
  if (next.start < previous.start - OUT_OF_ORDER * size) return null;
  return (previous.end - next.start) / size;
}

// A space where nothing tells, where `next` stands elsewhere on the line, or
// where it starts a word gap after the end of `previous`.
function needsSpace(previous: Piece, next: Piece): boolean {
  const overlap = overlapOf(previous, next);
  return overlap === null || -overlap > WORD_GAP;
}

// Moves a spacing accent that meets its letter where `next` starts over
// `previous` into the letter. A lone accent that overlaps both of its
// neighbours goes to the one it overlaps more. A space pdf.js wrote on the
// accent's other side goes where the glyphs show the letter touches its
// neighbour.
function combineAccent(pieces: Piece[], i: number, overlaps: (number | null)[], glyphs: readonly GlyphSpan[]): void {
  const previous = pieces[i - 1];
  const next = pieces[i];
  const before = previous.str.slice(-1);
  const after = next.str.slice(0, 1);
  if (before in COMBINING && LETTER.test(after)) {
    previous.str = previous.str.slice(0, -1);
    next.str = accented(after, before) + next.str.slice(1);
    let k = i - 1;
    while (k > 0 && pieces[k].str === "") k -= 1;
    const preceding = pieces[k];
    if (/\s$/.test(preceding.str) && next.start !== null && glyphEdgeAt(glyphs, next.y, next.start, next.size, "end")) {
      preceding.str = preceding.str.trimEnd();
    }
  } else if (after in COMBINING && LETTER.test(before)) {
    const following = pieces[i + 1];
    const overlapAfter = overlaps[i + 1];
    const ownLetterAfter =
      next.str.length === 1 &&
      following !== undefined &&
      overlapAfter !== null &&
      overlapAfter > overlaps[i]! &&
      LETTER.test(following.str.slice(0, 1));
    if (ownLetterAfter) return;
    previous.str = previous.str.slice(0, -1) + accented(before, after);
    next.str = next.str.slice(1);
    if (
      /^\s/.test(next.str) &&
      previous.end !== null &&
      glyphEdgeAt(glyphs, previous.y, previous.end, previous.size, "start")
    ) {
      next.str = next.str.trimStart();
    }
  }
}

function lineText(pieces: Piece[], glyphs: readonly GlyphSpan[]): string {
  const overlaps = pieces.map((piece, i) => (i === 0 ? null : overlapOf(pieces[i - 1], piece)));
  for (let i = 1; i < pieces.length; i += 1) {
    const overlap = overlaps[i];
    if (overlap !== null && overlap > ACCENT_OVERLAP) combineAccent(pieces, i, overlaps, glyphs);
  }
  let text = "";
  let last: Piece | null = null;
  for (const piece of pieces) {
    if (piece.str === "") continue;
    const white = /\s$/.test(text) || /^\s/.test(piece.str);
    if (last !== null && text !== "" && !white && needsSpace(last, piece)) text += " ";
    text += piece.str;
    last = piece;
  }
  return text.normalize("NFC");
}

interface PlacedLine {
  text: string;
  y: number | null;
  size: number;
}

function placedLines(items: readonly PdfTextItem[], glyphs: readonly GlyphSpan[]): PlacedLine[] {
  const lines: PlacedLine[] = [];
  let pieces: Piece[] = [];
  let y: number | null = null;
  let height = 0;
  const end = () => {
    lines.push({ text: lineText(pieces, glyphs), y, size: height });
    pieces = [];
    y = null;
    height = 0;
  };
  for (const item of items) {
    const str = item.str ?? "";
    const itemY = item.transform?.[5];
    const visible = str.trim() !== "" && itemY !== undefined;
    if (visible && y !== null && Math.abs(itemY - y) > Math.max(1, Math.max(height, item.height ?? 0) / 2)) end();
    if (str !== "") pieces.push(pieceOf(item));
    if (visible && y === null) {
      y = itemY;
      height = item.height ?? 0;
    }
    if (item.hasEOL) end();
  }
  if (pieces.length > 0) end();
  return lines;
}

// The size of a line's type, to the half point: a running line is set the
// same way on every page, a title that repeats it is not.
const sizeOf = (height: number) => Math.round(height * 2) / 2;

export function pageLines(items: readonly PdfTextItem[], glyphs: readonly GlyphSpan[] = []): PageLine[] {
  const lines = placedLines(items, glyphs);
  const filled = lines.filter((line) => line.text.trim() !== "");
  const rank = (place: number) => (place < 2 ? place : null);
  // Without positions (no item carried one), the order of the text tells.
  if (filled.some((line) => line.y === null)) {
    let place = -1;
    return lines.map((line) => {
      if (line.text.trim() === "") return { text: line.text, top: null, bottom: null, size: 0 };
      place += 1;
      return { text: line.text, top: rank(place), bottom: rank(filled.length - 1 - place), size: sizeOf(line.size) };
    });
  }
  const baselines = [...new Set(filled.map((line) => Math.round(line.y!)))].sort((a, b) => b - a);
  return lines.map((line) => {
    const place = line.y === null ? -1 : baselines.indexOf(Math.round(line.y));
    return {
      text: line.text,
      top: place === -1 ? null : rank(place),
      bottom: place === -1 ? null : rank(baselines.length - 1 - place),
      size: sizeOf(line.size),
    };
  });
}
