import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../../../src/App";
import { expressivePhaseLabel, isEnglishVoice } from "../../../src/features/expressive/expressive";
import { IDLE_INSTALL } from "../../../src/features/expressive/expressiveSlice";
import { TEXTS } from "../../../src/lib/i18n/texts";
import { registerPageWork } from "../../../src/lib/pageWork";
import { appStore } from "../../../src/store";
import {
  fakeBackend,
  hangingFetch,
  installFakeHost,
  jsonResponse,
  provenStatus,
  removeFakeHost,
  settleChecks,
  type Route,
} from "../../fakeHost";

const TOKEN = "ef".repeat(32);
const VOICES = [
  { id: "lnx1abc", name: "Ann", lang: "EN", gender: "Femme" },
  { id: "lnx2def", name: "Léa", lang: "FR", gender: "Femme" },
];

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
  appStore.setState({ selectedVoice: "", customVoices: VOICES } as never);
  appStore.setState({
    contentMode: "direct",
    generating: false,
    speechEngine: "classic",
    selectedEmotion: "neutral",
    expressiveInstalled: null,
    expressiveInstall: IDLE_INSTALL,
  });
});
afterEach(() => {
  removeFakeHost();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const idle = () =>
  jsonResponse(200, { status: "idle", current_job_id: null, can_cancel: false, message: "", started_at: null });

// The whole page inside a fake host whose backend is up; `installed` is the
// expressive engine's state as `expressive_status` reports it.
async function openInHost(
  options: {
    locale?: "fr" | "en";
    installed?: boolean | "fails" | (() => boolean);
    unload?: Route;
    start?: () => string;
  } = {},
) {
  localStorage.setItem("kiv.locale", options.locale ?? "fr");
  const host = installFakeHost({
    check_runtime: () => true,
    start_backend: () => "Backend already running",
    get_backend_token: () => TOKEN,
    expressive_status: () => {
      if (options.installed === "fails") throw "boom";
      const installed = typeof options.installed === "function" ? options.installed() : (options.installed ?? false);
      return { installed, engine_root: "/home/u/.local/share/kiv/engines/expressive-poc", sidecar_listening: false };
    },
    start_expressive_engine: options.start ?? (() => "started"),
    install_expressive_engine: () => "started",
  });
  const backend = fakeBackend({
    "/status": provenStatus(TOKEN),
    "/engine/state": idle,
    "/expressive/unload": options.unload ?? (() => jsonResponse(200, { unloaded: true, was_loaded: true })),
  });
  render(<App />);
  await act(() => vi.advanceTimersByTimeAsync(0));
  await act(settleChecks);
  await act(() => vi.advanceTimersByTimeAsync(0));
  return { host, backend };
}

const selectVoice = (voice: string) => act(() => appStore.setState({ selectedVoice: voice } as never));
const button = (name: string | RegExp) => screen.getByRole("button", { name });
const queryButton = (name: string | RegExp) => screen.queryByRole("button", { name });
const settle = () => act(() => vi.advanceTimersByTimeAsync(0));

describe("English voice", () => {
  it.each([
    ["English preset", "kiv_en_f_04", true],
    ["French preset", "kiv_fr_f_04", false],
    ["custom voice saved as EN", "custom_lnx1abc", true],
    ["custom voice saved as FR", "custom_lnx2def", false],
    ["custom voice no longer listed", "custom_gone", false],
    ["no voice (upload or recording)", "", false],
  ])("%s", (_name, voice, english) => {
    expect(isEnglishVoice(voice, VOICES)).toBe(english);
  });

  it("shows the selector for an English voice; a French one hides it and falls back to classic without unloading", async () => {
    const { host, backend } = await openInHost({ locale: "en" });
    expect(queryButton("Kiv expressive")).toBeNull();
    await selectVoice("kiv_en_f_04");
    fireEvent.click(button("Kiv expressive"));
    await settle();
    expect(appStore.getState().speechEngine).toBe("expressive");
    expect(button("Kiv expressive").getAttribute("aria-pressed")).toBe("true");
    expect(host.callsOf("start_expressive_engine")).toHaveLength(1);
    await selectVoice("custom_lnx2def");
    expect(queryButton("Kiv expressive")).toBeNull();
    expect(appStore.getState().speechEngine).toBe("classic");
    await settle();
    expect(backend.count("/expressive/unload")).toBe(0);
    // Back on an English voice the engine stays classic until chosen again.
    await selectVoice("custom_lnx1abc");
    expect(button("Kiv classic").getAttribute("aria-pressed")).toBe("true");
  });
});

describe("engine start", () => {
  const FOREIGN =
    "127.0.0.1:47638 est occupé par un autre programme que le moteur expressif de Kiv. Fermez ce programme, puis relancez le moteur expressif.";

  it("shows the host's refusal under the emotions, and clears it once a start succeeds", async () => {
    let refuse = true;
    await openInHost({
      installed: true,
      start: () => {
        if (refuse) throw FOREIGN;
        return "already-running";
      },
    });
    await selectVoice("kiv_en_f_04");
    fireEvent.click(button("Kiv expressif"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(FOREIGN);
    expect(button("Neutre")).toBeTruthy();
    refuse = false;
    fireEvent.click(button("Kiv classique"));
    await settle();
    fireEvent.click(button("Kiv expressif"));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("an engine found broken at its start brings the install card back", async () => {
    let installed = true;
    await openInHost({
      installed: () => installed,
      start: () => {
        installed = false; // an unpacking cut short: the host no longer counts it installed
        throw "Moteur expressif non installé.";
      },
    });
    await selectVoice("kiv_en_f_04");
    expect(appStore.getState().expressiveInstalled).toBe(true);
    fireEvent.click(button("Kiv expressif"));
    await settle();
    expect(appStore.getState().expressiveInstalled).toBe(false);
    expect(button("Installer le moteur expressif")).toBeTruthy();
    expect(queryButton("Neutre")).toBeNull();
  });
});

describe("engine switch", () => {
  it("to classic posts the unload with the token and waits at most 15 s for a backend that hangs", async () => {
    const { backend } = await openInHost({
      installed: true,
      unload: (init) => hangingFetch("/expressive/unload", init),
    });
    await selectVoice("kiv_en_m_02");
    fireEvent.click(button("Kiv expressif"));
    await settle();
    fireEvent.click(button("Kiv classique"));
    await act(() => vi.advanceTimersByTimeAsync(14_900));
    expect(appStore.getState().speechEngine).toBe("expressive");
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(appStore.getState().speechEngine).toBe("classic");
    const unload = backend.requests.filter((r) => r.path === "/expressive/unload");
    expect(unload).toHaveLength(1);
    expect(unload[0].init?.method).toBe("POST");
    expect(unload[0].init?.headers).toEqual({ "X-Kiv-Token": TOKEN });
  });

  it("to expressive from the document mode stops reading and brings the direct mode back; buttons are locked while generating", async () => {
    await openInHost({ installed: true });
    const stopReading = vi.fn();
    const unregister = registerPageWork({ stopReading });
    vi.stubGlobal("URL", Object.assign(URL, { createObjectURL: () => "blob:result", revokeObjectURL: vi.fn() }));
    await selectVoice("kiv_en_f_01");
    act(() => {
      appStore.getState().setResult(new Blob(["RIFF"], { type: "audio/wav" }));
      appStore.getState().setContentMode("document");
    });
    fireEvent.click(button("Kiv expressif"));
    await settle();
    unregister();
    expect(appStore.getState().contentMode).toBe("direct");
    expect(stopReading).toHaveBeenCalledTimes(1);
    expect(appStore.getState().result).toBeNull();
    fireEvent.click(button("Joie"));
    expect(appStore.getState().selectedEmotion).toBe("happy");
    act(() => appStore.setState({ generating: true }));
    for (const name of ["Kiv classique", "Kiv expressif", "Neutre", "Calme"])
      expect(button(name).hasAttribute("disabled")).toBe(true);
  });
});

describe("installation", () => {
  it.each([
    ["verifying", "fr", "Vérification de l’intégrité…"],
    ["finalizing", "en", "Finalizing…"],
    ["unpacking", "fr", "Téléchargement…"],
    ["", "en", "Downloading…"],
  ] as const)("phase %j in %s is labelled %j", (phase, locale, label) => {
    expect(expressivePhaseLabel(phase, TEXTS[locale])).toBe(label);
  });

  it("follows progress, shows a failure under the button, and on done shows the emotions and starts the engine", async () => {
    const { host } = await openInHost({ installed: false });
    await selectVoice("kiv_en_f_04");
    fireEvent.click(button("Kiv expressif"));
    await settle();
    expect(screen.getByText(/doit être téléchargé une fois/)).toBeTruthy();
    expect(queryButton("Neutre")).toBeNull();

    fireEvent.click(button("Installer le moteur expressif"));
    await settle();
    expect(host.callsOf("install_expressive_engine")[0].args).toEqual({ locale: "fr" });
    act(() => host.emit("expressive-install-progress", { percent: 78, phase: "verifying" }));
    const bar = screen.getByRole("progressbar", { name: "Vérification de l’intégrité…" });
    expect(bar.getAttribute("aria-valuenow")).toBe("78");
    expect(screen.getByText("78%")).toBeTruthy();
    act(() => host.emit("expressive-install-progress", { percent: 80, phase: "something-new" }));
    expect(screen.getByRole("progressbar", { name: "Téléchargement…" }).getAttribute("aria-valuenow")).toBe("80");

    act(() => host.emit("expressive-install-error", "Part 3 : empreinte SHA-256 invalide. Reessayez."));
    expect(screen.getByRole("alert").textContent).toBe("Part 3 : empreinte SHA-256 invalide. Reessayez.");
    expect(queryButton("Installer le moteur expressif")).not.toBeNull();

    fireEvent.click(button("Installer le moteur expressif"));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("0%")).toBeTruthy();
    const startsBefore = host.callsOf("start_expressive_engine").length;
    act(() => host.emit("expressive-install-done", true));
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(appStore.getState().expressiveInstall.percent).toBe(100);
    const emotions = screen.getByText("Neutre").parentElement!;
    expect([...emotions.querySelectorAll("button")].map((b) => b.textContent)).toEqual([
      "Neutre",
      "Joie",
      "Tristesse",
      "Colère",
      "Peur",
      "Dégoût",
      "Mélancolie",
      "Surprise",
      "Calme",
    ]);
    expect(button("Neutre").getAttribute("aria-pressed")).toBe("true");
    expect(host.callsOf("start_expressive_engine")).toHaveLength(startsBefore + 1);
  });

  it("shows the host's refusal of the command as the error", async () => {
    const { host } = await openInHost({ locale: "en" });
    host.commands.install_expressive_engine = () => {
      throw "An expressive installation is already running.";
    };
    await selectVoice("kiv_en_f_04");
    fireEvent.click(button("Kiv expressive"));
    await settle();
    fireEvent.click(button("Install expressive engine"));
    await settle();
    expect(host.callsOf("install_expressive_engine")[0].args).toEqual({ locale: "en" });
    expect(screen.getByRole("alert").textContent).toBe("An expressive installation is already running.");
    expect(screen.queryByRole("progressbar")).toBeNull();
  });
});

describe("engine start", () => {
  it.each([
    ["installed, English interface", true, "en", 1],
    ["installed, French interface", true, "fr", 0],
    ["not installed, English interface", false, "en", 0],
    ["status fails, English interface", "fails", "en", 0],
  ] as const)("at start: %s", async (_name, installed, locale, starts) => {
    const { host } = await openInHost({ installed, locale });
    expect(host.callsOf("start_expressive_engine")).toHaveLength(starts);
    expect(appStore.getState().expressiveInstalled).toBe(installed === true);
  });

  it("an installed engine starts when the interface switches to English", async () => {
    const { host } = await openInHost({ installed: true, locale: "fr" });
    fireEvent.click(button("EN"));
    await settle();
    expect(host.callsOf("start_expressive_engine")).toHaveLength(1);
    fireEvent.click(button("FR"));
    await settle();
    expect(host.callsOf("start_expressive_engine")).toHaveLength(1);
  });

  it("outside the host the engine counts as not installed and the install button does nothing", async () => {
    localStorage.setItem("kiv.locale", "fr");
    fakeBackend({ "/status": () => jsonResponse(200, { status: "ok" }), "/engine/state": idle });
    render(<App />);
    await settle();
    await selectVoice("kiv_en_f_04");
    fireEvent.click(button("Kiv expressif"));
    await settle();
    expect(appStore.getState().expressiveInstalled).toBe(false);
    fireEvent.click(button("Installer le moteur expressif"));
    await settle();
    expect(screen.queryByRole("progressbar")).toBeNull();
  });
});
