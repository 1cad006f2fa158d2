// PDF text through pdf.js. Its worker is the package's own file, served from
// the page's origin. This pdf.js has no code path that evaluates text from a
// PDF as script (fonts and functions are interpreted), so there is no
// `isEvalSupported` switch left to turn off.
import { GlobalWorkerOptions, getDocument, type PDFDocumentProxy, type PDFPageProxy } from "pdfjs-dist";
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";
import type { PageLine } from "../../../lib/clean";
import { MessageError, msg } from "../../../lib/i18n/message";
import { pageLines, type PdfTextItem } from "./pdfText";

GlobalWorkerOptions.workerSrc = workerUrl;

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

// The lines of each page, with their places on the page. A file that is not
// a PDF or is cut short rejects with pdf.js's own error.
export async function readPdfPages(data: Uint8Array): Promise<PageLine[][]> {
  const task = getDocument({ data });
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
      pages.push(pageLines(await pageItems(page)));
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
