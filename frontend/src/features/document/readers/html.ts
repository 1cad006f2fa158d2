// The text of an HTML document's body, with its block elements apart from
// their neighbours, without its navigation and page furniture. Used for EPUB
// chapters and for the HTML written inside Markdown. The document is parsed with DOMParser only and never shown.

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
// Page furniture a listener does not want read: navigation bars, a site's
// or book's banner and its footer, by their landmark roles; the navigation
// an EPUB marks by its structural types (table of contents, landmarks,
// page list), and their DPUB-ARIA roles.
const FURNITURE_ROLES = new Set(["navigation", "banner", "contentinfo", "doc-toc", "doc-pagelist"]);
const NAVIGATION_TYPES = new Set(["toc", "landmarks", "page-list"]);

const tokens = (value: string | null) => (value ?? "").toLowerCase().split(/\s+/);

function isFurniture(element: Element, tag: string): boolean {
  if (tag === "NAV") return true;
  if (tokens(element.getAttribute("role")).some((role) => FURNITURE_ROLES.has(role))) return true;
  return tokens(element.getAttribute("epub:type")).some((type) => NAVIGATION_TYPES.has(type));
}

// The text of an element, with its blocks on lines of their own.
function textOf(node: Node, out: string[]): void {
  if (node.nodeType === Node.TEXT_NODE || node.nodeType === Node.CDATA_SECTION_NODE) {
    out.push((node as CharacterData).data);
    return;
  }
  if (node.nodeType !== Node.ELEMENT_NODE) return;
  const tag = (node as Element).tagName.toUpperCase();
  if (SKIPPED.has(tag) || isFurniture(node as Element, tag)) return;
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
