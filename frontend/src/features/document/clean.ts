// Prepares extracted or pasted text for speech: line ends unified, running
// headers, footers and page numbers dropped, soft line wraps and hyphenated
// line ends joined, spacing around punctuation tidied.
//
// Every step is one linear pass over the text (no step looks back over what
// it has already scanned), so a whole book cleans in time proportional to
// its length.

// The letters that may continue a wrapped or hyphenated line.
const LETTER = "A-Za-zÀ-ÖØ-Þà-öø-ÿ";

// A page number standing alone on its line: "12", "Page 3", "page12",
// "12/300", "PAGE 3 / 10" (not "p. 12" nor "12 of 300").
const PAGE_NUMBER = /^(?:page\s*)?[0-9]+\s*(?:\/\s*[0-9]+)?$/i;

// Lines whose trimmed, lower-cased form repeats this often are running
// headers or footers; shorter or longer lines are ordinary text.
const REPEATED_MIN_COUNT = 3;
const REPEATED_MIN_LENGTH = 4;
const REPEATED_MAX_LENGTH = 90;

export function dropRepeatedLines(lines: readonly string[]): string[] {
  // Each line's key is computed once; "" marks a line too short or too long
  // to count as a header.
  const keys = lines.map((line) => {
    const key = line.trim().toLowerCase();
    return key.length >= REPEATED_MIN_LENGTH && key.length <= REPEATED_MAX_LENGTH ? key : "";
  });
  const counts = new Map<string, number>();
  for (const key of keys) if (key !== "") counts.set(key, (counts.get(key) ?? 0) + 1);
  return lines.filter((line, i) => {
    const key = keys[i];
    if (key !== "") return (counts.get(key) ?? 0) < REPEATED_MIN_COUNT && !PAGE_NUMBER.test(key);
    const trimmed = line.trim();
    return trimmed === "" || !PAGE_NUMBER.test(trimmed);
  });
}

const HYPHENATED_LINE_END = new RegExp(`-\\n([${LETTER}])`, "g");
// The letter after a joined break is consumed, so it cannot start the next
// match: a one-character line between two soft wraps keeps its second break.
const SOFT_WRAP = new RegExp(`([^\\n.!?;:])\\n([${LETTER}])`, "g");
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
  result = dropRepeatedLines(result.split("\n")).join("\n");
  result = result.replace(HYPHENATED_LINE_END, "$1").replace(SOFT_WRAP, "$1 $2");
  result = result
    .split("\n")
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
