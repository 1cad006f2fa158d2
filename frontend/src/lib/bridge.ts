// The page's only way to the host (commands, events, the URL opener) and to the
// backend (HTTP on the loopback address). Outside the host every function has
// a fallback so the page still works against a backend started by other means.
import { textsFor, type Locale } from "./i18n/texts";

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

export async function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = host();
  if (!bridge) throw `Command ${name} not available outside the host`;
  const wire: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) wire[key] = toWireValue(value);
  try {
    return (await bridge.invoke(name, wire)) as T;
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

export async function openExternal(url: string): Promise<void> {
  const bridge = host();
  if (bridge) {
    await bridge.openUrl(url);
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
let cachedToken: string | null = null;
const tokenListeners = new Set<(token: string) => void>();

export function heldBackendToken(): string | null {
  return cachedToken;
}

export function onBackendToken(listener: (token: string) => void): () => void {
  tokenListeners.add(listener);
  return () => tokenListeners.delete(listener);
}

export async function backendToken(): Promise<string | null> {
  if (!isInHost()) return null;
  if (cachedToken) return cachedToken;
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

// Polls GET /status (5 s per try, 1 s apart) until it answers ok or the time is up.
export async function waitForBackend(ms = 60_000): Promise<boolean> {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    try {
      const response = await fetchWithTimeout(`${BACKEND_URL}/status`, {}, 5_000);
      if (response.ok) return true;
    } catch {
      // Not up yet.
    }
    await sleep(1_000);
  }
  return false;
}

function nonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

// The user-facing text of a failed backend response: its JSON `error`, else
// its `detail`, else its plain-text body, else the fallback. A `detail` that is
// not text (the validation error list) gives the fallback, never "[object Object]".
export async function backendErrorText(response: Response, fallback: string): Promise<string> {
  const contentType = response.headers.get("content-type") ?? "";
  if (contentType.includes("application/json")) {
    let body: unknown = null;
    try {
      body = await response.json();
    } catch {
      body = null;
    }
    if (body !== null && typeof body === "object") {
      const { error, detail } = body as { error?: unknown; detail?: unknown };
      if (nonEmptyText(error)) return error;
      if (nonEmptyText(detail)) return detail;
    }
    return fallback;
  }
  let text = "";
  try {
    text = await response.text();
  } catch {
    text = "";
  }
  return text !== "" ? text : fallback;
}

function errorName(error: unknown): string {
  if (error !== null && typeof error === "object" && "name" in error) {
    const name = (error as { name: unknown }).name;
    if (typeof name === "string") return name;
  }
  return "";
}

const USER_FACING = /Veuillez|Please|annul|cancel|occupé|busy|kiv|moteur|engine/i;

// The text shown for a failed generation or engine call. A request that ran
// out of time is not the user's cancel: it says that the engine took too long.
export function generationErrorText(error: unknown, locale: Locale): string {
  const messages = textsFor(locale).messages;
  const name = errorName(error);
  if (name === "AbortError") return messages.generationCancelled;
  if (name === "TimeoutError") return messages.generationTimedOut;
  if (name === "TypeError") return messages.cannotReachEngine(BACKEND_URL);
  const message = error instanceof Error ? error.message : "";
  if (USER_FACING.test(message)) return message.replace(/\bmoteur\s+[A-Z]{2}\b/g, "moteur Kiv");
  return messages.generationFailed;
}

// True when the backend could not be reached (as opposed to an abort or an
// answered error).
export function isConnectionFailure(error: unknown): boolean {
  const name = errorName(error);
  if (name === "TypeError") return true;
  if (name === "AbortError" || name === "TimeoutError") return false;
  const text = error instanceof Error ? error.message : String(error);
  return /failed to fetch|networkerror|load failed|fetch/i.test(text);
}
