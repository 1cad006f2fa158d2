// Prepares extracted or pasted text for speech: line ends unified, control
// characters, page furniture (running headers and footers, page numbers) and
// table-of-contents leaders dropped, soft line wraps and hyphenated line ends
// joined, spacing around punctuation tidied.
//
// Cleaning is idempotent: cleaning a cleaned text gives it back unchanged, so
// what is read is exactly what the user reviewed. Every step is one linear
// pass over the text or its lines, so a whole book cleans in time
// proportional to its length.

// One line of a page, with its place on the page: `top` and `bottom` give
// its rank among the page's two first or two last lines (0 for the
// outermost, 1 for the next; null elsewhere), where running headers, footers
// and page numbers sit; `size` is the size of its type, 0 when unknown.
export interface PageLine {
  text: string;
  top: number | null;
  bottom: number | null;
  size: number;
}

// A page number standing alone on its line: "12", "Page 3", "page12",
// "12/300", "PAGE 3 / 10" (not "p. 12" nor "12 of 300").
const PAGE_NUMBER = /^(?:page\s*)?[0-9]+\s*(?:\/\s*[0-9]+)?$/i;
// A roman numeral, lower or upper case ("ii", "XIV"); the lookahead refuses the empty string.
const ROMAN = "(?=[mdclxvi])m{0,4}(?:cm|cd|d?c{0,3})(?:xc|xl|l?x{0,3})(?:ix|iv|v?i{0,3})";
const ROMAN_NUMERAL = new RegExp(`^${ROMAN}$`, "i");
// A roman page number alone on its line ("ii", "Page iv"): lower-case, as
// front matter is numbered, and only at a page's edge. A line "IV" is a
// chapter number, at the top of its page or elsewhere.
const ROMAN_PAGE_NUMBER = new RegExp(`^(?:[Pp]age\\s*)?${ROMAN}$`);
const ROMAN_VALUES: Record<string, number> = { i: 1, v: 5, x: 10, l: 50, c: 100, d: 500, m: 1000 };

function romanValue(numeral: string): number {
  let value = 0;
  for (let i = 0; i < numeral.length; i += 1) {
    const digit = ROMAN_VALUES[numeral[i]];
    const next = i + 1 < numeral.length ? ROMAN_VALUES[numeral[i + 1]] : 0;
    value += digit < next ? -digit : digit;
  }
  return value;
}

// A line at a page's edge as it is compared across pages. A running line
// matches itself on another page when its words are the same and either the
// whole line is the same, or one of its numbers moves with the page
// ("User Guide 12 / 58" on page 14, "User Guide 13 / 58" on page 15). A
// chapter title "Chapter 3" at the top of page 40 and "Chapter 4" at the
// top of page 52 share their words but no such number: they stay.
interface EdgeLine {
  // The whole line, lower-cased, spaces collapsed.
  whole: string;
  // For each number of the line (digits, or a roman numeral standing as a
  // word): the line's words with the number's distance from the page's index.
  moving: string[];
  offsets: number[];
  // Whether the number opens or ends the line, where page numbers stand.
  outer: boolean[];
}

const DIGIT = /[0-9]/;

function edgeLineOf(line: string, page: number): EdgeLine | null {
  const tokens = line.toLowerCase().split(/\s+/);
  const words: string[] = [];
  const offsets: number[] = [];
  const outer: boolean[] = [];
  tokens.forEach((token, i) => {
    const atEdge = i === 0 || i === tokens.length - 1;
    if ("mdclxvi".includes(token[0]) && ROMAN_NUMERAL.test(token)) {
      offsets.push(romanValue(token) - page);
      outer.push(atEdge);
      return;
    }
    let rest = token;
    if (DIGIT.test(token)) {
      rest = token.replace(/[0-9]+/g, (digits: string, at: number) => {
        offsets.push(Number(digits) - page);
        outer.push(atEdge && digits.length === token.length && at === 0);
        return "";
      });
    }
    if (rest !== "") words.push(rest);
  });
  if (words.length === 0) return null;
  const key = words.join(" ");
  return { whole: `=${tokens.join(" ")}`, moving: offsets.map((offset) => `${key}\n${offset}`), offsets, outer };
}

// The lines of a paged text, pages run together: each line's text (trimmed),
// where it stands at its page's edges (the bits below), the size of its
// type, and where each page starts.
interface PagedLines {
  texts: string[];
  edges: Uint8Array;
  sizes: ArrayLike<number>;
  starts: number[];
}

// A line's places: the outermost line at the top, the one under it, and
// likewise at the bottom.
const TOP_OUTER = 1;
const TOP_INNER = 2;
const BOTTOM_OUTER = 4;
const BOTTOM_INNER = 8;
// Each edge: the bits of its two places and the bit of its outermost.
const EDGES = [
  { side: 0, places: TOP_OUTER | TOP_INNER, outer: TOP_OUTER },
  { side: 1, places: BOTTOM_OUTER | BOTTOM_INNER, outer: BOTTOM_OUTER },
];

function edgeBits(top: number | null, bottom: number | null): number {
  const at = (rank: number | null, outer: number, inner: number) => (rank === null ? 0 : rank === 0 ? outer : inner);
  return at(top, TOP_OUTER, TOP_INNER) | at(bottom, BOTTOM_OUTER, BOTTOM_INNER);
}

// A line under a running line at the same edge is held to a longer run: a
// second running line (a chapter's title under the book's) runs over a whole
// chapter, where a table's header row, repeated under the running header on
// each page of the table, recurs on a few pages only.
const RUN_UNDER_RUNNING_LINE = 5;

// Occurrences of a running line more than this many pages with text apart
// are in different runs: a header printed on every other page (left and
// right pages) still forms one run.
const RUN_GAP = 2;

// The pages (counted among the pages with text) on which each signature is
// found, in order, each page once.
class Occurrences {
  private readonly pages = new Map<string | number, number[]>();
  // For each signature, the length of the run that each of its pages is in,
  // worked out on the first question about it.
  private readonly runs = new Map<string | number, Int32Array>();

  add(signature: string | number, page: number): void {
    const pages = this.pages.get(signature);
    if (pages === undefined) this.pages.set(signature, [page]);
    else if (pages[pages.length - 1] !== page) pages.push(page);
  }

  count(signature: string | number): number {
    return this.pages.get(signature)?.length ?? 0;
  }

  // Whether `page` is in a run of at least `length` of the signature's
  // pages, each within RUN_GAP pages of the one before.
  inRun(signature: string | number, page: number, length: number): boolean {
    const pages = this.pages.get(signature);
    if (pages === undefined || pages.length < length) return false;
    let runs = this.runs.get(signature);
    if (runs === undefined) {
      runs = new Int32Array(pages.length);
      for (let first = 0, end = 1; first < pages.length; first = end, end += 1) {
        while (end < pages.length && pages[end] - pages[end - 1] <= RUN_GAP) end += 1;
        runs.fill(end - first, first, end);
      }
      this.runs.set(signature, runs);
    }
    // The page's place among the signature's pages, which are in order.
    let low = 0;
    let high = pages.length - 1;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (pages[middle] < page) low = middle + 1;
      else high = middle;
    }
    return pages[low] === page && runs[low] >= length;
  }
}

// The lines of paged text without its furniture, pages run together.
//
// A line among the two first or two last of its page is a running line
// when, at the same edge and in the same size of type, it recurs on most
// pages of a run of pages: a run holds at least three of its pages (a third
// of the pages, at least two, in a short document), each within RUN_GAP
// pages with text of the next; under a running line at the same edge, a
// run of RUN_UNDER_RUNNING_LINE pages. A line that recurs at page tops on a
// handful of pages (a boxed "Note", a table's header row continued on a new
// page, a section title) is the document's own; so is its title on the
// first page, set larger than the running header that repeats it. A line
// that carries the page number where the document's page numbers stand goes
// when it recurs on two pages (the header of a short chapter). A standalone
// page number goes wherever it stands.
function dropPageFurniture({ texts, edges, sizes, starts }: PagedLines): string[] {
  const threshold = Math.max(2, Math.min(3, Math.ceil(starts.length / 3)));
  const pageEnd = (page: number) => (page + 1 < starts.length ? starts[page + 1] : texts.length);
  // Each page's rank among the pages that have text: an empty page (a
  // figure, a blank verso) carries no running line and breaks no run.
  const ranks: number[] = [];
  let rank = -1;
  starts.forEach((start, page) => {
    const end = pageEnd(page);
    let i = start;
    while (i < end && texts[i] === "") i += 1;
    if (i < end) rank += 1;
    ranks.push(Math.max(rank, 0));
  });
  // The pages of each line's signatures (its whole text, and each of its
  // numbers' distance from the page's index), apart for each place: an edge
  // and a size of type. The offsets of the numbers that open or end a line
  // at any edge tell where the document's page numbers stand.
  const places = new Map<number, Occurrences>();
  const placeOf = (side: number, i: number) => side + 2 * Math.round(sizes[i] * 2);
  const pageNumbers = new Occurrences();
  const edgeLines = new Map<number, EdgeLine>();
  starts.forEach((start, page) => {
    const end = pageEnd(page);
    for (let i = start; i < end; i += 1) {
      if (edges[i] === 0) continue;
      const line = edgeLineOf(texts[i], page);
      if (line === null) continue;
      edgeLines.set(i, line);
      for (const { side, places: bits } of EDGES) {
        if ((edges[i] & bits) === 0) continue;
        const place = placeOf(side, i);
        let occurrences = places.get(place);
        if (occurrences === undefined) places.set(place, (occurrences = new Occurrences()));
        occurrences.add(line.whole, ranks[page]);
        for (const signature of line.moving) occurrences.add(signature, ranks[page]);
      }
      line.offsets.forEach((offset, k) => {
        if (line.outer[k]) pageNumbers.add(offset, ranks[page]);
      });
    }
  });
  // Whether the line at i is a running line; `under` tells, for each edge,
  // whether a running line stands outside it there.
  const isFurniture = (i: number, page: number, line: EdgeLine, under: readonly boolean[]) => {
    for (const { side, places: bits, outer } of EDGES) {
      if ((edges[i] & bits) === 0) continue;
      const occurrences = places.get(placeOf(side, i))!;
      const run = (edges[i] & outer) === 0 && under[side] ? Math.max(threshold, RUN_UNDER_RUNNING_LINE) : threshold;
      if (occurrences.inRun(line.whole, ranks[page], run)) return true;
      for (let k = 0; k < line.moving.length; k += 1) {
        if (occurrences.inRun(line.moving[k], ranks[page], run)) return true;
        const carriesPageNumber = line.outer[k] && pageNumbers.count(line.offsets[k]) >= threshold;
        if (carriesPageNumber && occurrences.count(line.moving[k]) >= 2) return true;
      }
    }
    return false;
  };
  const kept: string[] = [];
  let last = "";
  const furniture = new Uint8Array(texts.length);
  const under = [false, false];
  starts.forEach((start, page) => {
    const end = pageEnd(page);
    // The outermost lines first, then the lines under them.
    under[0] = under[1] = false;
    for (let pass = 0; pass < 2; pass += 1) {
      for (let i = start; i < end; i += 1) {
        if (edges[i] === 0 || ((edges[i] & (TOP_OUTER | BOTTOM_OUTER)) === 0) !== (pass === 1)) continue;
        const line = edgeLines.get(i);
        const pageNumber = PAGE_NUMBER.test(texts[i]) || ROMAN_PAGE_NUMBER.test(texts[i]);
        if (pageNumber || (line !== undefined && isFurniture(i, page, line, under))) furniture[i] = 1;
      }
      for (let i = start; i < end; i += 1) {
        if (furniture[i] === 0) continue;
        if ((edges[i] & TOP_OUTER) !== 0) under[0] = true;
        if ((edges[i] & BOTTOM_OUTER) !== 0) under[1] = true;
      }
    }
    const lines: string[] = [];
    for (let i = start; i < end; i += 1) {
      if (furniture[i] === 0 && !PAGE_NUMBER.test(texts[i])) lines.push(texts[i]);
    }
    // A page break is a paragraph break, unless the text runs on over it (a
    // sentence or a word cut at the page's end).
    const next = lines.find((line) => line !== "") ?? "";
    if (
      last !== "" &&
      next !== "" &&
      (SENTENCE_END_BEFORE_BREAK.includes(last[last.length - 1]) || !isLetter(next.charCodeAt(0)))
    ) {
      kept.push("");
    }
    for (const line of lines) {
      kept.push(line);
      if (line !== "") last = line;
    }
  });
  return kept;
}

// Marks the two first non-blank lines of the page that spans texts[start,
// end) at its top, the two last at its bottom, outermost first.
function markEdges(texts: readonly string[], edges: Uint8Array, start: number, end: number): void {
  for (let i = start, marked = 0; i < end && marked < 2; i += 1) {
    if (texts[i] !== "") {
      edges[i] |= marked === 0 ? TOP_OUTER : TOP_INNER;
      marked += 1;
    }
  }
  for (let i = end - 1, marked = 0; i >= start && marked < 2; i -= 1) {
    if (texts[i] !== "") {
      edges[i] |= marked === 0 ? BOTTOM_OUTER : BOTTOM_INNER;
      marked += 1;
    }
  }
}

// The lines of a text whose pages are separated by form feeds; a line's place
// counts its page's non-blank lines only.
function formFeedLines(text: string): PagedLines {
  const texts: string[] = [];
  const starts: number[] = [];
  for (const page of text.split("\f")) {
    starts.push(texts.length);
    for (const line of page.split("\n")) texts.push(line.trim());
  }
  const edges = new Uint8Array(texts.length);
  starts.forEach((start, page) =>
    markEdges(texts, edges, start, page + 1 < starts.length ? starts[page + 1] : texts.length),
  );
  return { texts, edges, sizes: new Float64Array(texts.length), starts };
}

// A letter that may continue a wrapped or hyphenated line (A-Z, a-z, À-Ö,
// Ø-Þ, à-ö, ø-ÿ).
function isLetter(code: number): boolean {
  return (
    (code >= 0x41 && code <= 0x5a) ||
    (code >= 0x61 && code <= 0x7a) ||
    (code >= 0xc0 && code <= 0xff && code !== 0xd7 && code !== 0xdf && code !== 0xf7)
  );
}

function isCapital(code: number): boolean {
  return (code >= 0x41 && code <= 0x5a) || (code >= 0xc0 && code <= 0xde && code !== 0xd7);
}

const MARKS = ",.;:!?";

// White space before , . ; : ! ? goes (inside lines, normalise has done it),
// line ends and blank lines included: a line that starts with one of them
// joins the text before it.
function attachMarks(lines: readonly string[]): string[] {
  const out: string[] = [];
  let lastFilled = -1;
  for (const line of lines) {
    if (line !== "" && lastFilled >= 0 && MARKS.includes(line[0])) {
      out.length = lastFilled + 1;
      out[lastFilled] += line;
      continue;
    }
    out.push(line);
    if (line !== "") lastFilled = out.length - 1;
  }
  return out;
}

const LEADERS = ".\u2026\u00b7\u2024\u2025";

// Where a table-of-contents leader ends a line ("Chapter 1 ........ 7",
// "Preface . . . . . ix"): four or more leader characters, then a page number
// (arabic or lower-case roman) at the line's end. Answers the length of the
// text before the leader, or -1. A backward scan, so a long run of dots costs
// one pass.
function leaderStart(line: string): number {
  let i = line.length - 1;
  while (i >= 0 && ((line.charCodeAt(i) >= 0x30 && line.charCodeAt(i) <= 0x39) || "ivxlcdm".includes(line[i]))) i -= 1;
  const numberStart = i + 1;
  if (numberStart === line.length) return -1;
  const number = line.slice(numberStart);
  if (!/^[0-9]+$/.test(number) && !ROMAN_NUMERAL.test(number)) return -1;
  let leaders = 0;
  while (i >= 0 && (line[i] === " " || LEADERS.includes(line[i]))) {
    if (line[i] !== " ") leaders += 1;
    i -= 1;
  }
  return leaders >= 4 ? i + 1 : -1;
}

// Leaders and their page numbers go; the entry before them stays, as a
// paragraph of its own so that the next entry is not run into it.
function dropLeaders(lines: readonly string[]): string[] {
  const out: string[] = [];
  for (const line of lines) {
    const start = leaderStart(line);
    if (start === -1) {
      out.push(line);
      continue;
    }
    const entry = line.slice(0, start).trimEnd();
    if (entry !== "" && !PAGE_NUMBER.test(entry)) out.push(entry);
    out.push("");
  }
  return out;
}

// Words written with a hyphen after which a line-end hyphen is kept: French
// clitics ("sont-" + "ils", "a-" + "t-il").
const CLITICS = new Set([
  "je",
  "tu",
  "il",
  "elle",
  "on",
  "nous",
  "vous",
  "ils",
  "elles",
  "t",
  "le",
  "la",
  "les",
  "moi",
  "toi",
  "lui",
  "leur",
  "y",
  "en",
  "ce",
]);

// The letters before position `end` (exclusive) back to the first non-letter.
function letterRunBefore(text: string, end: number): string {
  let start = end;
  while (start > 0 && isLetter(text.charCodeAt(start - 1))) start -= 1;
  return text.slice(start, end);
}

function letterRunAfter(text: string, start: number): string {
  let end = start;
  while (end < text.length && isLetter(text.charCodeAt(end))) end += 1;
  return text.slice(start, end);
}

// The hyphenated words that the document writes inside its lines
// ("make-install"), lower-cased, as pairs of letter runs around one hyphen.
function hyphenatedWords(lines: readonly string[]): Set<string> {
  const words = new Set<string>();
  for (const line of lines) {
    for (let at = line.indexOf("-"); at !== -1; at = line.indexOf("-", at + 1)) {
      if (at === 0 || at === line.length - 1) continue;
      if (!isLetter(line.charCodeAt(at - 1)) || !isLetter(line.charCodeAt(at + 1))) continue;
      words.add(`${letterRunBefore(line, at)}-${letterRunAfter(line, at + 1)}`.toLowerCase());
    }
  }
  return words;
}

// Every run of letters the document writes, as written.
function writtenWords(lines: readonly string[]): Set<string> {
  const words = new Set<string>();
  const run = /[A-Za-zÀ-ÖØ-öø-ÿ]+/g;
  for (const line of lines) for (const [word] of line.matchAll(run)) words.add(word);
  return words;
}

// What decides whether a line-end hyphen stays, gathered from the whole
// document: one pass for the hyphenated words; the plain words only when a
// capitalised pair asks for them.
class HyphenRules {
  private readonly hyphenated: Set<string>;
  private written: Set<string> | null = null;

  constructor(private readonly lines: readonly string[]) {
    this.hyphenated = hyphenatedWords(lines);
  }

  // Whether the hyphen ending `line` stays when `next` continues its word:
  // the document writes the word with its hyphen elsewhere, the part after
  // it is a French clitic, or both parts are capitalised ("Jean-" +
  // "Pierre", "COAT-" + "POCKET") and the document never writes them as
  // one word (a cut "ELE-" + "MENT" where "ELEMENT" is written elsewhere).
  keeps(line: string, next: string): boolean {
    const before = letterRunBefore(line, line.length - 1);
    const after = letterRunAfter(next, 0);
    if (CLITICS.has(after.toLowerCase())) return true;
    if (this.hyphenated.has(`${before}-${after}`.toLowerCase())) return true;
    if (!isCapital(before.charCodeAt(0)) || !isCapital(after.charCodeAt(0))) return false;
    this.written ??= writtenWords(this.lines);
    return !this.written.has(before + after);
  }
}

const SENTENCE_END_BEFORE_BREAK = ".!?;:";

// Joins the lines that belong to one another, left to right:
// - a line ending with a letter and a hyphen, followed by a line starting
//   with a letter: one word cut at the line end ("exem-" + "ple" gives
//   "exemple"; see HyphenRules for the hyphens that stay);
// - any other line that does not end a sentence, followed by a line starting
//   with a letter: a soft wrap, joined with a space.
// Every such pair is joined, so no joinable pair is left in the result. A
// joined line is kept as its pieces until it is complete: its end is the end
// of its last piece, and reading the growing line itself would copy it again
// for every piece (a paragraph without blank lines can be a whole chapter).
export function joinWrappedLines(lines: readonly string[]): string[] {
  const hyphens = new HyphenRules(lines);
  const joined: string[] = [];
  let pieces: string[] = [];
  const flush = () => {
    if (pieces.length > 0) joined.push(pieces.join(""));
    pieces = [];
  };
  let last = "";
  for (const line of lines) {
    if (last === "" || !isLetter(line.charCodeAt(0))) {
      flush();
      pieces.push(line);
    } else if (last.endsWith("-") && last.length >= 2 && isLetter(last.charCodeAt(last.length - 2))) {
      if (!hyphens.keeps(last, line)) pieces[pieces.length - 1] = last.slice(0, -1);
      pieces.push(line);
    } else if (!SENTENCE_END_BEFORE_BREAK.includes(last[last.length - 1])) {
      pieces.push(" ", line);
    } else {
      flush();
      pieces.push(line);
    }
    last = line;
  }
  flush();
  return joined;
}

const SENTENCE_MARK_BEFORE_CAPITAL = /[.!?](?=[A-ZÀ-Ö])/g;
const CAPITAL = /[A-ZÀ-Ö]/;
const WORD_CHARACTER = /[A-Za-z0-9À-ÖØ-öø-ÿ]/;

// A full stop right after a lone capital is an initial or an abbreviation
// ("U.S.A.", "J.K."): it gets no space after it, so the chunker never finds a
// sentence end inside it.
function isInitial(text: string, offset: number): boolean {
  return (
    text[offset] === "." &&
    offset >= 1 &&
    CAPITAL.test(text[offset - 1]) &&
    (offset < 2 || !WORD_CHARACTER.test(text[offset - 2]))
  );
}

// C0 and C1 control characters other than tab, line feed, carriage return
// and form feed (symbol fonts in PDFs leave them in the text), and DEL.
// eslint-disable-next-line no-control-regex -- matching control characters is the point
const CONTROL_CHARACTERS = /[\u0000-\u0008\u000b\u000e-\u001f\u007f-\u009f]/g;

function normalise(text: string): string {
  return (
    text
      // A lone CR (old Mac files) and a CR LF pair (Windows files) each end one line.
      .replace(/\r\n?/g, "\n")
      .replace(CONTROL_CHARACTERS, "")
      .replace(/\u00a0/g, " ")
      // Runs of spaces and tabs become one space; a lone space is left alone
      // (matching it too would rebuild a book's text once per word).
      .replace(/\t[ \t]*| [ \t]+/g, " ")
      // White space inside a line before , . ; : ! ? goes ("Bonjour !").
      .replace(/[^\S\n\f]+(?=[,.;:!?])/g, "")
  );
}

// The steps shared by paged and unpaged text, once the furniture is gone.
function finish(lines: readonly string[]): string {
  return joinWrappedLines(dropLeaders(attachMarks(lines)))
    .join("\n")
    .replace(/\n{3,}/g, "\n\n")
    .replace(SENTENCE_MARK_BEFORE_CAPITAL, (mark: string, offset: number, whole: string) =>
      isInitial(whole, offset) ? mark : `${mark} `,
    )
    .trim();
}

// Text whose pages are known, each line with its place on its page (a PDF).
export function cleanPages(pages: readonly (readonly PageLine[])[]): string {
  const texts: string[] = [];
  const edges: number[] = [];
  const sizes: number[] = [];
  const starts: number[] = [];
  for (const lines of pages) {
    starts.push(texts.length);
    for (const line of lines) {
      texts.push(
        normalise(line.text)
          .replace(/[\n\f]/g, " ")
          .trim(),
      );
      edges.push(edgeBits(line.top, line.bottom));
      sizes.push(line.size);
    }
  }
  return finish(dropPageFurniture({ texts, edges: Uint8Array.from(edges), sizes, starts }));
}

// Text without known pages. A text with form feeds is paged, one page
// between two of them; elsewhere nothing tells a running header from the
// author's own repeated line, so only standalone page numbers go.
export function cleanText(text: string): string {
  const normalised = normalise(text);
  if (normalised.includes("\f")) return finish(dropPageFurniture(formFeedLines(normalised)));
  const lines = normalised.split("\n");
  const kept: string[] = [];
  for (const line of lines) {
    const trimmed = line.trim();
    if (!PAGE_NUMBER.test(trimmed)) kept.push(trimmed);
  }
  return finish(kept);
}
