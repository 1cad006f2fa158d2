// The page's only way to the host (commands, events, the URL opener) and to the
// backend (HTTP on the loopback address). Outside the host every function has
// a fallback so the page still works against a backend started by other means.
import { initialLocale } from "./i18n/locale";
import { MessageError, msg, rawText, renderMessage, type Message, type MessageKey } from "./i18n/message";
import type { Locale } from "./i18n/texts";

export const BACKEND_URL = "http://127.0.0.1:47637";
export const CAPABILITIES_URL = `${BACKEND_URL}/local-api/capabilities`;

// A host event as handlers receive it.
export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

// The bridge the host's web view puts on the page before it loads.
export interface KivHostBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: unknown) => void): Promise<() => void>;
  openUrl(url: string): unknown;
}

declare global {
  interface Window {
    __KIV_HOST__?: KivHostBridge;
  }
}

function host(): KivHostBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__KIV_HOST__;
}

export function isInHost(): boolean {
  return host() !== undefined;
}

// Byte arrays go to the host as they are: its bridge carries typed arrays and
// ArrayBuffers in a compact form (a 100 MB recording must not become a list of
// a hundred million numbers). A DataView is handed over as a view of its bytes.
function toWireValue(value: unknown): unknown {
  if (value instanceof DataView) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  return value;
}

const SECOND = 1_000;
const MINUTE = 60 * SECOND;

// How long the page waits for the host's answer to each command before it
// gives up with a reason in words. Most commands answer at once or after a
// short piece of work (the backend's start waits for its old process to end).
// The ones that wait for the user or run for minutes get generous bounds:
// the save dialog stays open as long as the user leaves it, the installers
// download and unpack for many minutes, the expressive engine's first start
// prepares its environment.
export const COMMAND_BOUNDS_MS: Record<string, number> = {
  get_backend_token: 30 * SECOND,
  backend_listener: 30 * SECOND,
  expressive_status: 30 * SECOND,
  save_audio_url: 30 * MINUTE,
  install_runtime: 60 * MINUTE,
  install_expressive_engine: 60 * MINUTE,
  start_expressive_engine: 30 * MINUTE,
};
export const DEFAULT_COMMAND_BOUND_MS = 2 * MINUTE;

// "30 s", "2 min": a bound as the user reads it.
export function durationText(ms: number): string {
  return ms < MINUTE ? `${Math.ceil(ms / SECOND)} s` : `${Math.ceil(ms / MINUTE)} min`;
}

// Settles with `work`, or rejects with `reason()` once `ms` have passed.
export function withinBound<T>(work: Promise<T>, ms: number, reason: () => unknown): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expired = new Promise<never>((_resolve, reject) => {
    timer = setTimeout(() => reject(reason()), ms);
  });
  return Promise.race([work, expired]).finally(() => clearTimeout(timer));
}

// The text of a wait for the host given up, in the page's language.
export function hostTimedOutText(ms: number): string {
  return renderMessage(msg("messages.hostTimedOut", durationText(ms)), initialLocale());
}

// Rejects with plain text: the host's own reason, or, when the host has not
// answered within the command's bound, a sentence saying so.
export async function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = host();
  if (!bridge) throw `Command ${name} not available outside the host`;
  const wire: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) wire[key] = toWireValue(value);
  const bound = COMMAND_BOUNDS_MS[name] ?? DEFAULT_COMMAND_BOUND_MS;
  try {
    return (await withinBound(bridge.invoke(name, wire), bound, () => hostTimedOutText(bound))) as T;
  } catch (error) {
    // Callers compare rejections as plain text ("save_cancelled", ...).
    throw typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  }
}

export async function listenEvent<T = unknown>(
  name: string,
  handler: (event: HostEvent<T>) => void,
): Promise<() => void> {
  const bridge = host();
  if (!bridge) return () => {};
  return bridge.listen(name, (raw) => {
    const event =
      raw !== null && typeof raw === "object" && "payload" in raw
        ? (raw as HostEvent<T>)
        : { event: name, payload: raw as T };
    handler(event);
  });
}

export const OPEN_URL_BOUND_MS = 30 * SECOND;

export async function openExternal(url: string): Promise<void> {
  const bridge = host();
  if (bridge) {
    await withinBound(Promise.resolve(bridge.openUrl(url)), OPEN_URL_BOUND_MS, () =>
      hostTimedOutText(OPEN_URL_BOUND_MS),
    );
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}

export async function fetchWithTimeout(url: string, init: RequestInit = {}, ms: number): Promise<Response> {
  if (init.signal) return fetch(url, init);
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ms);
  try {
    return await fetch(url, { ...init, signal: controller.signal });
  } finally {
    clearTimeout(timer);
  }
}

// The access token, asked of the host once per page life and kept in memory
// only. Listeners hear when it becomes known (the local API examples use it).
// The token belongs to the bridge it came through (one for the page's life).
let cachedToken: string | null = null;
let cachedFor: KivHostBridge | undefined = undefined;
const tokenListeners = new Set<(token: string) => void>();

function tokenOfThisBridge(): string | null {
  if (cachedFor !== host()) {
    cachedFor = host();
    cachedToken = null;
  }
  return cachedToken;
}

export function heldBackendToken(): string | null {
  return tokenOfThisBridge();
}

export function onBackendToken(listener: (token: string) => void): () => void {
  tokenListeners.add(listener);
  return () => tokenListeners.delete(listener);
}

export async function backendToken(): Promise<string | null> {
  if (!isInHost()) return null;
  const held = tokenOfThisBridge();
  if (held) return held;
  try {
    const reply = await invokeCommand<unknown>("get_backend_token");
    if (typeof reply !== "string" || reply === "") return null;
    if (cachedToken !== reply) {
      cachedToken = reply;
      for (const listener of tokenListeners) listener(reply);
    }
    return reply;
  } catch {
    return null;
  }
}

export function tokenHeaders(token: string | null | undefined): Record<string, string> {
  return typeof token === "string" && token !== "" ? { "X-Kiv-Token": token } : {};
}

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function nonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

// What a failed backend response says: its JSON `error`, else its `detail`,
// else its plain-text body (empty when none), and its JSON `code` when it has
// one. A `detail` that is not text (the validation error list) counts as none.
export async function backendErrorBody(response: Response): Promise<{ text: string; code: string | null }> {
  const contentType = response.headers.get("content-type") ?? "";
  if (contentType.includes("application/json")) {
    let body: unknown = null;
    try {
      body = await response.json();
    } catch {
      body = null;
    }
    if (body !== null && typeof body === "object") {
      const { error, detail, code } = body as { error?: unknown; detail?: unknown; code?: unknown };
      const text = nonEmptyText(error) ? error : nonEmptyText(detail) ? detail : "";
      return { text, code: nonEmptyText(code) ? code : null };
    }
    return { text: "", code: null };
  }
  let text = "";
  try {
    text = await response.text();
  } catch {
    text = "";
  }
  return { text, code: null };
}

// The user-facing text of a failed backend response: its JSON `error`, else
// its `detail`, else its plain-text body, else the fallback.
export async function backendErrorText(response: Response, fallback: string): Promise<string> {
  const { text } = await backendErrorBody(response);
  return text !== "" ? text : fallback;
}

// A failed backend answer: its text, its code and its HTTP status.
export class BackendError extends Error {
  constructor(
    message: string,
    readonly code: string | null,
    readonly status: number,
  ) {
    super(message);
    this.name = "BackendError";
  }
}

// The backend's error codes and the interface's own text for each; the
// backend's (French) sentence is shown only for a code not listed here.
const BACKEND_CODE_MESSAGES: Record<string, MessageKey> = {
  engine_busy: "messages.engineBusy",
  cancelled: "messages.generationCancelled",
  engine_error: "messages.generationFailed",
  unexpected_error: "messages.generationFailed",
  bad_request: "messages.requestRefused",
  invalid_field: "messages.requestRefused",
  form_rejected: "messages.requestRefused",
};

export function backendCodeMessage(code: string | null): Message | null {
  const key = code ? BACKEND_CODE_MESSAGES[code] : undefined;
  return key ? msg(key) : null;
}

function errorName(error: unknown): string {
  if (error !== null && typeof error === "object" && "name" in error) {
    const name = (error as { name: unknown }).name;
    if (typeof name === "string") return name;
  }
  return "";
}

const USER_FACING = /Veuillez|Please|annul|cancel|occupé|busy|kiv|moteur|engine/i;

// The message for a failed generation or engine call, rendered in the
// language shown when it is drawn. A request that ran out of time is not the
// user's cancel: it says that the engine took too long. A browser's own error
// text never reaches the user.
export function generationErrorMessage(error: unknown): Message {
  const name = errorName(error);
  if (name === "AbortError") return msg("messages.generationCancelled");
  if (name === "TimeoutError") return msg("messages.generationTimedOut");
  if (error instanceof MessageError) return error.userMessage;
  if (error instanceof BackendError) {
    const known = backendCodeMessage(error.code);
    if (known) return known;
    if (error.code && error.message) return rawText(error.message);
  } else if (isConnectionFailure(error)) {
    return msg("messages.cannotReachEngine", BACKEND_URL);
  }
  const message = error instanceof Error ? error.message : "";
  if (USER_FACING.test(message)) return rawText(message.replace(/\bmoteur\s+[A-Z]{2}\b/g, "moteur Kiv"));
  return msg("messages.generationFailed");
}

export function generationErrorText(error: unknown, locale: Locale): string {
  return renderMessage(generationErrorMessage(error), locale);
}

// True when the backend could not be reached (as opposed to an abort or an
// answered error).
export function isConnectionFailure(error: unknown): boolean {
  const name = errorName(error);
  if (name === "TypeError") return true;
  if (name === "AbortError" || name === "TimeoutError" || error instanceof BackendError) return false;
  const text = error instanceof Error ? error.message : String(error);
  return /failed to fetch|networkerror|load failed|fetch/i.test(text);
}
