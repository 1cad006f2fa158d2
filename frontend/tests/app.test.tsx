import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/App";
import { overlayToClose, type OverlayName } from "../src/lib/overlays";
import { appStore } from "../src/store";
import { installFakeHost, jsonResponse, provenStatus, removeFakeHost, settleChecks } from "./fakeHost";

const TOKEN = "a7".repeat(32);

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
      get_backend_token: TOKEN,
    });
    const proven = provenStatus(TOKEN);
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string) => proven(undefined, url)),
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
    await act(settleChecks);
    expect(screen.getByText("Local voice reading and cloning")).toBeTruthy();
    expect(localStorage.getItem("kiv.locale")).toBe("en");
  });

  it("while another program holds the engine's port: the row names it, step 3 is locked, nothing is sent, a reset says the same", async () => {
    const held = "127.0.0.1:47637 is held by another program, not by the Kiv backend.";
    const host = installFakeHost({
      check_runtime: true,
      start_backend: { reject: held },
      restart_backend: { reject: held },
      get_backend_token: { reject: "the Kiv backend is not running" },
      backend_listener: { port: 47637, state: "foreign", account: "nobody", program: "python3" },
    });
    const fetchSpy = vi.fn(async (_url: string) => jsonResponse(200, { status: "idle" }));
    vi.stubGlobal("fetch", fetchSpy);
    vi.spyOn(console, "error").mockImplementation(() => {});
    localStorage.setItem("kiv.locale", "fr");
    act(() =>
      appStore.setState({
        contentMode: "direct",
        directText: "Bonjour",
        selectedVoice: "kiv_fr_f_01",
        hasVoiceSource: true,
      }),
    );
    await renderApp();
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    const row = screen.getByTestId("engine-status");
    const step3 = () => document.querySelector('[data-step="3"]')!;
    expect(row.getAttribute("data-state")).toBe("portTaken");
    expect(row.textContent).toBe(
      "Port 47637 occupé par un autre programme (python3, compte nobody) : le moteur Kiv ne peut pas démarrer.",
    );
    expect(step3().hasAttribute("inert")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "EN" }));
    expect(row.textContent).toBe(
      "Port 47637 is held by another program (python3, account nobody): the Kiv engine cannot start.",
    );

    fireEvent.click(screen.getByRole("button", { name: /Reset engine/ }));
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(host.callsOf("restart_backend")).toHaveLength(1);
    expect([...document.querySelectorAll(".toast")].map((t) => t.textContent)).toEqual([
      "Port 47637 is held by another program (python3, account nobody): the Kiv engine cannot start.",
    ]);
    expect(screen.getByTestId("engine-status").getAttribute("data-state")).toBe("portTaken");
    expect(fetchSpy).not.toHaveBeenCalled();

    // The other program is gone: the next reset finds the user's own engine.
    host.commands.restart_backend = "Backend restarted";
    host.commands.get_backend_token = TOKEN;
    host.commands.backend_listener = { port: 47637, state: "ours", account: "me", program: "python3" };
    const proven = provenStatus(TOKEN);
    fetchSpy.mockImplementation(async (url: string) =>
      url.includes("/status") ? proven(undefined, url) : jsonResponse(200, { status: "idle" }),
    );
    fireEvent.click(screen.getByRole("button", { name: /Reset engine/ }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    await act(settleChecks);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByTestId("engine-status").textContent).toBe("Engine ready");
    expect(step3().hasAttribute("inert")).toBe(false);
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
