import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { runBoot } from "../../src/lib/boot";
import { hangingFetch, installFakeHost, jsonResponse, removeFakeHost } from "../fakeHost";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  removeFakeHost();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// A backend that starts answering `after` milliseconds from now.
function backendUpAfter(after: number) {
  const start = Date.now();
  return vi.fn(async (url: string, init?: RequestInit) => {
    if (Date.now() - start >= after) return jsonResponse(200, { status: "ok" });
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
    const host = installFakeHost({ check_runtime: () => true, start_backend: () => "Backend started" });
    vi.stubGlobal("fetch", backendUpAfter(45_000));
    let outcome: string | undefined;
    void runBoot().then((o) => (outcome = o));
    await vi.advanceTimersByTimeAsync(44_000);
    expect(outcome).toBeUndefined();
    await vi.advanceTimersByTimeAsync(7_000);
    expect(outcome).toBe("ready");
    expect(host.calls.map((c) => c.cmd)).toEqual(["check_runtime", "start_backend"]);
  });

  it("opens the setup screen when the backend never answers, within 66 s", async () => {
    installFakeHost({ check_runtime: () => true, start_backend: () => "Backend already running" });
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
});
