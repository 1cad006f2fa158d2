// How the text items of one PDF page become lines. pdf.js marks the item
// that ends a line with `hasEOL`, but not every change of line: a running
// header and the first line of the body below it can come as one run of
// items. So an item whose baseline differs from its line's by more than half
// its height starts a new line too (a superscript stays on its line). Items
// on one line are separated by a space unless one of them already carries
// the white space.
//
// Each line keeps its place on the page: it is at the page's edge when its
// baseline is among the page's two highest or two lowest, where running
// headers, footers and page numbers sit whatever order the PDF writes them in.
import type { PageLine } from "../../../lib/clean";

export interface PdfTextItem {
  str?: string;
  hasEOL?: boolean;
  // The item's text matrix: [4] is its x, [5] its baseline's y (upwards).
  transform?: readonly number[];
  height?: number;
}

interface PlacedLine {
  text: string;
  y: number | null;
}

function placedLines(items: readonly PdfTextItem[]): PlacedLine[] {
  const lines: PlacedLine[] = [];
  let text = "";
  let y: number | null = null;
  let height = 0;
  const end = () => {
    lines.push({ text, y });
    text = "";
    y = null;
  };
  for (const item of items) {
    const str = item.str ?? "";
    const itemY = item.transform?.[5];
    const visible = str.trim() !== "" && itemY !== undefined;
    if (visible && y !== null && Math.abs(itemY - y) > Math.max(1, Math.max(height, item.height ?? 0) / 2)) end();
    if (str !== "" && text !== "" && !/\s$/.test(text) && !/^\s/.test(str)) text += " ";
    text += str;
    if (visible && y === null) {
      y = itemY;
      height = item.height ?? 0;
    }
    if (item.hasEOL) end();
  }
  if (text !== "") end();
  return lines;
}

export function pageLines(items: readonly PdfTextItem[]): PageLine[] {
  const lines = placedLines(items);
  const filled = lines.filter((line) => line.text.trim() !== "");
  // Without positions (no item carried one), the order of the text tells.
  if (filled.some((line) => line.y === null)) {
    let place = -1;
    return lines.map((line) => {
      if (line.text.trim() === "") return { text: line.text, edge: false };
      place += 1;
      return { text: line.text, edge: place < 2 || place >= filled.length - 2 };
    });
  }
  const baselines = [...new Set(filled.map((line) => Math.round(line.y!)))].sort((a, b) => b - a);
  const edges = new Set([...baselines.slice(0, 2), ...baselines.slice(-2)]);
  return lines.map((line) => ({ text: line.text, edge: line.y !== null && edges.has(Math.round(line.y)) }));
}
