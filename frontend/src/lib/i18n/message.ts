// A message kept as a key of the text table and its arguments, rendered in
// the language shown at the moment it is drawn: a toast or a status line
// written before a language switch follows the switch. A text that does not
// come from the table (a backend sentence with an unknown code, a host's
// reason) is kept as it came.
import { textsFor, type Locale, type Texts } from "./texts";

type Arg = string | number;

// "section.key" for every entry of the table, for example "messages.serverError".
export type MessageKey = {
  [S in keyof Texts]: `${S & string}.${keyof Texts[S] & string}`;
}[keyof Texts];

export type Message = { key: MessageKey; args?: Arg[] } | { text: string };

export function msg(key: MessageKey, ...args: Arg[]): Message {
  return args.length > 0 ? { key, args } : { key };
}

// A finished text as a message (shown as it is in every language).
export function rawText(text: string): Message {
  return { text };
}

export function renderMessage(message: Message | string, locale: Locale): string {
  if (typeof message === "string") return message;
  if ("text" in message) return message.text;
  const [section, name] = message.key.split(".") as [keyof Texts, string];
  const entry = (textsFor(locale)[section] as Record<string, unknown>)[name];
  if (typeof entry === "function") return (entry as (...args: Arg[]) => string)(...(message.args ?? []));
  return typeof entry === "string" ? entry : message.key;
}

// An error whose user text is a message of the table.
export class MessageError extends Error {
  constructor(
    readonly userMessage: Message,
    locale: Locale = "fr",
  ) {
    super(renderMessage(userMessage, locale));
    this.name = "MessageError";
  }
}
