// EPUB text in the book's reading order: META-INF/container.xml names the
// package document, whose spine lists the content files. Each file is read
// once, where it first appears in the spine. Items marked linear="no" (a
// table of contents, notes shown on demand) are outside the reading order
// and skipped, unless the spine has nothing else. A spine file that is not in
// the archive cannot be read: the rest is, and the missing files are named
// with the text, so that the user learns the book is incomplete and where.
// A book whose spine cannot be read falls back to its HTML files in
// numeric-aware name order (ch9 before ch10).
import JSZip from "jszip";
import { htmlBodyText } from "./html";

const HTML_FILE = /\.(xhtml|html|htm)$/i;

function parseXml(text: string): Document | null {
  const document = new DOMParser().parseFromString(text, "application/xml");
  return document.getElementsByTagName("parsererror").length > 0 ? null : document;
}

function directoryOf(path: string): string {
  const slash = path.lastIndexOf("/");
  return slash === -1 ? "" : path.slice(0, slash + 1);
}

// A manifest address resolved against the package document's folder.
function resolvePath(base: string, href: string): string {
  const parts: string[] = [];
  let target = href.split("#")[0];
  try {
    target = decodeURIComponent(target);
  } catch {
    // Keep the address as written.
  }
  for (const part of (target.startsWith("/") ? target.slice(1) : base + target).split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") parts.pop();
    else parts.push(part);
  }
  return parts.join("/");
}

const byLocalName = (document: Document, name: string) => Array.from(document.getElementsByTagNameNS("*", name));

interface Spine {
  // The archive paths of the content files to read, in reading order.
  order: string[];
  // The reading-order files the archive lacks, named from the package
  // document's folder as the book's own links name them.
  missing: string[];
}

async function readSpine(zip: JSZip): Promise<Spine | null> {
  const container = await zip.file("META-INF/container.xml")?.async("string");
  if (container === undefined) return null;
  const containerDoc = parseXml(container);
  const packagePath = containerDoc && byLocalName(containerDoc, "rootfile")[0]?.getAttribute("full-path");
  if (!packagePath) return null;
  const packageText = await zip.file(packagePath)?.async("string");
  const packageDoc = packageText === undefined ? null : parseXml(packageText);
  if (!packageDoc) return null;
  const base = directoryOf(packagePath);
  const manifest = new Map<string, string>();
  for (const item of byLocalName(packageDoc, "item")) {
    const id = item.getAttribute("id");
    const href = item.getAttribute("href");
    if (id && href) manifest.set(id, resolvePath(base, href));
  }
  const spine: Spine = { order: [], missing: [] };
  const itemrefs = byLocalName(packageDoc, "itemref");
  const linear = itemrefs.filter((itemref) => itemref.getAttribute("linear")?.trim().toLowerCase() !== "no");
  for (const itemref of linear.length > 0 ? linear : itemrefs) {
    const path = manifest.get(itemref.getAttribute("idref") ?? "");
    if (!path) continue;
    if (!zip.file(path)) {
      const name = path.startsWith(base) ? path.slice(base.length) : path;
      if (!spine.missing.includes(name)) spine.missing.push(name);
    } else if (!spine.order.includes(path)) spine.order.push(path);
  }
  return spine.order.length > 0 || spine.missing.length > 0 ? spine : null;
}

function nameOrder(zip: JSZip): string[] {
  const collator = new Intl.Collator(undefined, { numeric: true });
  return Object.values(zip.files)
    .filter((entry) => !entry.dir && HTML_FILE.test(entry.name))
    .map((entry) => entry.name)
    .sort(collator.compare);
}

export interface EpubText {
  text: string;
  // The spine's files the archive lacks (empty for a whole book).
  missing: string[];
}

export async function readEpubText(data: ArrayBuffer): Promise<EpubText> {
  const zip = await JSZip.loadAsync(data);
  const spine = await readSpine(zip);
  // A spine none of whose files is there reads like no spine at all.
  const order = spine !== null && spine.order.length > 0 ? spine.order : nameOrder(zip);
  const texts: string[] = [];
  for (const path of order) {
    const text = htmlBodyText(await zip.file(path)!.async("string"));
    if (text.trim() !== "") texts.push(text);
  }
  return { text: texts.join("\n\n"), missing: spine?.missing ?? [] };
}
