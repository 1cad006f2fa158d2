// How the text items of one PDF page become lines: pdf.js marks the item
// that ends a line with `hasEOL`; items on the same line are separated by a
// space unless one of them already carries the white space.
export interface PdfTextItem {
  str?: string;
  hasEOL?: boolean;
}

export function joinTextItems(items: readonly PdfTextItem[]): string {
  let text = "";
  for (const item of items) {
    const str = item.str ?? "";
    if (str !== "" && text !== "" && !/\s$/.test(text) && !/^\s/.test(str)) text += " ";
    text += str;
    if (item.hasEOL) text += "\n";
  }
  return text;
}
