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
  // The reading-order files the archive lacks, each named by its title in
  // the book's table of contents where it has one, and by its address from
  // the package document's folder.
  missing: string[];
}

const collapse = (text: string | null | undefined) => (text ?? "").replace(/\s+/g, " ").trim();

// The titles the book's table of contents gives its files, by archive path:
// the links of an EPUB 3 navigation document's table of contents, else the
// entries of an EPUB 2 NCX. The first title of a file wins.
async function contentsTitles(
  zip: JSZip,
  navPath: string | null,
  ncxPath: string | null,
): Promise<Map<string, string>> {
  const titles = new Map<string, string>();
  const add = (base: string, href: string | null, title: string) => {
    const path = href ? resolvePath(base, href) : "";
    if (path !== "" && title !== "" && !titles.has(path)) titles.set(path, title);
  };
  const navText = navPath === null ? undefined : await zip.file(navPath)?.async("string");
  if (navPath !== null && navText !== undefined) {
    const navDoc = new DOMParser().parseFromString(navText, "text/html");
    const navs = Array.from(navDoc.querySelectorAll("nav"));
    const toc = navs.find((nav) => /(^|\s)toc(\s|$)/.test(nav.getAttribute("epub:type") ?? "")) ?? navs[0];
    for (const link of Array.from(toc?.querySelectorAll("a[href]") ?? [])) {
      add(directoryOf(navPath), link.getAttribute("href"), collapse(link.textContent));
    }
  }
  const ncxText = ncxPath === null ? undefined : await zip.file(ncxPath)?.async("string");
  const ncxDoc = ncxText === undefined ? null : parseXml(ncxText);
  if (ncxPath !== null && ncxDoc) {
    for (const point of byLocalName(ncxDoc, "navPoint")) {
      const label = Array.from(point.children).find((child) => child.localName === "navLabel");
      const content = Array.from(point.children).find((child) => child.localName === "content");
      add(directoryOf(ncxPath), content?.getAttribute("src") ?? null, collapse(label?.textContent));
    }
  }
  return titles;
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
  let navPath: string | null = null;
  for (const item of byLocalName(packageDoc, "item")) {
    const id = item.getAttribute("id");
    const href = item.getAttribute("href");
    if (!id || !href) continue;
    manifest.set(id, resolvePath(base, href));
    if (/(^|\s)nav(\s|$)/.test(item.getAttribute("properties") ?? "")) navPath = resolvePath(base, href);
  }
  const order: string[] = [];
  const absent: string[] = [];
  const itemrefs = byLocalName(packageDoc, "itemref");
  const linear = itemrefs.filter((itemref) => itemref.getAttribute("linear")?.trim().toLowerCase() !== "no");
  for (const itemref of linear.length > 0 ? linear : itemrefs) {
    const path = manifest.get(itemref.getAttribute("idref") ?? "");
    if (!path) continue;
    const list = zip.file(path) ? order : absent;
    if (!list.includes(path)) list.push(path);
  }
  if (order.length === 0 && absent.length === 0) return null;
  const ncxPath = manifest.get(byLocalName(packageDoc, "spine")[0]?.getAttribute("toc") ?? "") ?? null;
  const titles = absent.length > 0 ? await contentsTitles(zip, navPath, ncxPath) : new Map<string, string>();
  const missing = absent.map((path) => {
    const name = path.startsWith(base) ? path.slice(base.length) : path;
    const title = titles.get(path);
    return title ? `${title} (${name})` : name;
  });
  return { order, missing };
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
