// A host bridge of the same shape as the web view's (`invoke` rejecting with a
// plain string, `listen` resolving to an unsubscribe function, `openUrl`),
// shared by the unit tests and the browser tests. The browser harness compiles
// this file on its own and runs it in the page before the page's scripts, so
// it imports types only and touches nothing but the window.
import type { KivHostBridge } from "../src/lib/bridge";

type Handler = (event: unknown) => void;
export type CommandBody = (args: Record<string, unknown>) => unknown;

// How a command answers: a function of its arguments (a thrown value becomes
// the rejection), `{ reject }` (always refused), `{ gate, value }` (waits for
// release(gate), then answers value), or any other value as it is. A command
// missing from the table is refused as the host refuses an unknown one.
export type CommandReply =
  | CommandBody
  | { reject: unknown }
  | { gate: string; value?: unknown }
  | string
  | number
  | boolean
  | null
  | Record<string, unknown>;

export interface FakeHostOptions {
  // The real host has the web view download a Blob by its object URL; with
  // this the stand-in keeps each Blob by its URL, so that a save records the
  // bytes the host would have written (as `bytes` among the call's arguments).
  keepBlobs?: boolean;
  // How the host ends a download the page starts itself (a click on an
  // <a download> of a blob: address), by the name asked: by default it is
  // written to /home/user/Downloads under that name; null when the web engine
  // drops it before the host hears of it (no event ever comes).
  pageDownload?: (fileName: string) => { path: string } | { reason: string } | null;
}

export interface FakeHost {
  calls: { cmd: string; args: Record<string, unknown> }[];
  opened: string[];
  // The answers; a test may change them while the page runs.
  commands: Record<string, CommandReply>;
  callsOf(cmd: string): { cmd: string; args: Record<string, unknown> }[];
  listeners(event: string): number;
  emit(event: string, payload: unknown): void;
  release(gate: string): void;
}

declare global {
  interface Window {
    // The fake's controls, where a browser test reaches them from the page.
    __kivFake?: FakeHost;
  }
}

export function installFakeHost(commands: Record<string, CommandReply> = {}, options: FakeHostOptions = {}): FakeHost {
  const handlers = new Map<string, Set<Handler>>();
  const gates = new Map<string, () => void>();
  const calls: FakeHost["calls"] = [];
  const fake: FakeHost = {
    calls,
    opened: [],
    commands,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    listeners: (event) => handlers.get(event)?.size ?? 0,
    emit(event, payload) {
      for (const handler of [...(handlers.get(event) ?? [])]) handler({ event, payload });
    },
    release(gate) {
      gates.get(gate)?.();
    },
  };

  const answer = (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    calls.push({ cmd, args });
    const reply = fake.commands[cmd];
    if (reply === undefined) return Promise.reject(`Command ${cmd} not found`);
    if (typeof reply === "function") {
      try {
        return Promise.resolve(reply(args));
      } catch (error) {
        return Promise.reject(error);
      }
    }
    if (reply && typeof reply === "object" && "reject" in reply) return Promise.reject(reply.reject);
    if (reply && typeof reply === "object" && "gate" in reply) {
      const { gate, value } = reply as { gate: string; value?: unknown };
      return new Promise<void>((resolve) => gates.set(gate, resolve)).then(() => value);
    }
    return Promise.resolve(reply);
  };

  const blobs = new Map<string, Blob>();
  if (options.keepBlobs) {
    const createObjectURL = URL.createObjectURL.bind(URL);
    URL.createObjectURL = (object: Blob | MediaSource) => {
      const url = createObjectURL(object);
      if (object instanceof Blob) blobs.set(url, object);
      return url;
    };
  }

  const bridge: KivHostBridge = {
    invoke(cmd, args = {}) {
      const blob = cmd === "save_audio_url" ? blobs.get(String(args.url)) : undefined;
      if (!blob) return answer(cmd, args);
      return blob.arrayBuffer().then((buffer) => answer(cmd, { ...args, bytes: new Uint8Array(buffer) }));
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return Promise.resolve(() => {
        handlers.get(event)!.delete(handler);
      });
    },
    openUrl(url) {
      fake.opened.push(url);
      return Promise.resolve();
    },
  };
  // The host takes every download of the page and says how it ended
  // ("download-finished" {url, path} or "download-failed" {url, reason}).
  const pageDownload = options.pageDownload ?? ((fileName: string) => ({ path: `/home/user/Downloads/${fileName}` }));
  const onClick = (event: MouseEvent) => {
    const link = event.target instanceof HTMLAnchorElement ? event.target : null;
    if (!link || !link.hasAttribute("download") || !link.href.startsWith("blob:")) return;
    event.preventDefault();
    const url = link.href;
    const outcome = pageDownload(link.download);
    if (outcome === null) return;
    setTimeout(() => fake.emit("path" in outcome ? "download-finished" : "download-failed", { url, ...outcome }));
  };
  document.removeEventListener("click", installed.onClick, true);
  installed.onClick = onClick;
  document.addEventListener("click", onClick, true);

  window.__KIV_HOST__ = bridge;
  window.__kivFake = fake;
  return fake;
}

const installed: { onClick: (event: MouseEvent) => void } = { onClick: () => {} };

export function removeFakeHost() {
  document.removeEventListener("click", installed.onClick, true);
  delete window.__KIV_HOST__;
  delete window.__kivFake;
}
