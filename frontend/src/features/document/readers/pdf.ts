// PDF text through pdf.js. Its worker is the package's own file, served from
// the page's origin. This pdf.js has no code path that evaluates text from a
// PDF as script (fonts and functions are interpreted), so there is no
// `isEvalSupported` switch left to turn off.
import { GlobalWorkerOptions, OPS, getDocument, type PDFDocumentProxy } from "pdfjs-dist";
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";
import type { PageLine } from "../../../lib/clean";
import { MessageError, msg } from "../../../lib/i18n/message";
import { pdfPageLines } from "./pdfPage";

GlobalWorkerOptions.workerSrc = workerUrl;

// The lines of each page, with their places on the page. A file that is not
// a PDF or is cut short rejects with pdf.js's own error.
export async function readPdfPages(data: Uint8Array): Promise<PageLine[][]> {
  // The fonts' encodings come to this thread with their other data, so that
  // glyphs their maps leave without text can be read by name.
  const task = getDocument({ data, fontExtraProperties: true });
  let document: PDFDocumentProxy;
  try {
    document = await task.promise;
  } catch (error) {
    if ((error as { name?: string } | null)?.name === "PasswordException") {
      throw new MessageError(msg("messages.importPdfPassword"));
    }
    throw error;
  }
  try {
    const pages: PageLine[][] = [];
    // One page at a time: a long book never has all its pages parsed at once.
    for (let number = 1; number <= document.numPages; number += 1) {
      const page = await document.getPage(number);
      pages.push(await pdfPageLines(page, OPS));
      page.cleanup();
    }
    if (pages.every((lines) => lines.every((line) => line.text.trim() === ""))) {
      throw new MessageError(msg("messages.importPdfNoText"));
    }
    return pages;
  } finally {
    await task.destroy();
  }
}
