// Reads an imported file into cleaned text. Plain text is decoded here; the
// readers of the other formats (marked, pdf.js, mammoth, JSZip) are separate
// modules loaded on the first file of their kind. Nothing read from a file is
// ever put into the page as HTML: documents are parsed with DOMParser only
// and their text is shown as text.
//
// A file that cannot be read rejects with a MessageError whose message says
// why in the interface's words: a library's own text (English, with web
// addresses) never reaches the user.
import { cleanPages, cleanText, type PageLine } from "../../lib/clean";
import { MessageError, msg, type Message } from "../../lib/i18n/message";

// A browser tab holds the whole book in memory; the file itself stays on disk.
export const MAX_IMPORT_BYTES = 200 * 1024 * 1024;

const TEXT_EXTENSIONS = new Set(["txt", "md", "markdown", "csv", "srt", "vtt", "log"]);
const MARKDOWN_EXTENSIONS = new Set(["md", "markdown"]);
const MARKDOWN_TYPES = new Set(["text/markdown", "text/x-markdown"]);

// The text after the name's last full stop, lower-cased (the whole name when it has none).
export function fileExtension(name: string): string {
  const dot = name.lastIndexOf(".");
  return (dot === -1 ? name : name.slice(dot + 1)).toLowerCase();
}

// The length of the valid UTF-8 sequence starting at `i`, or 0.
function utf8SequenceLength(bytes: Uint8Array, i: number): number {
  const first = bytes[i];
  if (first < 0x80) return 1;
  let length: number;
  let min: number;
  if (first >= 0xc2 && first <= 0xdf) [length, min] = [2, 0x80];
  else if (first >= 0xe0 && first <= 0xef) [length, min] = [3, 0x800];
  else if (first >= 0xf0 && first <= 0xf4) [length, min] = [4, 0x10000];
  else return 0;
  if (i + length > bytes.length) return 0;
  let code = first & (0xff >> (length + 1));
  for (let k = 1; k < length; k += 1) {
    const next = bytes[i + k];
    if ((next & 0xc0) !== 0x80) return 0;
    code = (code << 6) | (next & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

// Windows-1252 bytes 0x80-0x9F; the other bytes are their own code points.
// (Some engines decode the "windows-1252" label as ISO-8859-1, hence a table.)
const WINDOWS_1252_HIGH =
  "\u20ac\u0081\u201a\u0192\u201e\u2026\u2020\u2021\u02c6\u2030\u0160\u2039\u0152\u008d\u017d\u008f" +
  "\u0090\u2018\u2019\u201c\u201d\u2022\u2013\u2014\u02dc\u2122\u0161\u203a\u0153\u009d\u017e\u0178";

function decodeWindows1252(bytes: Uint8Array): string {
  let text = "";
  for (const byte of bytes)
    text += byte >= 0x80 && byte <= 0x9f ? WINDOWS_1252_HIGH[byte - 0x80] : String.fromCharCode(byte);
  return text;
}

// UTF-8, except that each byte that is not part of a valid UTF-8 sequence is
// read as Windows-1252 (the usual encoding of older French text files), so
// accented letters survive instead of becoming U+FFFD; a byte-order mark is
// dropped.
export function decodeText(bytes: Uint8Array): string {
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    // Mixed or legacy bytes: decoded run by run below.
  }
  const utf8 = new TextDecoder("utf-8");
  const parts: string[] = [];
  let start = bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf ? 3 : 0;
  let i = start;
  while (i < bytes.length) {
    const length = utf8SequenceLength(bytes, i);
    if (length > 0) {
      i += length;
      continue;
    }
    if (i > start) parts.push(utf8.decode(bytes.subarray(start, i)));
    let end = i + 1;
    while (end < bytes.length && utf8SequenceLength(bytes, end) === 0) end += 1;
    parts.push(decodeWindows1252(bytes.subarray(i, end)));
    start = i = end;
  }
  if (i > start) parts.push(utf8.decode(bytes.subarray(start, i)));
  return parts.join("");
}

// Control characters other than white space and escape (colours in logs):
// a text file holds hardly any, random or binary bytes decode to one
// character in eight or so.
// eslint-disable-next-line no-control-regex -- matching control characters is the point
const CONTROL = /[\u0000-\u0008\u000e-\u001a\u001c-\u001f\u007f-\u009f\ufffd]/;
const MAX_CONTROL_SHARE = 1 / 20;

function utf16Label(bytes: Uint8Array): string | null {
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return "utf-16le";
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return "utf-16be";
  return null;
}

// The text of a file that should hold text. A file with a NUL byte (any
// binary format, random bytes) or whose characters are mostly not text is
// refused; a file that starts with a UTF-16 byte-order mark, whose every
// other byte is NUL, is read as UTF-16.
function decodeTextFile(bytes: Uint8Array): string {
  const utf16 = utf16Label(bytes);
  if (utf16 === null && bytes.includes(0)) throw new MessageError(msg("messages.importNotText"));
  const text = utf16 === null ? decodeText(bytes) : new TextDecoder(utf16).decode(bytes);
  let visible = 0;
  let controls = 0;
  for (const character of text) {
    if (/\s/.test(character)) continue;
    visible += 1;
    if (CONTROL.test(character)) controls += 1;
  }
  if (controls > visible * MAX_CONTROL_SHARE) throw new MessageError(msg("messages.importNotText"));
  return text;
}

async function bytesOf(file: File): Promise<Uint8Array> {
  return new Uint8Array(await file.arrayBuffer());
}

// What a reader gives, or, when it fails on the file's bytes, the message
// that says what is wrong with such a file.
async function readWith<T>(read: () => Promise<T>, failure: Message): Promise<T> {
  try {
    return await read();
  } catch (error) {
    if (error instanceof MessageError) throw error;
    throw new MessageError(failure);
  }
}

// What a file gives: its text, or its pages' lines when the format has
// pages, and what the user must know about a file read only in part.
interface RawDocument {
  raw: string | PageLine[][];
  warning: Message | null;
}

async function rawDocument(file: File): Promise<RawDocument> {
  const extension = fileExtension(file.name);
  const type = file.type.toLowerCase();
  const whole = (raw: string | PageLine[][]): RawDocument => ({ raw, warning: null });
  if (MARKDOWN_EXTENSIONS.has(extension) || (!TEXT_EXTENSIONS.has(extension) && MARKDOWN_TYPES.has(type))) {
    const { markdownText } = await import("./readers/markdown");
    return whole(markdownText(decodeTextFile(await bytesOf(file))));
  }
  if (TEXT_EXTENSIONS.has(extension) || type.startsWith("text/")) return whole(decodeTextFile(await bytesOf(file)));
  if (extension === "pdf" || type === "application/pdf") {
    const { readPdfPages } = await import("./readers/pdf");
    const bytes = await bytesOf(file);
    return whole(await readWith(() => readPdfPages(bytes), msg("messages.importDamagedPdf")));
  }
  if (extension === "docx") {
    const { readDocxText } = await import("./readers/docx");
    const data = await file.arrayBuffer();
    return whole(await readWith(() => readDocxText(data), msg("messages.importDamagedArchive", "DOCX")));
  }
  if (extension === "epub") {
    const { readEpubText } = await import("./readers/epub");
    const data = await file.arrayBuffer();
    const { text, missing } = await readWith(() => readEpubText(data), msg("messages.importDamagedArchive", "EPUB"));
    return { raw: text, warning: missing.length > 0 ? msg("messages.importIncompleteEpub", missing.join(", ")) : null };
  }
  throw new MessageError(msg("messages.importUnsupportedFormat"));
}

export interface ExtractedDocument {
  text: string;
  // Set when the file was read only in part: says what is missing.
  warning: Message | null;
}

export async function extractDocumentText(file: File): Promise<ExtractedDocument> {
  if (file.size > MAX_IMPORT_BYTES) throw new MessageError(msg("messages.importTooLarge"));
  const { raw, warning } = await rawDocument(file);
  return { text: typeof raw === "string" ? cleanText(raw) : cleanPages(raw), warning };
}
