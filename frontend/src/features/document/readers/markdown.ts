// Markdown as a listener wants to hear it, through marked's lexer: headings,
// list items and table rows as sentences of their own, emphasis marks gone,
// links read as their text, images as their alternative text, HTML tags
// dropped with their text kept. Code blocks are dropped: commands and
// program text read aloud are noise, not prose; code inside a sentence
// (`make build`) is read as its text.
import { Lexer, type Token, type Tokens } from "marked";
import { htmlBodyText } from "./html";

// marked leaves named character references ("&eacute;", "&amp;") as
// written; each distinct one is decoded once by the HTML parser.
const ENTITY = /&(?:#[0-9]+|#x[0-9a-f]+|[a-z][a-z0-9]*);/gi;
const decoded = new Map<string, string>();

function decodeEntities(text: string): string {
  if (!text.includes("&")) return text;
  return text.replace(ENTITY, (entity) => {
    let value = decoded.get(entity);
    if (value === undefined) {
      value = new DOMParser().parseFromString(entity, "text/html").body.textContent ?? entity;
      decoded.set(entity, value);
    }
    return value;
  });
}

function inlineText(tokens: readonly Token[] | undefined): string {
  let text = "";
  for (const token of tokens ?? []) {
    switch (token.type) {
      case "text":
        text += token.tokens ? inlineText(token.tokens) : decodeEntities(token.text);
        break;
      case "strong":
      case "em":
      case "del":
      case "link":
        text += inlineText(token.tokens);
        break;
      case "image":
        text += decodeEntities(token.text);
        break;
      case "codespan":
      case "escape":
        text += token.text;
        break;
      case "br":
        text += "\n";
        break;
      // Inline HTML comes one tag at a time; the text between tags is text,
      // a line break stays one.
      case "html":
        if (/^<br\b/i.test(token.text)) text += "\n";
        break;
      default:
        text += "tokens" in token && token.tokens ? inlineText(token.tokens) : decodeEntities(token.raw);
    }
  }
  return text;
}

// A line that stands alone ends as a sentence, so that it is heard apart.
function sentence(text: string): string {
  const trimmed = text.trim();
  return trimmed === "" || /[.!?:;…]$/.test(trimmed) ? trimmed : `${trimmed}.`;
}

// The cells of a table row, apart from one another.
function rowText(cells: readonly Tokens.TableCell[]): string {
  let row = "";
  for (const cell of cells) {
    const text = inlineText(cell.tokens).trim();
    if (text === "") continue;
    if (row !== "") row += /[,.;:!?]$/.test(row) ? " " : ", ";
    row += text;
  }
  return sentence(row);
}

function blockTexts(tokens: readonly Token[], out: string[], inItem = false): void {
  for (const token of tokens) {
    switch (token.type) {
      case "heading":
        out.push(sentence(inlineText(token.tokens)));
        break;
      case "paragraph":
      case "text":
        out.push(inItem ? sentence(inlineText(token.tokens ?? [token])) : inlineText(token.tokens ?? [token]));
        break;
      case "list":
        for (const item of (token as Tokens.List).items) blockTexts(item.tokens, out, true);
        break;
      case "blockquote":
        blockTexts(token.tokens ?? [], out, inItem);
        break;
      case "table": {
        const table = token as Tokens.Table;
        for (const row of [table.header, ...table.rows]) out.push(rowText(row));
        break;
      }
      case "html":
        out.push(htmlBodyText(token.text));
        break;
      case "code":
      case "hr":
      case "space":
      case "def":
        break;
      default:
        out.push("tokens" in token && token.tokens ? inlineText(token.tokens) : "");
    }
  }
}

export function markdownText(source: string): string {
  const out: string[] = [];
  blockTexts(new Lexer({ gfm: true }).lex(source), out);
  return out.filter((text) => text.trim() !== "").join("\n\n");
}
