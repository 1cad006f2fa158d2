import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/App";
import { overlayToClose, type OverlayName } from "../src/lib/overlays";
import { installFakeHost, jsonResponse, removeFakeHost } from "./fakeHost";

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
});
afterEach(() => {
  removeFakeHost();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function renderApp() {
  render(<App />);
  await act(() => vi.advanceTimersByTimeAsync(0));
}

describe("shell", () => {
  it("outside the host opens the main screen, saves the language and switches every text at once", async () => {
    // No backend answers this page.
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))),
    );
    localStorage.setItem("kiv.locale", "fr");
    await renderApp();
    expect(screen.getByText("Lecture et clonage vocal local")).toBeTruthy();
    expect(document.documentElement.lang).toBe("fr");
    fireEvent.click(screen.getByRole("button", { name: "EN" }));
    expect(screen.getByText("Local voice reading and cloning")).toBeTruthy();
    expect(screen.getByText("Engine unreachable")).toBeTruthy();
    expect(localStorage.getItem("kiv.locale")).toBe("en");
    expect(document.documentElement.lang).toBe("en");
    expect(document.title).toBe("Kiv");
  });

  it("carries the language chosen on the setup screen to the main screen", async () => {
    const host = installFakeHost({
      check_runtime: () => false,
      install_runtime: () => "Installation started",
      start_backend: () => "Backend started",
    });
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => jsonResponse(200, { status: "ok" })),
    );
    localStorage.setItem("kiv.locale", "fr");
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "EN" }));
    fireEvent.click(screen.getByRole("button", { name: /Configure the Kiv engine/ }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(host.callsOf("install_runtime")[0].args).toEqual({ locale: "en" });
    act(() => host.emit("install-success", "done"));
    fireEvent.click(screen.getByRole("button", { name: /Launch Kiv/ }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText("Local voice reading and cloning")).toBeTruthy();
    expect(localStorage.getItem("kiv.locale")).toBe("en");
  });

  it("shows one toast at a time; a replacing toast stays a full 3.5 s", async () => {
    let n = 0;
    installFakeHost({
      check_runtime: () => {
        throw "boom";
      },
      get_update_manifest: () => ({ version: `3.0.${n++}`, url: "https://example.org/" }),
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: /^(Check for update|Rechercher une mise à jour)$/ }));
    await act(() => vi.advanceTimersByTimeAsync(800));
    fireEvent.click(screen.getByRole("button", { name: /^(Check for update|Rechercher une mise à jour)$/ }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    const toasts = () => [...document.querySelectorAll(".toast")].map((t) => t.textContent);
    expect(toasts()).toHaveLength(1);
    expect(toasts()[0]).toMatch(/3\.0\.1/);
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(toasts()).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(toasts()).toHaveLength(0);
  });

  it("closes an overlay with Escape, its backdrop or its close button, not with a click inside", async () => {
    await renderApp();
    const legal = () => document.querySelector('[data-overlay="legal"]');
    fireEvent.click(screen.getByRole("button", { name: /Terms of use and licenses|Conditions d'utilisation/ }));
    fireEvent.click(screen.getByRole("dialog"));
    expect(legal()).not.toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(legal()).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Terms of use and licenses|Conditions d'utilisation/ }));
    fireEvent.click(legal()!);
    expect(legal()).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Local API|API locale/ }));
    fireEvent.click(screen.getByRole("button", { name: /^(Cancel|Annuler)$/ }));
    expect(document.querySelector('[data-overlay="localApi"]')).toBeNull();
  });

  it("suppresses the context menu", async () => {
    await renderApp();
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.body.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
  });
});

describe("Escape priority", () => {
  const none: Record<OverlayName, boolean> = {
    clearConfirmation: false,
    voiceDeletion: false,
    consent: false,
    localApi: false,
    legal: false,
  };
  it.each([
    [{}, null],
    [{ legal: true, localApi: true }, "localApi"],
    [{ legal: true, consent: true }, "consent"],
    [{ consent: true, voiceDeletion: true }, "voiceDeletion"],
    [{ voiceDeletion: true, clearConfirmation: true, legal: true }, "clearConfirmation"],
  ])("%j closes %s first", (open, expected) => {
    expect(overlayToClose({ ...none, ...open })).toBe(expected);
  });
});
