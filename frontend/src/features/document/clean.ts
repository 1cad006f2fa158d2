// Prepares extracted or pasted text for speech: line ends unified, running
// headers, footers and page numbers dropped, soft line wraps and hyphenated
// line ends joined, spacing around punctuation tidied.
//
// Every step is one linear pass over the text or its lines (no step looks
// back over what it has already scanned), so a whole book cleans in time
// proportional to its length.

// A page number standing alone on its line: "12", "Page 3", "page12",
// "12/300", "PAGE 3 / 10" (not "p. 12" nor "12 of 300").
const PAGE_NUMBER = /^(?:page\s*)?[0-9]+\s*(?:\/\s*[0-9]+)?$/i;

// Lines whose trimmed, lower-cased form repeats this often are running
// headers or footers; shorter or longer lines are ordinary text.
const REPEATED_MIN_COUNT = 3;
const REPEATED_MIN_LENGTH = 4;
const REPEATED_MAX_LENGTH = 90;

// A 32-bit hash of a key (FNV-1a over its UTF-16 units).
function hashKey(key: string): number {
  let hash = 0x811c9dc5;
  for (let i = 0; i < key.length; i += 1) hash = Math.imul(hash ^ key.charCodeAt(i), 0x01000193);
  return hash >>> 0;
}

export function dropRepeatedLines(lines: readonly string[]): string[] {
  // Each line's key is computed once; "" marks a line too short or too long
  // to count as a header.
  const keys = lines.map((line) => {
    const key = line.trim().toLowerCase();
    return key.length >= REPEATED_MIN_LENGTH && key.length <= REPEATED_MAX_LENGTH ? key : "";
  });
  // Keys are first counted by hash in a flat table; only keys whose hash
  // is seen often enough are counted exactly. In a book nearly every line is
  // unique, and an exact count of all of them would cost a map entry each.
  const buckets = new Uint8Array(2 ** Math.max(10, Math.ceil(Math.log2(lines.length * 2 + 1))));
  const mask = buckets.length - 1;
  const hashes = new Uint32Array(lines.length);
  keys.forEach((key, i) => {
    if (key === "") return;
    const slot = (hashes[i] = hashKey(key)) & mask;
    if (buckets[slot] < REPEATED_MIN_COUNT) buckets[slot] += 1;
  });
  const counts = new Map<string, number>();
  keys.forEach((key, i) => {
    if (key !== "" && buckets[hashes[i] & mask] >= REPEATED_MIN_COUNT) counts.set(key, (counts.get(key) ?? 0) + 1);
  });
  return lines.filter((line, i) => {
    const key = keys[i];
    if (key !== "") return (counts.get(key) ?? 0) < REPEATED_MIN_COUNT && !PAGE_NUMBER.test(key);
    const trimmed = line.trim();
    return trimmed === "" || !PAGE_NUMBER.test(trimmed);
  });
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

const SENTENCE_END_BEFORE_BREAK = ".!?;:";

// Joins the lines of a text the way the two line-end rules read it, working
// on the lines rather than on the whole text (a book is not rebuilt once per
// rule):
// - a line ending with a hyphen and followed by a line starting with a
//   letter: the hyphen and the break go ("exem-" + "ple" gives "exemple");
// - then a break between a character that does not end a sentence and a
//   letter becomes a space (a soft wrap). The breaks are taken left to right
//   without overlap, as a scan of the text would: the letter after a joined
//   break cannot also end the next match, so a one-character line between
//   two soft wraps keeps its second break.
export function joinWrappedLines(lines: readonly string[]): string[] {
  const hyphenJoined: string[] = [];
  for (const line of lines) {
    const last = hyphenJoined.length - 1;
    if (last >= 0 && hyphenJoined[last].endsWith("-") && isLetter(line.charCodeAt(0))) {
      hyphenJoined[last] = hyphenJoined[last].slice(0, -1) + line;
    } else {
      hyphenJoined.push(line);
    }
  }
  const joined: string[] = [];
  let previousJoined = false;
  for (let i = 0; i < hyphenJoined.length; i += 1) {
    const line = hyphenJoined[i];
    const previous = i > 0 ? hyphenJoined[i - 1] : "";
    const joins: boolean =
      previous !== "" &&
      // The previous line's only character already ended a match.
      !(previousJoined && previous.length === 1) &&
      !SENTENCE_END_BEFORE_BREAK.includes(previous[previous.length - 1]) &&
      isLetter(line.charCodeAt(0));
    if (joins) joined[joined.length - 1] += ` ${line}`;
    else joined.push(line);
    previousJoined = joins;
  }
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

export function cleanText(text: string): string {
  let result = text
    // A lone CR (old Mac files) and a CR LF pair (Windows files) each end one line.
    .replace(/\r\n?/g, "\n")
    .replace(/\u00a0/g, " ")
    // Runs of spaces and tabs become one space; a lone space is left alone
    // (matching it too would rebuild a book's text once per word).
    .replace(/\t[ \t]*| [ \t]+/g, " ");
  // Page numbers and running headers go before the joins below, while the
  // lines are still those of the source: otherwise a header joined onto the
  // text next to it would no longer be recognised.
  result = joinWrappedLines(dropRepeatedLines(result.split("\n")))
    .map((line) => line.trim())
    .join("\n")
    .replace(/\n{3,}/g, "\n\n")
    .replace(/[ \t]{2,}/g, " ")
    .replace(/\s+([,.;:!?])/g, "$1")
    .replace(SENTENCE_MARK_BEFORE_CAPITAL, (mark: string, offset: number, whole: string) =>
      isInitial(whole, offset) ? mark : `${mark} `,
    );
  return result.trim();
}
