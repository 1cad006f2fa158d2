import { vi } from "vitest";
import { BACKEND_URL, type KivHostBridge } from "../src/lib/bridge";

type Handler = (event: unknown) => void;
type CommandBody = (args: Record<string, unknown>) => unknown;

// A host bridge of the same shape as the web view's: commands answer from a
// table (a thrown text becomes a rejection), events are pushed by the test.
export function installFakeHost(commands: Record<string, CommandBody> = {}) {
  const handlers = new Map<string, Set<Handler>>();
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const opened: string[] = [];
  const bridge: KivHostBridge = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      const body = commands[cmd];
      if (!body) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(body(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return Promise.resolve(() => handlers.get(event)!.delete(handler));
    },
    openUrl(url) {
      opened.push(url);
      return Promise.resolve();
    },
  };
  window.__KIV_HOST__ = bridge;
  return {
    calls,
    opened,
    commands,
    listeners: (event: string) => handlers.get(event)?.size ?? 0,
    emit(event: string, payload: unknown) {
      for (const handler of [...(handlers.get(event) ?? [])]) handler({ event, payload });
    },
    callsOf: (cmd: string) => calls.filter((c) => c.cmd === cmd),
  };
}

export function removeFakeHost() {
  delete window.__KIV_HOST__;
}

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
