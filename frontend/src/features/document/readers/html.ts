// The text of an HTML document's body, with its block elements apart from
// their neighbours. Used for EPUB chapters and for the HTML written inside
// Markdown. The document is parsed with DOMParser only and never shown.

// Elements whose text stands apart from its neighbours.
const BLOCKS = new Set([
  "P",
  "DIV",
  "H1",
  "H2",
  "H3",
  "H4",
  "H5",
  "H6",
  "LI",
  "BLOCKQUOTE",
  "SECTION",
  "ARTICLE",
  "HEADER",
  "FOOTER",
  "ASIDE",
  "NAV",
  "UL",
  "OL",
  "TABLE",
  "TR",
  "TD",
  "TH",
  "PRE",
  "FIGURE",
  "FIGCAPTION",
  "DT",
  "DD",
]);
// Text that is not part of what the document says.
const SKIPPED = new Set(["SCRIPT", "STYLE", "TEMPLATE", "NOSCRIPT"]);

// The text of an element, with its blocks on lines of their own.
function textOf(node: Node, out: string[]): void {
  if (node.nodeType === Node.TEXT_NODE || node.nodeType === Node.CDATA_SECTION_NODE) {
    out.push((node as CharacterData).data);
    return;
  }
  if (node.nodeType !== Node.ELEMENT_NODE) return;
  const tag = (node as Element).tagName.toUpperCase();
  if (SKIPPED.has(tag)) return;
  if (tag === "BR") {
    out.push("\n");
    return;
  }
  const block = BLOCKS.has(tag);
  if (block) out.push("\n\n");
  for (const child of Array.from(node.childNodes)) textOf(child, out);
  if (block) out.push("\n\n");
}

export function htmlBodyText(html: string): string {
  const document = new DOMParser().parseFromString(html, "text/html");
  const out: string[] = [];
  if (document.body) textOf(document.body, out);
  return out.join("");
}
