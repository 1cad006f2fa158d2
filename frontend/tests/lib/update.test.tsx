import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useUpdateCheck, type UpdateState } from "../../src/lib/hooks/useUpdateCheck";
import { renderMessage, type Message } from "../../src/lib/i18n/message";
import { APP_VERSION, compareVersions } from "../../src/lib/update";
import { installFakeHost, removeFakeHost } from "../fakeHost";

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
    const { result } = renderHook(() => useUpdateCheck(showToast));
    await act(() => result.current.checkForUpdate());
    // As drawn in `locale`: the status line and the toasts.
    const drawn = (state: UpdateState) => {
      const line = (state.message ? renderMessage(state.message, locale) : "") + (state.notes ? ` ${state.notes}` : "");
      return { status: state.status, message: line, ...(state.url ? { url: state.url } : {}) };
    };
    const toasts = showToast.mock.calls.map(([message, type]) => [renderMessage(message as Message, locale), type]);
    return { state: drawn(result.current.updateState), raw: result.current.updateState, toasts, host };
  }

  it("announces a newer version with its notes in the line and without them in the toast", async () => {
    const { state, toasts } = await check({ version: "2.3.0", url: "https://example.org/kiv.deb", notes: "Faster." });
    expect(state).toEqual({
      status: "available",
      message: "Update 2.3.0 is available. Faster.",
      url: "https://example.org/kiv.deb",
    });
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

  it.each(["javascript:alert(1)", "http://example.org/kiv.deb", "file:///etc/passwd"])(
    "reports a download address that is not https (%s) as an error, not as an update",
    async (url) => {
      const { state, toasts } = await check({ version: "9.0.0", url });
      expect(state).toEqual({ status: "error", message: "Unable to check for updates right now." });
      expect(toasts).toEqual([["Unable to check for updates right now.", "error"]]);
    },
  );

  it("draws the status line in the language shown now", async () => {
    const { raw } = await check({ version: "2.3.0", url: "https://example.org/" }, "fr");
    expect(renderMessage(raw.message!, "en")).toBe("Update 2.3.0 is available.");
  });

  it("reads the manifest over HTTP outside the host and fails on a non-ok answer", async () => {
    const fetchSpy = vi.fn(async (_url: string, _init?: RequestInit) => new Response("", { status: 404 }));
    vi.stubGlobal("fetch", fetchSpy);
    const showToast = vi.fn();
    const { result } = renderHook(() => useUpdateCheck(showToast));
    await act(() => result.current.checkForUpdate());
    expect(result.current.updateState.status).toBe("error");
    expect(fetchSpy.mock.calls[0][0]).toMatch(/\/release\/update\.json$/);
    expect(fetchSpy.mock.calls[0][1]).toMatchObject({ cache: "no-store" });
  });
});
