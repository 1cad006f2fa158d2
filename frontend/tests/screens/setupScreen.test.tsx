import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SetupScreen } from "../../src/screens/SetupScreen";
import { appStore } from "../../src/store";
import { hangingFetch, installFakeHost, jsonResponse, provenStatus, removeFakeHost, settleChecks } from "../fakeHost";

const TOKEN = "3e".repeat(32);

afterEach(() => {
  removeFakeHost();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function startInstall(commands: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const host = installFakeHost({
    install_runtime: () => "Installation démarrée",
    get_backend_token: () => TOKEN,
    backend_listener: () => ({ port: 47637, state: "none", account: null, program: null }),
    ...commands,
  });
  const onComplete = vi.fn();
  appStore.setState({ locale: "fr" });
  render(<SetupScreen onComplete={onComplete} />);
  await act(async () => fireEvent.click(screen.getByRole("button", { name: /Configurer le moteur Kiv/ })));
  return { host, onComplete, emit: (event: string, payload: unknown) => act(() => host.emit(event, payload)) };
}

describe("setup screen installation", () => {
  it("follows status and progress events, rounding to the nearest percent", async () => {
    const { host, emit } = await startInstall();
    expect(host.callsOf("install_runtime")[0].args).toEqual({ locale: "fr" });
    expect(screen.getByTestId("setup-status").textContent).toBe("En attente de démarrage...");
    expect(screen.getByTestId("setup-percent").textContent).toBe("0%");
    await emit("install-status", "Téléchargement de la partie 1/5...");
    await emit("install-progress", 92.5);
    expect(screen.getByTestId("setup-status").textContent).toBe("Téléchargement de la partie 1/5...");
    expect(screen.getByTestId("setup-percent").textContent).toBe("93%");
    await emit("install-progress", 0.4);
    expect(screen.getByTestId("setup-percent").textContent).toBe("0%");
  });

  it("shows an error, keeps the progress on retry, and goes back to the welcome step", async () => {
    const { host, emit } = await startInstall();
    await emit("install-progress", 91);
    await emit("install-error", "Le fichier C:/very/long/path/kiv-runtime.zip.003 est corrompu.");
    expect(screen.getByTestId("setup-error").textContent).toBe(
      "Le fichier C:/very/long/path/kiv-runtime.zip.003 est corrompu.",
    );
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Réessayer" })));
    expect(host.callsOf("install_runtime")).toHaveLength(2);
    expect(screen.getByTestId("setup-percent").textContent).toBe("91%");
    await emit("install-error", "again");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Retour" })));
    expect(screen.getByRole("button", { name: /Configurer le moteur Kiv/ })).toBeTruthy();
  });

  it("moves the focus to each new step's heading; the status is polite, a failure is an alert", async () => {
    const { emit } = await startInstall();
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Installation de votre moteur Kiv" }));
    expect(screen.getByRole("status").textContent).toBe("En attente de démarrage...");
    expect(screen.getByRole("status").getAttribute("aria-live")).toBe("polite");
    await emit("install-error", "Disque plein.");
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Une erreur est survenue" }));
    expect(screen.getByRole("alert").textContent).toBe("Disque plein.");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Réessayer" })));
    await emit("install-success", "ok");
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Configuration réussie !" }));
  });

  it("shows the rejection of install_runtime as it comes", async () => {
    await startInstall({
      install_runtime: () => {
        throw "Le port 47637 est toujours occupé.";
      },
    });
    expect(screen.getByTestId("setup-error").textContent).toBe("Le port 47637 est toujours occupé.");
  });

  it("keeps its subscriptions across a language switch mid-install", async () => {
    const { host, emit } = await startInstall();
    await emit("install-status", "Vérification des fichiers...");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "EN" })));
    expect(screen.getByText("Installing your Kiv engine")).toBeTruthy();
    // The host's status text keeps its language; fixed texts switch.
    expect(screen.getByTestId("setup-status").textContent).toBe("Vérification des fichiers...");
    expect(host.listeners("install-success")).toBe(1);
    await emit("install-success", "Runtime installed");
    expect(screen.getByText("Configuration complete!")).toBeTruthy();
  });
});

describe("setup screen launch", () => {
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: false }));

  async function reachSuccess(commands: Record<string, (args: Record<string, unknown>) => unknown>) {
    const ctx = await startInstall(commands);
    await ctx.emit("install-success", "ok");
    return ctx;
  }

  it("starts the backend, waits for /status and hands over; the button refuses a second launch", async () => {
    let up = false;
    const proven = provenStatus(TOKEN);
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init?: RequestInit) => (up ? proven(init, url) : hangingFetch(url, init))),
    );
    const { host, onComplete } = await reachSuccess({ start_backend: () => "Backend started" });
    const button = screen.getByRole("button", { name: "Lancer Kiv" });
    await act(async () => fireEvent.click(button));
    expect(screen.getByRole("button", { name: /Démarrage du moteur/ }).hasAttribute("disabled")).toBe(true);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Démarrage du moteur/ })));
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(onComplete).not.toHaveBeenCalled();
    up = true;
    await act(() => vi.advanceTimersByTimeAsync(7_000));
    await act(settleChecks);
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(host.callsOf("start_backend")).toHaveLength(1);
  });

  it("shows the start error with the host's text", async () => {
    vi.stubGlobal("fetch", vi.fn());
    await reachSuccess({
      start_backend: () => {
        throw "Backend stopped immediately with status exit code: 1";
      },
    });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Lancer Kiv" })));
    expect(screen.getByTestId("setup-error").textContent).toBe(
      "Impossible de démarrer le moteur Kiv : Backend stopped immediately with status exit code: 1",
    );
  });

  it("times out after 60 tries that each give up after 5 s", async () => {
    const fetchSpy = vi.fn(hangingFetch);
    vi.stubGlobal("fetch", fetchSpy);
    const { onComplete } = await reachSuccess({ start_backend: () => "Backend started" });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Lancer Kiv" })));
    await act(() => vi.advanceTimersByTimeAsync(361_000));
    expect(fetchSpy).toHaveBeenCalledTimes(60);
    expect(onComplete).not.toHaveBeenCalled();
    expect(screen.getByTestId("setup-error").textContent).toBe(
      "Le moteur Kiv n'a pas pu démarrer dans les temps. Veuillez relancer l'application.",
    );
  });

  it.each([
    ["the host's start is refused over the held port", { reject: "127.0.0.1:47637 is held by another program" }],
    ["a stranger answers /status without the proof", "Backend started"],
  ])("names the port as taken when %s", async (_name, start) => {
    const fetchSpy = vi.fn(async () => jsonResponse(200, { status: "ok" }));
    vi.stubGlobal("fetch", fetchSpy);
    const { host, onComplete } = await reachSuccess({});
    host.commands.start_backend = start;
    host.commands.backend_listener = { port: 47637, state: "foreign", account: "nobody", program: null };
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Lancer Kiv" })));
    await act(() => vi.advanceTimersByTimeAsync(0));
    await act(settleChecks);
    expect(screen.getByTestId("setup-error").textContent).toBe(
      "Port 47637 occupé par un autre programme (compte nobody) : le moteur Kiv ne peut pas démarrer.",
    );
    expect(onComplete).not.toHaveBeenCalled();
    expect(fetchSpy.mock.calls.length).toBeLessThanOrEqual(1);
  });
});
