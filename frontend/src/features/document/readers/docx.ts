// The words of a Word document, one paragraph per line pair. mammoth's
// self-contained browser build reads the file's bytes directly.
import mammoth from "mammoth/mammoth.browser.js";

export async function readDocxText(data: ArrayBuffer): Promise<string> {
  const result = await mammoth.extractRawText({ arrayBuffer: data });
  return result.value;
}
