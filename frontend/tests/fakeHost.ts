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

export type Route = (init?: RequestInit) => Promise<Response> | Response;

// A loopback backend answering by path; records every request.
export function fakeBackend(routes: Record<string, Route>) {
  const requests: { path: string; init?: RequestInit }[] = [];
  const fetchSpy = vi.fn(async (url: string, init?: RequestInit) => {
    const path = url.replace(BACKEND_URL, "");
    requests.push({ path, init });
    const route = routes[path];
    if (!route) throw new TypeError("Failed to fetch");
    return route(init);
  });
  vi.stubGlobal("fetch", fetchSpy);
  return { requests, count: (path: string) => requests.filter((r) => r.path === path).length };
}
