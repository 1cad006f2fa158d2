import { afterEach, describe, expect, it, vi } from "vitest";
import {
  expectedProof,
  forgetListenerCheck,
  portHolder,
  probeListener,
  startBackendCommand,
  trustedBackendToken,
  waitForTrustedBackend,
} from "../../src/lib/listenerCheck";
import { fakeBackend, installFakeHost, jsonResponse, provenStatus, removeFakeHost, statusProof } from "../fakeHost";

const TOKEN = "5a".repeat(32);
const challengeOf = (url: string) => new URL(url).searchParams.get("challenge") ?? "";

afterEach(() => {
  removeFakeHost();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("probe of the listener", () => {
  it("computes the service's proof (the same HMAC as an independent implementation)", async () => {
    const url = `http://127.0.0.1:47637/status?challenge=${"0f".repeat(32)}`;
    expect(await expectedProof(TOKEN, "0f".repeat(32))).toBe(statusProof(TOKEN, url));
  });

  it.each<[string, string, (init: RequestInit | undefined, url: string) => Response | Promise<Response>]>([
    ["the right proof", "ours", provenStatus(TOKEN)],
    ["the proof made with another token", "foreign", provenStatus("77".repeat(32))],
    ["no proof", "foreign", () => jsonResponse(200, { status: "ok" })],
    ["the challenge echoed as proof", "foreign", (_i, url) => jsonResponse(200, { proof: challengeOf(url) })],
    [
      "the right proof in upper case",
      "foreign",
      (_i, url) => jsonResponse(200, { proof: statusProof(TOKEN, url).toUpperCase() }),
    ],
    ["a proof that is not text", "foreign", () => jsonResponse(200, { proof: 12 })],
    ["200 JSON to everything", "foreign", () => jsonResponse(200, { status: "idle", ok: true })],
    ["200 that is not JSON", "foreign", () => new Response("<html></html>", { status: 200 })],
    ["a 404 that allows the page's origin", "foreign", () => jsonResponse(404, { detail: "Not Found" })],
    ["a refused connection", "silent", () => Promise.reject(new TypeError("Failed to fetch"))],
  ])("a listener answering %s is %s", async (_name, verdict, route) => {
    const backend = fakeBackend({ "/status": route });
    expect(await probeListener(TOKEN)).toBe(verdict);
    const [probe] = backend.requests;
    // One GET with a fresh 64-hex challenge; the token never leaves the page.
    expect(backend.requests).toHaveLength(1);
    expect(challengeOf(probe.url)).toMatch(/^[0-9a-f]{64}$/);
    expect(probe.init?.method).toBeUndefined();
    expect(probe.init?.headers).toBeUndefined();
    expect(probe.init?.body).toBeUndefined();
    expect(probe.url).not.toContain(TOKEN);
  });

  it("uses a new challenge for every probe", async () => {
    const backend = fakeBackend({ "/status": provenStatus(TOKEN) });
    await probeListener(TOKEN);
    await probeListener(TOKEN);
    const [first, second] = backend.requests.map((r) => challengeOf(r.url));
    expect(first).not.toBe(second);
  });
});

describe("requests inside the host", () => {
  const foreignReading = { port: 47637, state: "foreign", account: "nobody", program: null };

  it("checks once, and again after the engine was unreachable", async () => {
    installFakeHost({ get_backend_token: TOKEN });
    const backend = fakeBackend({ "/status": provenStatus(TOKEN) });
    expect(await trustedBackendToken()).toBe(TOKEN);
    expect(await trustedBackendToken()).toBe(TOKEN);
    expect(backend.count("/status")).toBe(1);
    forgetListenerCheck();
    expect(await trustedBackendToken()).toBe(TOKEN);
    expect(backend.count("/status")).toBe(2);
  });

  it("refuses while another program holds the port, asking nothing more of it, until a start", async () => {
    const host = installFakeHost({ get_backend_token: TOKEN, backend_listener: foreignReading, start_backend: null });
    let stranger = true;
    const proven = provenStatus(TOKEN);
    const backend = fakeBackend({
      "/status": (init, url) => (stranger ? jsonResponse(200, { status: "ok" }) : proven(init, url)),
    });
    await expect(trustedBackendToken()).rejects.toMatchObject({ name: "PortTakenError" });
    expect(portHolder()).toEqual({ port: 47637, account: "nobody", program: null });
    await expect(trustedBackendToken()).rejects.toMatchObject({ name: "PortTakenError" });
    expect(backend.count("/status")).toBe(1);
    expect(host.callsOf("backend_listener")).toHaveLength(1);

    // The stranger left; the host's start and a new check find the engine.
    stranger = false;
    await startBackendCommand("start_backend");
    expect(portHolder()).toBeNull();
    expect(await trustedBackendToken()).toBe(TOKEN);
  });

  it("takes a start refused over a held port as the port taken, and says nothing for another refusal", async () => {
    const held = "127.0.0.1:47637 is held by another program, not by the Kiv backend.";
    const host = installFakeHost({ start_backend: { reject: held }, backend_listener: foreignReading });
    fakeBackend({});
    await expect(startBackendCommand("start_backend")).rejects.toBe(held);
    expect(portHolder()).toMatchObject({ account: "nobody" });

    host.commands.backend_listener = { port: 47637, state: "none", account: null, program: null };
    host.commands.start_backend = { reject: "spawn failed" };
    await expect(startBackendCommand("start_backend")).rejects.toBe("spawn failed");
    expect(portHolder()).toBeNull();
  });

  it("is refused without a probe while the host hands no token and nothing holds the port", async () => {
    installFakeHost({
      get_backend_token: { reject: "the backend is not running" },
      backend_listener: { port: 47637, state: "none", account: null, program: null },
    });
    const backend = fakeBackend({});
    await expect(trustedBackendToken()).rejects.toMatchObject({ name: "TypeError" });
    expect(backend.requests).toHaveLength(0);
    expect(portHolder()).toBeNull();
  });

  it("outside the host sends without a token and checks nothing", async () => {
    const backend = fakeBackend({});
    expect(await trustedBackendToken()).toBeNull();
    expect(backend.requests).toHaveLength(0);
  });
});

describe("waiting for the started service", () => {
  it("waits through refusals and silence until the proof holds", async () => {
    let up = false;
    installFakeHost({
      get_backend_token: () => {
        if (!up) throw "the backend is not running";
        return TOKEN;
      },
      backend_listener: { port: 47637, state: "none", account: null, program: null },
    });
    const backend = fakeBackend({ "/status": provenStatus(TOKEN) });
    setTimeout(() => (up = true), 30);
    expect(await waitForTrustedBackend(5_000, 10)).toBe("ours");
    expect(backend.count("/status")).toBe(1);
  });

  it("stops at the first answer without the proof", async () => {
    installFakeHost({ get_backend_token: TOKEN, backend_listener: { port: 47637, state: "none" } });
    const backend = fakeBackend({ "/status": () => jsonResponse(404, {}) });
    expect(await waitForTrustedBackend(5_000, 10)).toBe("foreign");
    expect(backend.count("/status")).toBe(1);
    // The host could not name the holder; the page still knows the port is taken.
    expect(portHolder()).toEqual({ port: 47637, account: null, program: null });
  });
});
