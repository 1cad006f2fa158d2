import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  BACKEND_URL,
  BackendError,
  backendErrorText,
  backendToken,
  fetchWithTimeout,
  generationErrorText,
  heldBackendToken,
  invokeCommand,
  isConnectionFailure,
  openExternal,
  tokenHeaders,
} from "../../src/lib/bridge";
import { waitForTrustedBackend } from "../../src/lib/listenerCheck";
import { hangingFetch, installFakeHost, jsonResponse, removeFakeHost } from "../fakeHost";

afterEach(() => {
  removeFakeHost();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("access token", () => {
  it("is never asked for or sent outside the host", async () => {
    expect(await backendToken()).toBeNull();
    expect(tokenHeaders(await backendToken())).toEqual({});
  });

  it("is asked of the host once, retried after a failure, then served from memory", async () => {
    let fail = true;
    const host = installFakeHost({
      get_backend_token: () => {
        if (fail) throw "token unavailable";
        return "ab".repeat(32);
      },
    });
    expect(await backendToken()).toBeNull();
    expect(heldBackendToken()).toBeNull();
    fail = false;
    expect(await backendToken()).toBe("ab".repeat(32));
    expect(await backendToken()).toBe("ab".repeat(32));
    expect(host.callsOf("get_backend_token")).toHaveLength(2);
    expect(tokenHeaders(await backendToken())).toEqual({ "X-Kiv-Token": "ab".repeat(32) });
  });

  it.each([[null], [undefined], [""]])("gives no header for %j", (token) => {
    expect(tokenHeaders(token)).toEqual({});
  });
});

describe("invokeCommand", () => {
  it("hands byte arrays over unconverted and rejects with plain text", async () => {
    const host = installFakeHost({
      save_audio_file: () => "ok",
      fail: () => {
        throw "save_cancelled";
      },
    });
    const bytes = new Uint8Array([1, 2, 255]);
    const buffer = new Uint8Array([7, 8]).buffer;
    const view = new DataView(new Uint8Array([0, 9, 10, 0]).buffer, 1, 2);
    await invokeCommand("save_audio_file", { bytes, buffer, view, fileName: "a.wav" });
    const sent = host.calls[0].args as Record<string, unknown>;
    expect(sent.bytes).toBe(bytes);
    expect(sent.buffer).toBe(buffer);
    expect(Array.from(sent.view as Uint8Array)).toEqual([9, 10]);
    expect(sent.fileName).toBe("a.wav");
    await expect(invokeCommand("fail")).rejects.toBe("save_cancelled");
  });
});

describe("waits for the host", () => {
  beforeEach(() => vi.useFakeTimers());

  it.each([
    ["get_backend_token", 30_000, "fr", "L'application Kiv n'a pas répondu dans le délai de 30 s."],
    ["check_runtime", 120_000, "en", "The Kiv application did not answer within 2 min."],
    ["save_audio_url", 30 * 60_000, "fr", "L'application Kiv n'a pas répondu dans le délai de 30 min."],
    ["install_runtime", 60 * 60_000, "en", "The Kiv application did not answer within 60 min."],
  ])("%s is given up after its bound, with the reason in the page's language", async (cmd, bound, locale, text) => {
    localStorage.setItem("kiv.locale", locale);
    installFakeHost({ [cmd]: { gate: "never" } });
    let outcome: unknown = "pending";
    invokeCommand(cmd).catch((reason) => (outcome = reason));
    await vi.advanceTimersByTimeAsync(bound - 1);
    expect(outcome).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(outcome).toBe(text);
    localStorage.removeItem("kiv.locale");
  });

  it("a host answer within the bound is kept as it is", async () => {
    const host = installFakeHost({ check_runtime: { gate: "later", value: true } });
    const reply = invokeCommand("check_runtime");
    await vi.advanceTimersByTimeAsync(119_000);
    host.release("later");
    expect(await reply).toBe(true);
  });
});

describe("fetchWithTimeout", () => {
  beforeEach(() => vi.useFakeTimers());

  it("aborts a request that outlasts its time-out with an abort error", async () => {
    vi.stubGlobal("fetch", vi.fn(hangingFetch));
    const request = fetchWithTimeout(`${BACKEND_URL}/status`, {}, 1_500);
    const outcome = expect(request).rejects.toMatchObject({ name: "AbortError" });
    await vi.advanceTimersByTimeAsync(1_499);
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    await outcome;
  });

  it("returns an answer of any status and clears its timer", async () => {
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => jsonResponse(500, { error: "x" })),
    );
    const response = await fetchWithTimeout(`${BACKEND_URL}/status`, { method: "GET" }, 5_000);
    expect(response.status).toBe(500);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("uses the caller's abort signal instead of its own time-out", async () => {
    const fetchSpy = vi.fn(hangingFetch);
    vi.stubGlobal("fetch", fetchSpy);
    const caller = new AbortController();
    let settled = false;
    const request = fetchWithTimeout(`${BACKEND_URL}/generate_voice`, { method: "POST", signal: caller.signal }, 1_000);
    void request.catch(() => {}).finally(() => (settled = true));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(settled).toBe(false);
    expect(fetchSpy.mock.calls[0][1]?.signal).toBe(caller.signal);
    caller.abort();
    await expect(request).rejects.toMatchObject({ name: "AbortError" });
  });
});

describe("openExternal", () => {
  it("outside the host opens a new tab with no opener and no referrer", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await openExternal("https://example.org/kiv.deb");
    expect(open).toHaveBeenCalledWith("https://example.org/kiv.deb", "_blank", "noopener,noreferrer");
  });

  it("inside the host asks the opener and rejects when it fails", async () => {
    const host = installFakeHost();
    const open = vi.spyOn(window, "open");
    await openExternal("https://example.org/a");
    expect(host.opened).toEqual(["https://example.org/a"]);
    window.__KIV_HOST__!.openUrl = () => Promise.reject("no handler for https");
    await expect(openExternal("https://example.org/b")).rejects.toBe("no handler for https");
    expect(open).not.toHaveBeenCalled();
  });
});

describe("waiting for the backend outside the host", () => {
  beforeEach(() => vi.useFakeTimers());

  it("returns true as soon as /status answers ok", async () => {
    let tries = 0;
    vi.stubGlobal("fetch", async (url: string) => {
      expect(url).toBe(`${BACKEND_URL}/status`);
      tries += 1;
      if (tries < 4) throw new TypeError("Failed to fetch");
      return tries === 4 ? new Response("", { status: 503 }) : jsonResponse(200, { status: "ok" });
    });
    const result = waitForTrustedBackend(60_000);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await result).toBe("ours");
    expect(tries).toBe(5);
  });

  it("gives up after the deadline against a backend that never answers: twelve tries of 5 s + 1 s", async () => {
    const fetchSpy = vi.fn(hangingFetch);
    vi.stubGlobal("fetch", fetchSpy);
    let settled: string | undefined;
    void waitForTrustedBackend(60_000).then((v) => (settled = v));
    await vi.advanceTimersByTimeAsync(59_000);
    expect(settled).toBeUndefined();
    await vi.advanceTimersByTimeAsync(7_000);
    expect(settled).toBe("silent");
    expect(fetchSpy.mock.calls.length).toBeLessThanOrEqual(12);
    expect(fetchSpy.mock.calls.length).toBeGreaterThanOrEqual(10);
  });
});

describe("backendErrorText", () => {
  const text = (body: string, type: string) => new Response(body, { status: 500, headers: { "content-type": type } });
  it.each([
    [
      "error field of a 409",
      jsonResponse(409, { error: "Le moteur kiv est déjà occupé.", code: "engine_busy" }),
      "Le moteur kiv est déjà occupé.",
    ],
    [
      "detail of a 401",
      jsonResponse(401, { detail: "Token backend manquant ou invalide." }),
      "Token backend manquant ou invalide.",
    ],
    ["empty error falls to detail", jsonResponse(400, { error: "", detail: "x" }), "x"],
    ["validation list", jsonResponse(422, { detail: [{ loc: ["body", "text"], msg: "required" }] }), "FALLBACK"],
    ["broken JSON", text("{not json", "application/json; charset=utf-8"), "FALLBACK"],
    ["plain text body", text("Internal Server Error", "text/plain"), "Internal Server Error"],
    ["empty plain body", text("", "text/plain"), "FALLBACK"],
  ])("%s", async (_name, response, expected) => {
    expect(await backendErrorText(response, "FALLBACK")).toBe(expected);
  });
});

describe("generationErrorText and isConnectionFailure", () => {
  const named = (name: string, message: string) => Object.assign(new Error(message), { name });
  it.each([
    ["abort", new DOMException("The user aborted a request.", "AbortError"), "fr", "Génération annulée."],
    ["WebKit abort whose text mentions fetch", named("AbortError", "Fetch is aborted"), "en", "Generation cancelled."],
    [
      "time-out",
      new DOMException("signal timed out", "TimeoutError"),
      "en",
      "The Kiv engine took too long to answer. Restart the engine if the problem persists.",
    ],
    [
      "unreachable",
      new TypeError("Failed to fetch"),
      "fr",
      `Impossible de joindre le moteur Kiv sur ${BACKEND_URL}. Relancez le moteur puis réessayez.`,
    ],
    [
      "backend's own text",
      new Error("Le moteur vocal a rencontré une erreur inattendue. Consultez les logs backend pour le détail."),
      "fr",
      "Le moteur vocal a rencontré une erreur inattendue. Consultez les logs backend pour le détail.",
    ],
    [
      "caller's mistake named by its code",
      new BackendError("Voix de lecture non supportée : Z9.", "invalid_field", 400),
      "en",
      "The Kiv engine refused the request. Check the text and the chosen voice.",
    ],
    ["two-letter name rewritten", new Error("Le moteur XY est occupé."), "fr", "Le moteur Kiv est occupé."],
    ["longer capitals kept", new Error("Le moteur KIVA est occupé."), "fr", "Le moteur KIVA est occupé."],
    [
      "technical text",
      new Error("CUDA out of memory"),
      "fr",
      "Le moteur Kiv n'a pas pu terminer la génération. Relancez le moteur si le problème persiste.",
    ],
    [
      "host rejection text",
      "restart failed: engine",
      "en",
      "The Kiv engine could not complete generation. Restart the engine if the problem persists.",
    ],
  ] as const)("%s", (_name, error, locale, expected) => {
    expect(generationErrorText(error, locale)).toBe(expected);
  });

  it.each([
    [new TypeError("Load failed"), true],
    [new Error("NetworkError when attempting to fetch resource."), true],
    ["Failed to fetch", true],
    [named("AbortError", "Fetch is aborted"), false],
    [new Error("Erreur serveur (500)."), false],
  ])("isConnectionFailure(%s) = %s", (error, expected) => {
    expect(isConnectionFailure(error)).toBe(expected);
  });
});
