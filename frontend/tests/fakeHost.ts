import { createHmac } from "node:crypto";
import { vi } from "vitest";
import { BACKEND_URL } from "../src/lib/bridge";

// The host bridge itself lives in its own file, which the browser tests run in
// the page as well.
export { installFakeHost, removeFakeHost, type CommandBody, type FakeHost } from "./fakeHostBridge";

export function jsonResponse(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
}

// A fetch that never answers but honours its abort signal, like a backend that
// accepts the connection and then hangs.
export function hangingFetch(input: unknown, init?: RequestInit): Promise<Response> {
  void input;
  return new Promise((_resolve, reject) => {
    init?.signal?.addEventListener("abort", () => reject(new DOMException("The operation was aborted.", "AbortError")));
  });
}

// The proof the user's own service gives for the challenge of a
// GET /status?challenge=... address (computed here with Node's own HMAC, not
// the page's code), or "" when the address holds no challenge.
export function statusProof(token: string, url: string): string {
  const challenge = new URL(url).searchParams.get("challenge");
  if (challenge === null) return "";
  return createHmac("sha256", token).update(`kiv-status-proof:${challenge}`).digest("hex");
}

// GET /status of the user's own service holding `token`: its document, with
// the proof when asked for one.
export function provenStatus(token: string) {
  return (_init: RequestInit | undefined, url: string): Response => {
    const proof = statusProof(token, url);
    return jsonResponse(200, proof ? { status: "ok", proof } : { status: "ok" });
  };
}

// The page's check of the listener uses WebCrypto, whose results come from
// Node's thread pool: under fake timers they arrive only when real time
// passes. Its operations are counted here, and settleChecks lets real time
// pass (in steps of a few milliseconds, taken before any test fakes the
// timers) until none is under way.
const realSetTimeout = globalThis.setTimeout;
let cryptoUnderWay = 0;
const subtle = globalThis.crypto.subtle as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>;
for (const name of ["importKey", "sign", "verify"]) {
  const original = subtle[name].bind(globalThis.crypto.subtle);
  subtle[name] = (...args: unknown[]) => {
    cryptoUnderWay += 1;
    return original(...args).finally(() => (cryptoUnderWay -= 1));
  };
}

export async function settleChecks(): Promise<void> {
  // Each step ends with a macrotask, after which the page's code has run as
  // far as it can without a timer: an operation it chains next is counted.
  for (let idle = 0, step = 0; idle < 2 && step < 2_000; step += 1) {
    await new Promise((resolve) => realSetTimeout(resolve, 2));
    idle = cryptoUnderWay === 0 ? idle + 1 : 0;
  }
}

// Fake time moved on in steps, letting the listener's checks finish between them.
export async function advanceWithChecks(ms: number, step = 1_000): Promise<void> {
  for (let passed = 0; passed < ms; passed += step) {
    await vi.advanceTimersByTimeAsync(Math.min(step, ms - passed));
    await settleChecks();
  }
}

export type Route = (init: RequestInit | undefined, url: string) => Promise<Response> | Response;

// A loopback backend answering by path (the query left aside); records every
// request with its full address.
export function fakeBackend(routes: Record<string, Route>) {
  const requests: { path: string; url: string; init?: RequestInit }[] = [];
  const fetchSpy = vi.fn(async (url: string, init?: RequestInit) => {
    const path = url.replace(BACKEND_URL, "").split("?")[0];
    requests.push({ path, url, init });
    const route = routes[path];
    if (!route) throw new TypeError("Failed to fetch");
    return route(init, url);
  });
  vi.stubGlobal("fetch", fetchSpy);
  return { requests, count: (path: string) => requests.filter((r) => r.path === path).length };
}
