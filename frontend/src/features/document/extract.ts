// Reads an imported file into cleaned text. Plain text is decoded here; the
// readers of the other formats load on the first file of their kind.
import { cleanText } from "./clean";

export const UNSUPPORTED_FORMAT = "Format non supporté. Utilisez PDF, DOCX, EPUB, TXT ou Markdown.";

const TEXT_EXTENSIONS = new Set(["txt", "md", "markdown", "csv", "srt", "vtt", "log"]);

// The text after the name's last full stop, lower-cased (the whole name when it has none).
export function fileExtension(name: string): string {
  const dot = name.lastIndexOf(".");
  return (dot === -1 ? name : name.slice(dot + 1)).toLowerCase();
}

// UTF-8 when the bytes are valid UTF-8, else Windows-1252 (older French text
// files), so accented letters survive either way; a byte-order mark is dropped.
export function decodeText(bytes: Uint8Array): string {
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return new TextDecoder("windows-1252").decode(bytes);
  }
}

export async function extractDocumentText(file: File): Promise<string> {
  const extension = fileExtension(file.name);
  const type = file.type.toLowerCase();
  if (TEXT_EXTENSIONS.has(extension) || type.startsWith("text/")) {
    return cleanText(decodeText(new Uint8Array(await file.arrayBuffer())));
  }
  throw new Error(UNSUPPORTED_FORMAT);
}
