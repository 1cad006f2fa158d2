// Word counts, document statistics and the chunker that cuts a text into the
// blocks of at most 900 UTF-16 units that generation and reading work on.
import { cleanText } from "./clean";

export const CHUNK_SIZE = 900;
// Reading pace used for the estimated reading time.
const WORDS_PER_MINUTE = 145;

export interface Chunk {
  id: string;
  index: number;
  text: string;
  words: number;
  characters: number;
}

export interface TextStatistics {
  characters: number;
  words: number;
  blocks: number;
  estimatedMinutes: number;
}

// A letter or digit of a word: A-Z, a-z, 0-9, À-Ö, Ø-ö, ø-ÿ.
function isWordCharacter(code: number): boolean {
  return (
    (code >= 0x61 && code <= 0x7a) ||
    (code >= 0x41 && code <= 0x5a) ||
    (code >= 0x30 && code <= 0x39) ||
    (code >= 0xc0 && code <= 0xff && code !== 0xd7 && code !== 0xf7)
  );
}

// A word is a run of letters and digits, optionally joined by one apostrophe
// or hyphen to a second run: "peut-être" and "l'homme" are one word,
// "c'est-à-dire" two. Counted in one scan of the text (every chunk of a book
// is counted).
export function countWords(text: string): number {
  let count = 0;
  let i = 0;
  const end = text.length;
  const skipRun = () => {
    while (i < end && isWordCharacter(text.charCodeAt(i))) i += 1;
  };
  while (i < end) {
    if (!isWordCharacter(text.charCodeAt(i))) {
      i += 1;
      continue;
    }
    count += 1;
    skipRun();
    const joiner = text.charCodeAt(i);
    if ((joiner === 0x27 || joiner === 0x2d) && isWordCharacter(text.charCodeAt(i + 1))) {
      i += 1;
      skipRun();
    }
  }
  return count;
}

export function textStatistics(text: string, blockSize = CHUNK_SIZE): TextStatistics | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  const words = countWords(trimmed);
  return {
    characters: trimmed.length,
    words,
    blocks: Math.max(1, Math.ceil(trimmed.length / blockSize)),
    estimatedMinutes: Math.max(1, Math.ceil(words / WORDS_PER_MINUTE)),
  };
}

// A sentence ends with a run of . ! ? followed by white space or the end, so
// "3.14" or "www.exemple.fr" stay whole; a last run without an end is a
// sentence too.
const SENTENCE = /[^]*?[.!?]+(?=\s|$)|[^]+$/g;

function sentencesOf(paragraph: string): string[] {
  // Marks opening a paragraph end no sentence and are dropped.
  return paragraph.replace(/^[.!?]+/, "").match(SENTENCE) ?? [];
}

function isHighSurrogate(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}

function isSpace(character: string): boolean {
  return character.trim() === "";
}

const PUNCTUATION = /\p{P}/u;

// Where a piece of at most `size` units ends at the start of `text`: after
// the last white space within the limit, else after the last punctuation
// mark, else (one token longer than the limit) at the limit itself, never
// between the two halves of a surrogate pair (an emoji stays whole).
function pieceEnd(text: string, start: number, size: number): number {
  const limit = start + size;
  for (let i = limit; i > start; i -= 1) if (isSpace(text[i])) return i;
  for (let i = limit - 1; i > start; i -= 1) if (PUNCTUATION.test(text[i])) return i + 1;
  return size > 1 && isHighSurrogate(text.charCodeAt(limit - 1)) ? limit - 1 : limit;
}

// Cuts a sentence longer than `size` into pieces of at most `size` units,
// between words wherever the sentence has white space.
function slices(text: string, size: number): string[] {
  const pieces: string[] = [];
  let start = 0;
  while (text.length - start > size) {
    const end = pieceEnd(text, start, size);
    pieces.push(text.slice(start, end));
    start = end;
    while (start < text.length && isSpace(text[start])) start += 1;
  }
  if (start < text.length) pieces.push(text.slice(start));
  return pieces;
}

export function splitIntoChunks(text: string, maximum = CHUNK_SIZE): Chunk[] {
  const texts: string[] = [];
  let buffer = "";
  const flush = () => {
    const trimmed = buffer.trim();
    if (trimmed !== "") texts.push(trimmed);
    buffer = "";
  };
  const paragraphs = cleanText(text)
    .split(/\n{2,}/)
    .map((paragraph) => paragraph.trim())
    .filter((paragraph) => paragraph !== "");

  for (const paragraph of paragraphs) {
    if (paragraph.length <= maximum) {
      if (buffer !== "" && buffer.length + paragraph.length + 2 > maximum) flush();
      buffer = buffer === "" ? paragraph : `${buffer}\n\n${paragraph}`;
      continue;
    }
    flush();
    for (const raw of sentencesOf(paragraph)) {
      const sentence = raw.trim();
      if (sentence === "") continue;
      if (buffer !== "" && buffer.length + sentence.length + 1 > maximum) flush();
      if (sentence.length > maximum) {
        for (const slice of slices(sentence, maximum)) {
          const piece = slice.trim();
          if (piece !== "") texts.push(piece);
        }
      } else {
        buffer = buffer === "" ? sentence : `${buffer} ${sentence}`;
      }
    }
    // The buffer stays open: the next paragraph may join it.
  }
  flush();

  return texts.map((chunkText, index) => ({
    id: `chunk-${index + 1}`,
    index,
    text: chunkText,
    words: countWords(chunkText),
    characters: chunkText.length,
  }));
}
