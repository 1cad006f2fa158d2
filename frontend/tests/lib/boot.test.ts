import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { runBoot } from "../../src/lib/boot";
import { portHolder } from "../../src/lib/listenerCheck";
import {
  fakeBackend,
  hangingFetch,
  installFakeHost,
  jsonResponse,
  provenStatus,
  removeFakeHost,
  settleChecks,
} from "../fakeHost";

const TOKEN = "9c".repeat(32);

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  removeFakeHost();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// The user's own backend, answering `after` milliseconds from now.
function backendUpAfter(after: number) {
  const start = Date.now();
  const proven = provenStatus(TOKEN);
  return vi.fn(async (url: string, init?: RequestInit) => {
    if (Date.now() - start >= after) return proven(init, url);
    return hangingFetch(url, init);
  });
}

describe("boot sequence", () => {
  it("outside the host goes straight to the main screen without a command or a request", async () => {
    const fetchSpy = vi.fn();
    vi.stubGlobal("fetch", fetchSpy);
    expect(await runBoot()).toBe("ready");
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it("opens the setup screen when no runtime is installed, without starting the backend", async () => {
    const host = installFakeHost({ check_runtime: () => false, start_backend: () => "Backend started" });
    expect(await runBoot()).toBe("setup");
    expect(host.callsOf("start_backend")).toHaveLength(0);
  });

  it("waits for a backend that needs 45 s and then opens the main screen", async () => {
    const host = installFakeHost({
      check_runtime: () => true,
      start_backend: () => "Backend started",
      get_backend_token: TOKEN,
    });
    vi.stubGlobal("fetch", backendUpAfter(45_000));
    let outcome: string | undefined;
    void runBoot().then((o) => (outcome = o));
    await vi.advanceTimersByTimeAsync(44_000);
    expect(outcome).toBeUndefined();
    await vi.advanceTimersByTimeAsync(7_000);
    await settleChecks();
    expect(outcome).toBe("ready");
    expect(host.calls.map((c) => c.cmd)).toEqual(["check_runtime", "start_backend", "get_backend_token"]);
  });

  it("opens the setup screen when the backend never answers, within 66 s", async () => {
    installFakeHost({
      check_runtime: () => true,
      start_backend: () => "Backend already running",
      get_backend_token: TOKEN,
    });
    vi.stubGlobal("fetch", vi.fn(hangingFetch));
    let outcome: string | undefined;
    void runBoot().then((o) => (outcome = o));
    await vi.advanceTimersByTimeAsync(59_000);
    expect(outcome).toBeUndefined();
    await vi.advanceTimersByTimeAsync(7_000);
    expect(outcome).toBe("setup");
  });

  it.each(["check_runtime", "start_backend"])("logs and opens the main screen when %s rejects", async (failing) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    installFakeHost({
      check_runtime: () => {
        if (failing === "check_runtime") throw "runtime folder unreadable";
        return true;
      },
      start_backend: () => {
        throw "Backend stopped immediately with status exit code: 1";
      },
    });
    const fetchSpy = vi.fn();
    vi.stubGlobal("fetch", fetchSpy);
    expect(await runBoot()).toBe("unreachable");
    expect(error).toHaveBeenCalledWith("Local runtime check failed:", expect.any(String));
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it.each([
    ["the host's start was refused over the held port", { reject: "127.0.0.1:47637 is held by another program" }, {}],
    ["a stranger answers /status without the proof", null, { "/status": () => jsonResponse(200, { status: "ok" }) }],
  ])("opens the main screen with the port named as taken when %s", async (_name, start, routes) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installFakeHost({
      check_runtime: true,
      start_backend: start,
      get_backend_token: TOKEN,
      backend_listener: { port: 47637, state: "foreign", account: "nobody", program: "python3" },
    });
    const backend = fakeBackend(routes);
    expect(await runBoot()).toBe("unreachable");
    expect(portHolder()).toEqual({ port: 47637, account: "nobody", program: "python3" });
    // At most the one probe reached the port.
    expect(backend.requests.every((r) => r.path === "/status" && r.init?.headers === undefined)).toBe(true);
    expect(backend.requests.length).toBeLessThanOrEqual(1);
  });
});
