import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { IDLE_WORK, useEngineControl, type PageWork } from "../../../src/lib/hooks/useEngineControl";
import { engineStatusLabel, waitForBackendRestart, type EngineFlags, type ReaderState } from "../../../src/lib/engine";
import { renderMessage, type Message } from "../../../src/lib/i18n/message";
import { TEXTS } from "../../../src/lib/i18n/texts";
import {
  advanceWithChecks,
  fakeBackend,
  hangingFetch,
  installFakeHost,
  jsonResponse,
  provenStatus,
  removeFakeHost,
  settleChecks,
  type Route,
} from "../../fakeHost";

const TOKEN = "cd".repeat(32);

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  removeFakeHost();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("status label", () => {
  const base: EngineFlags = {
    engineState: null,
    generating: false,
    cancelling: false,
    resetting: false,
    readerState: "idle",
  };
  const state = (status: "idle" | "generating" | "cancelling" | "restarting") => ({
    status,
    current_job_id: null,
    can_cancel: false,
    message: "",
    started_at: null,
  });
  it.each([
    ["nothing read yet", {}, "Moteur prêt"],
    [
      "resetting beats a generating backend",
      { resetting: true, engineState: state("generating") },
      "Redémarrage du moteur",
    ],
    ["backend restarting", { engineState: state("restarting") }, "Redémarrage du moteur"],
    ["cancelling flag", { cancelling: true }, "Annulation"],
    ["backend cancelling", { engineState: state("cancelling") }, "Annulation"],
    ["backend generating", { engineState: state("generating") }, "Moteur occupé"],
    ["reader generating", { readerState: "generating" as ReaderState }, "Moteur occupé"],
    ["direct generation", { generating: true }, "Moteur occupé"],
    ["reader playing only", { readerState: "playing" as ReaderState }, "Moteur prêt"],
    [
      "unreachable beats a stale busy state",
      { unreachable: true, engineState: state("generating") },
      "Moteur injoignable",
    ],
    ["unreachable while the page generates", { unreachable: true, generating: true }, "Moteur injoignable"],
    ["a reset beats unreachable", { unreachable: true, resetting: true }, "Redémarrage du moteur"],
  ])("%s", (_name, flags, expected) => {
    expect(engineStatusLabel({ ...base, ...flags }, TEXTS.fr)).toBe(expected);
  });
});

const idle = () =>
  jsonResponse(200, {
    status: "idle",
    current_job_id: null,
    can_cancel: false,
    message: "Moteur kiv prêt.",
    started_at: null,
  });

// The toasts shown, as drawn in English.
const drawn = (toast: ReturnType<typeof vi.fn>) =>
  toast.mock.calls.map(([message, type]) => [renderMessage(message as Message, "en"), type]);

function setup(options: { generating?: boolean; readerState?: ReaderState; bootFailed?: boolean } = {}) {
  const work: PageWork = {
    abortGeneration: vi.fn(),
    resetGeneration: vi.fn(),
    abortReader: vi.fn(),
    settleReaderAfterCancel: vi.fn(),
    stopReading: vi.fn(),
    resetReader: vi.fn(),
  };
  const showToast = vi.fn();
  const hook = renderHook(() =>
    useEngineControl({
      mainShown: true,
      generating: options.generating ?? false,
      readerState: options.readerState ?? "idle",
      locale: "en",
      showToast,
      work: { current: work },
      bootFailed: options.bootFailed,
    }),
  );
  return { ...hook, work, showToast, toasts: () => drawn(showToast) };
}

describe("cancel", () => {
  it("delivered: no restart, page work stopped and settled, success toast; the token goes along", async () => {
    const host = installFakeHost({ get_backend_token: () => TOKEN, restart_backend: () => "ok" });
    const backend = fakeBackend({
      "/status": provenStatus(TOKEN),
      "/engine/state": idle,
      "/engine/cancel": () => jsonResponse(200, {}),
    });
    const { result, work, toasts } = setup();
    await act(() => result.current.cancelGeneration());
    expect(host.callsOf("restart_backend")).toHaveLength(0);
    // The listener proved itself first, without the token.
    expect(backend.requests[0].path).toBe("/status");
    expect(backend.requests[0].init?.headers).toBeUndefined();
    const cancel = backend.requests.find((r) => r.path === "/engine/cancel")!;
    expect(cancel.init?.method).toBe("POST");
    expect(cancel.init?.headers).toEqual({ "X-Kiv-Token": TOKEN });
    expect(work.abortGeneration).toHaveBeenCalled();
    expect(work.abortReader).toHaveBeenCalled();
    expect(work.resetGeneration).toHaveBeenCalled();
    expect(work.settleReaderAfterCancel).toHaveBeenCalled();
    expect(toasts()).toEqual([["Generation cancelled.", "success"]]);
    expect(result.current.cancelling).toBe(false);
  });

  it.each([
    ["401", () => jsonResponse(401, { detail: "Token backend manquant ou invalide." })],
    ["403", () => jsonResponse(403, { detail: "Forbidden" })],
    ["500", () => jsonResponse(500, { error: "x", code: "unexpected_error" })],
  ])("a cancel answered %s counts as delivered: nothing is restarted", async (_name, cancelRoute) => {
    const host = installFakeHost({ get_backend_token: () => TOKEN, restart_backend: () => "ok" });
    fakeBackend({ "/status": provenStatus(TOKEN), "/engine/state": idle, "/engine/cancel": cancelRoute });
    const { result, toasts } = setup();
    await act(() => result.current.cancelGeneration());
    expect(host.callsOf("restart_backend")).toHaveLength(0);
    expect(toasts()).toEqual([["Generation cancelled.", "success"]]);
  });

  it.each([
    ["hanging", (init?: RequestInit) => hangingFetch("", init)],
    ["refused connection", () => Promise.reject(new TypeError("Failed to fetch"))],
  ])("not delivered (%s) inside the host: restart, wait for the backend, then report", async (_name, cancelRoute) => {
    let restarted = false;
    let probesAfterRestart = 0;
    const proven = provenStatus(TOKEN);
    const host = installFakeHost({
      get_backend_token: () => TOKEN,
      restart_backend: () => {
        restarted = true;
        return "Backend restarted";
      },
    });
    fakeBackend({
      "/engine/state": idle,
      "/engine/cancel": cancelRoute as Route,
      "/status": (init, url) => {
        if (restarted) probesAfterRestart += 1;
        return proven(init, url);
      },
    });
    const { result, work, toasts } = setup();
    await act(async () => {
      const done = result.current.cancelGeneration();
      await advanceWithChecks(5_000, 500);
      await done;
    });
    expect(host.callsOf("restart_backend")).toHaveLength(1);
    // The restarted listener was checked again.
    expect(probesAfterRestart).toBeGreaterThanOrEqual(1);
    expect(work.settleReaderAfterCancel).toHaveBeenCalled();
    expect(toasts()).toEqual([["Generation cancelled.", "success"]]);
  });

  it("restart failing after an undelivered cancel: stop-order error, page state left as aborted", async () => {
    installFakeHost({
      get_backend_token: () => TOKEN,
      restart_backend: () => {
        throw "Le moteur est encore occupé.";
      },
    });
    fakeBackend({ "/status": provenStatus(TOKEN), "/engine/state": idle });
    const { result, work, toasts } = setup();
    await act(() => result.current.cancelGeneration());
    expect(work.abortGeneration).toHaveBeenCalled();
    expect(work.resetGeneration).not.toHaveBeenCalled();
    expect(toasts()).toEqual([["The Kiv engine received the stop order. Restart it if needed.", "error"]]);
    expect(result.current.cancelling).toBe(false);
  });

  it("outside the host an unreachable backend is still reported as cancelled, with no token asked", async () => {
    const backend = fakeBackend({});
    const { result, toasts } = setup();
    await act(() => result.current.cancelGeneration());
    const cancel = backend.requests.find((r) => r.path === "/engine/cancel")!;
    expect(cancel.init?.headers).toEqual({});
    expect(backend.requests.map((r) => r.path)).not.toContain("/engine/restart");
    expect(toasts()).toEqual([["Generation cancelled.", "success"]]);
  });
});

describe("reset", () => {
  it("inside the host restarts through the host and reports the engine back", async () => {
    const host = installFakeHost({ get_backend_token: () => TOKEN, restart_backend: () => "Backend restarted" });
    let tries = 0;
    const proven = provenStatus(TOKEN);
    fakeBackend({
      "/engine/state": idle,
      "/status": (init, url) => (++tries < 3 ? Promise.reject(new TypeError("Failed to fetch")) : proven(init, url)),
    });
    const { result, work, toasts } = setup();
    await act(async () => {
      const done = result.current.resetEngine();
      await advanceWithChecks(3_000, 500);
      await done;
    });
    expect(host.callsOf("restart_backend")).toHaveLength(1);
    expect(work.stopReading).toHaveBeenCalled();
    expect(work.resetGeneration).toHaveBeenCalled();
    expect(toasts()).toEqual([["Kiv engine reset. You can launch generation again.", "success"]]);
    expect(result.current.resetting).toBe(false);
  });

  it("inside the host says that the restart failed, with the host's reason, and the label turns unreachable", async () => {
    installFakeHost({
      restart_backend: () => {
        throw "Backend stopped immediately with status exit code: 1. Log: boom";
      },
    });
    fakeBackend({});
    const { result, toasts } = setup();
    await act(() => result.current.resetEngine());
    expect(toasts()).toEqual([
      ["Restarting the Kiv engine failed: Backend stopped immediately with status exit code: 1. Log: boom", "error"],
    ]);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(result.current.statusLabel).toBe("Engine unreachable");
  });

  it("outside the host posts force=true without a token and says restart requested when nothing answers in 25 s", async () => {
    const backend = fakeBackend({
      "/engine/restart": () => jsonResponse(401, { detail: "Token backend manquant ou invalide." }),
    });
    const { result, toasts } = setup();
    await act(async () => {
      const done = result.current.resetEngine();
      await vi.advanceTimersByTimeAsync(26_000);
      await done;
    });
    const restart = backend.requests.find((r) => r.path === "/engine/restart")!;
    expect(restart.init?.headers).toBeUndefined();
    expect(restart.init?.keepalive).toBe(true);
    expect((restart.init?.body as FormData).get("force")).toBe("true");
    expect(toasts()).toEqual([["Restart requested. Wait a few seconds, then try again.", "error"]]);
  });
});

describe("waiting for a restarted backend", () => {
  it("keeps to its deadline against a /status that accepts and never answers", async () => {
    const backend = fakeBackend({ "/status": (init) => hangingFetch("", init) });
    const onUp = vi.fn(async () => undefined);
    let result: string | undefined;
    void waitForBackendRestart(25_000, onUp).then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(25_000);
    // The last try is cut at the deadline; only its 700 ms pause remains.
    expect(result).toBeUndefined();
    await vi.advanceTimersByTimeAsync(700);
    expect(result).toBe("silent");
    expect(onUp).not.toHaveBeenCalled();
    expect(backend.count("/status")).toBe(5);
    expect(backend.requests[0].init?.cache).toBe("no-store");
  });

  it("reads the engine state once the backend answers, then reports it back", async () => {
    let tries = 0;
    fakeBackend({ "/status": () => (++tries < 3 ? jsonResponse(503, {}) : jsonResponse(200, { status: "ok" })) });
    const onUp = vi.fn(async () => undefined);
    let result: string | undefined;
    void waitForBackendRestart(25_000, onUp).then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(1_400);
    expect(result).toBe("back");
    expect(onUp).toHaveBeenCalledTimes(1);
  });
});

describe("polling", () => {
  it("reads every 3 s while idle, every 2 s while busy, without overlapping reads", async () => {
    installFakeHost({ get_backend_token: () => TOKEN });
    let slow = false;
    const backend = fakeBackend({
      "/status": provenStatus(TOKEN),
      "/engine/state": (init) => (slow ? hangingFetch("", init) : idle()),
    });
    const idleHook = setup();
    // The listener's check, then the first read.
    await act(settleChecks);
    await act(() => vi.advanceTimersByTimeAsync(9_100));
    expect(backend.count("/engine/state")).toBe(4);
    idleHook.unmount();

    // A generation makes the page busy: reads every 2 s.
    const before = backend.count("/engine/state");
    const busy = renderHook(() =>
      useEngineControl({
        mainShown: true,
        generating: true,
        readerState: "idle",
        locale: "en",
        showToast: vi.fn(),
        work: { current: IDLE_WORK },
      }),
    );
    await act(() => vi.advanceTimersByTimeAsync(6_100));
    const busyReads = backend.count("/engine/state") - before;
    expect(busyReads).toBe(4);

    // A hung read (5 s time-out) is not stacked with more reads.
    slow = true;
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(backend.count("/engine/state") - before - busyReads).toBeLessThanOrEqual(2);
    busy.unmount();
  });

  it("reads nothing while the page is hidden", async () => {
    const backend = fakeBackend({ "/engine/state": idle });
    const hidden = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    const hook = setup();
    await act(() => vi.advanceTimersByTimeAsync(9_100));
    expect(backend.count("/engine/state")).toBe(1); // the read when the screen appeared
    hidden.mockReturnValue("visible");
    await act(async () => {
      document.dispatchEvent(new Event("visibilitychange"));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(backend.count("/engine/state")).toBe(2);
    hook.unmount();
    hidden.mockRestore();
  });
});

describe("engine reachability", () => {
  it("follows the facts: boot failure, good read, the host's event, failed read, good read", async () => {
    const host = installFakeHost({ get_backend_token: () => TOKEN });
    let up = false;
    const down = () => Promise.reject(new TypeError("Failed to fetch"));
    const proven = provenStatus(TOKEN);
    const backend = fakeBackend({
      "/status": (init, url) => (up ? proven(init, url) : down()),
      "/engine/state": () => (up ? idle() : down()),
    });
    const { result, unmount } = setup({ bootFailed: true });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(result.current.statusLabel).toBe("Engine unreachable");
    expect(result.current.statusKind).toBe("unreachable");

    up = true;
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    await act(settleChecks);
    expect(result.current.statusLabel).toBe("Engine ready");

    // The host saw its backend end: unreachable at once, before any read; the
    // listener is checked again before the next read.
    const probes = backend.count("/status");
    await act(async () => host.emit("backend-exited", { code: null, signal: 9, last_log_line: "" }));
    expect(result.current.statusLabel).toBe("Engine unreachable");
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    await act(settleChecks);
    expect(result.current.statusLabel).toBe("Engine ready");
    expect(backend.count("/status")).toBe(probes + 1);

    // A dead engine shows within 5 s without any event.
    up = false;
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(result.current.statusLabel).toBe("Engine unreachable");
    unmount();
    await vi.advanceTimersByTimeAsync(0);
    expect(host.listeners("backend-exited")).toBe(0);
  });

  it("reads the state in a plain browser too", async () => {
    const backend = fakeBackend({});
    const { result, unmount } = setup();
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(backend.count("/engine/state")).toBe(2);
    expect(result.current.statusLabel).toBe("Engine unreachable");
    unmount();
  });
});
