import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useUpdateCheck } from "../src/hooks/useUpdateCheck";
import { APP_VERSION, compareVersions } from "../src/lib/update";
import { installFakeHost, removeFakeHost } from "./fakeHost";

afterEach(() => {
  removeFakeHost();
  vi.unstubAllGlobals();
});

describe("compareVersions", () => {
  it.each([
    ["2.2.15", "2.2.14", 1],
    ["2.3", "2.2.14", 1],
    ["2.3b", "2.2.14", 1],
    ["2.2.14", "2.2.14", 0],
    ["2.2.14-beta", "2.2.14", 0],
    ["2.2.14.0", "2.2.14", 0],
    ["02.2.14", "2.2.14", 0],
    ["2.2.9", "2.2.14", -1],
    ["2.10.0", "2.9.9", 1],
    ["2.2.14.1", "2.2.14", 1],
    ["2.2.14", "2.2.14.1", -1],
    ["", "0.0.0", 0],
  ])("compareVersions(%j, %j) = %i", (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
  });

  it("uses the repository's version", () => {
    expect(APP_VERSION).toBe("2.2.14");
  });
});

describe("checkForUpdate", () => {
  async function check(manifest: unknown, locale: "fr" | "en" = "en") {
    const host = installFakeHost({
      get_update_manifest: () => {
        if (manifest instanceof Error) throw manifest.message;
        return manifest;
      },
    });
    const showToast = vi.fn();
    const { result } = renderHook(() => useUpdateCheck(locale, showToast));
    await act(() => result.current.checkForUpdate());
    return { state: result.current.updateState, toasts: showToast.mock.calls, host };
  }

  it("announces a newer version with its notes in the line and without them in the toast", async () => {
    const { state, toasts } = await check({ version: "2.3.0", url: "https://example.org/kiv.deb", notes: "Faster." });
    expect(state).toEqual({ status: "available", message: "Update 2.3.0 is available. Faster.", url: "https://example.org/kiv.deb" });
    expect(toasts).toEqual([["Update 2.3.0 is available.", "success"]]);
  });

  it("names the application's own version when the manifest is older", async () => {
    const { state, toasts } = await check({ version: "2.2.9", url: "https://example.org/" }, "fr");
    expect(state).toEqual({ status: "latest", message: "Kiv est à jour (2.2.14)." });
    expect(toasts).toEqual([["Kiv est à jour (2.2.14).", "success"]]);
  });

  it.each([
    ["an empty url", { version: "2.3.0", url: "" }],
    ["no version", { url: "https://example.org/" }],
    ["a rejected command", new Error("update_network_unavailable: offline")],
  ])("reports an error for %s", async (_name, manifest) => {
    const { state, toasts } = await check(manifest);
    expect(state).toEqual({ status: "error", message: "Unable to check for updates right now." });
    expect(toasts).toEqual([["Unable to check for updates right now.", "error"]]);
  });

  it("offers no download link for an address that is not https", async () => {
    const { state } = await check({ version: "9.0.0", url: "javascript:alert(1)" });
    expect(state.status).toBe("available");
    expect(state.url).toBeUndefined();
  });

  it("reads the manifest over HTTP outside the host and fails on a non-ok answer", async () => {
    const fetchSpy = vi.fn(async (_url: string, _init?: RequestInit) => new Response("", { status: 404 }));
    vi.stubGlobal("fetch", fetchSpy);
    const showToast = vi.fn();
    const { result } = renderHook(() => useUpdateCheck("en", showToast));
    await act(() => result.current.checkForUpdate());
    expect(result.current.updateState.status).toBe("error");
    expect(fetchSpy.mock.calls[0][0]).toMatch(/\/release\/update\.json$/);
    expect(fetchSpy.mock.calls[0][1]).toMatchObject({ cache: "no-store" });
  });
});
