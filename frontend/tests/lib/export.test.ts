import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BACKEND_URL } from "../../src/lib/bridge";
import { prepareExport, type ExportFormat } from "../../src/lib/export";
import { downloadResult } from "../../src/features/generation/downloadResult";
import { renderMessage, type Message } from "../../src/lib/i18n/message";
import {
  advanceWithChecks,
  hangingFetch,
  installFakeHost,
  jsonResponse,
  removeFakeHost,
  statusProof,
} from "../fakeHost";
import type { FakeHostOptions } from "../fakeHostBridge";

const wav = new Blob([new Uint8Array([82, 73, 70, 70, 1, 2, 3, 4])], { type: "audio/wav" });
const MP3_BYTES = new Uint8Array([73, 68, 51]);

const TOKEN = "ef".repeat(32);

// A backend on the loopback address as the page sees it: each route answers
// from a list of outcomes, one per request (the last one repeats); "proven"
// is the user's own service answering GET /status?challenge=... .
type Outcome = Response | "down" | "hang" | "proven";
function fakeBackend(routes: Record<string, Outcome[]>) {
  const requests: { path: string; init?: RequestInit }[] = [];
  const fetchFn = vi.fn(async (url: string, init?: RequestInit) => {
    const path = url.replace(BACKEND_URL, "").split("?")[0];
    requests.push({ path, init });
    const list = routes[path] ?? ["down"];
    const outcome = list.length > 1 ? list.shift()! : list[0];
    if (outcome === "down") throw new TypeError("Failed to fetch");
    if (outcome === "hang") return hangingFetch(url, init);
    if (outcome === "proven") return jsonResponse(200, { status: "ok", proof: statusProof(TOKEN, url) });
    return outcome.clone();
  });
  vi.stubGlobal("fetch", fetchFn);
  return { requests, paths: () => requests.map((r) => r.path) };
}

const converted = () => new Response(MP3_BYTES, { headers: { "content-type": "audio/mpeg" } });

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  removeFakeHost();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("prepareExport", () => {
  it.each<[string, ExportFormat, boolean, Record<string, Outcome[]>, string[], string, boolean]>([
    ["WAV never calls the backend", "wav", true, {}, [], "kiv_ai_cloned_voice.wav", false],
    [
      "MP3 converted by the listener that proved itself",
      "mp3",
      true,
      { "/status": ["proven"], "/convert_audio": [converted()] },
      ["/status", "/convert_audio"],
      "kiv_ai_cloned_voice.mp3",
      false,
    ],
    [
      "a listener without the proof gets nothing but the probe",
      "mp3",
      true,
      { "/status": [jsonResponse(200, { status: "ok" })], "/convert_audio": [converted()] },
      ["/status"],
      "kiv_ai_cloned_voice.wav",
      true,
    ],
    [
      "MP3 converted",
      "mp3",
      false,
      { "/convert_audio": [converted()] },
      ["/convert_audio"],
      "kiv_ai_cloned_voice.mp3",
      false,
    ],
    [
      "an answered error saves the WAV without retrying",
      "mp3",
      true,
      { "/status": ["proven"], "/convert_audio": [jsonResponse(500, { error: "Format non supporté." })] },
      ["/status", "/convert_audio"],
      "kiv_ai_cloned_voice.wav",
      true,
    ],
    [
      "backend down outside the host: the WAV at once",
      "ogg",
      false,
      {},
      ["/convert_audio"],
      "kiv_ai_cloned_voice.wav",
      true,
    ],
    [
      "backend down in the host: start_backend, wait, convert again",
      "ogg",
      true,
      { "/convert_audio": [converted()], "/status": ["down", "proven"] },
      ["/status", "/status", "/convert_audio"],
      "kiv_ai_cloned_voice.ogg",
      false,
    ],
  ])("%s", async (_name, format, inHost, routes, paths, fileName, fallback) => {
    const host = inHost
      ? installFakeHost({
          get_backend_token: () => TOKEN,
          start_backend: () => null,
          backend_listener: { port: 47637, state: "none" },
        })
      : null;
    // A first probe that finds nobody has the host start the backend.
    const startsBackend = routes["/status"]?.[0] === "down";
    const backend = fakeBackend(routes);
    vi.useFakeTimers();
    const pending = prepareExport(wav, "kiv_ai_cloned_voice", format, "fr");
    await advanceWithChecks(5_000);
    const result = await pending;
    expect(backend.paths()).toEqual(paths);
    expect(result.fileName).toBe(fileName);
    expect(result.usedWavFallback).toBe(fallback);
    expect(result.requestedFormat).toBe(format);
    if (fallback || format === "wav") expect(result.outputBlob).toBe(wav);
    else expect(new Uint8Array(await result.outputBlob.arrayBuffer())).toEqual(MP3_BYTES);
    expect(host?.callsOf("start_backend").length ?? 0).toBe(startsBackend ? 1 : 0);
    const conversion = backend.requests.find((r) => r.path === "/convert_audio");
    if (conversion) {
      const form = conversion.init?.body as FormData;
      expect((form.get("audio") as File).name).toBe("audio.wav");
      expect(form.get("format")).toBe(format);
      expect(conversion.init?.headers).toEqual(inHost ? { "X-Kiv-Token": TOKEN } : {});
    }
  });

  it.each([
    ["a backend that stays down for 45 s", "down" as Outcome, "down" as Outcome, "/status"],
    ["a conversion that times out after 180 s", "proven" as Outcome, "hang" as Outcome, "/convert_audio"],
  ])("saves the WAV after %s", async (_name, status, conversion, lastPath) => {
    installFakeHost({
      get_backend_token: TOKEN,
      start_backend: () => {
        throw "spawn failed";
      },
    });
    const backend = fakeBackend({ "/convert_audio": [conversion], "/status": [status] });
    vi.useFakeTimers();
    const pending = prepareExport(wav, "doc", "ogg", "fr");
    await advanceWithChecks(200_000, 5_000);
    const result = await pending;
    expect(result).toMatchObject({ fileName: "doc.wav", actualFormat: "wav", usedWavFallback: true, outputBlob: wav });
    expect(backend.paths().at(-1)).toBe(lastPath);
    expect(backend.paths().filter((p) => p === "/convert_audio")).toHaveLength(status === "down" ? 0 : 1);
  });
});

describe("downloadResult", () => {
  let clicked: string[];
  // The object URLs the page made, and which of them are still valid.
  let objectUrls: Map<string, Blob>;
  let revoked: Set<string>;
  beforeEach(() => {
    clicked = [];
    objectUrls = new Map();
    revoked = new Set();
    vi.stubGlobal(
      "URL",
      Object.assign(URL, {
        createObjectURL: (blob: Blob) => {
          const url = `blob:kiv://localhost/${objectUrls.size + 1}`;
          objectUrls.set(url, blob);
          return url;
        },
        revokeObjectURL: (url: string) => revoked.add(url),
      }),
    );
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(this.download);
      // Inside the host, the host takes the download (the fake host hears the click).
      if (window.__KIV_HOST__) this.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
    });
  });

  // The toasts shown, as drawn in French.
  const frenchToasts = (showToast: { mock: { calls: unknown[][] } }) =>
    showToast.mock.calls.map(([message, type]) => [renderMessage(message as Message, "fr"), type]);

  const state = (format: ExportFormat, blob: Blob | null = wav) => ({
    exportFormat: format,
    result: blob ? { blob, url: "blob:kiv/result" } : null,
  });

  it.each<
    [
      string,
      ReturnType<typeof state>,
      Record<string, unknown> | null,
      Record<string, Outcome[]>,
      [string, string] | null,
      string[],
      string | null,
      FakeHostOptions["pageDownload"]?,
    ]
  >([
    ["no result", state("wav", null), {}, {}, ["Aucun audio à télécharger.", "error"], [], null],
    [
      "saved through the dialog",
      state("wav"),
      { save_audio_url: () => "/home/u/kiv.wav" },
      {},
      ["Audio enregistré.", "success"],
      [],
      "kiv_ai_cloned_voice.wav",
    ],
    [
      "cancelled dialog: no toast, no download",
      state("wav"),
      {
        save_audio_url: () => {
          throw "save_cancelled";
        },
      },
      {},
      null,
      [],
      "kiv_ai_cloned_voice.wav",
    ],
    [
      "native save fails: the reason, and the copy the host downloaded",
      state("mp3"),
      {
        save_audio_url: () => {
          throw "Impossible d'écrire le fichier audio : Permission denied";
        },
      },
      { "/convert_audio": [converted()] },
      [
        "Le fichier n'a pas été enregistré à l'endroit choisi (Impossible d'écrire le fichier audio : Permission denied). " +
          "Une copie a été téléchargée : /home/user/Downloads/kiv_ai_cloned_voice (1).mp3",
        "error",
      ],
      ["kiv_ai_cloned_voice.mp3"],
      "kiv_ai_cloned_voice.mp3",
      (name) => ({ path: `/home/user/Downloads/${name.replace(".mp3", " (1).mp3")}` }),
    ],
    [
      "native save and copy both fail: both reasons",
      state("wav"),
      {
        save_audio_url: () => {
          throw "Impossible d'écrire le fichier audio : Espace disque insuffisant : il faut 0,1 Go libres dans /mnt/usb.";
        },
      },
      {},
      [
        "Le fichier n'a pas été enregistré à l'endroit choisi (Impossible d'écrire le fichier audio : Espace disque " +
          "insuffisant : il faut 0,1 Go libres dans /mnt/usb). Le téléchargement d'une copie a aussi échoué " +
          "(Impossible de créer le dossier de sauvegarde : Not a directory).",
        "error",
      ],
      ["kiv_ai_cloned_voice.wav"],
      "kiv_ai_cloned_voice.wav",
      () => ({ reason: "Impossible de créer le dossier de sauvegarde : Not a directory" }),
    ],
    [
      "conversion refused: the WAV and its own toast",
      state("mp3"),
      { save_audio_url: () => "/home/u/kiv.wav" },
      { "/convert_audio": [new Response("", { status: 500 })] },
      ["Conversion MP3 indisponible ; audio WAV enregistré.", "success"],
      [],
      "kiv_ai_cloned_voice.wav",
    ],
    [
      "outside the host: download",
      state("wav"),
      null,
      {},
      ["Téléchargement lancé.", "success"],
      ["kiv_ai_cloned_voice.wav"],
      null,
    ],
  ])("%s", async (_name, current, commands, routes, toast, downloads, savedName, pageDownload) => {
    const host = commands ? installFakeHost({ get_backend_token: () => TOKEN, ...commands }, { pageDownload }) : null;
    fakeBackend(host ? { "/status": ["proven"], ...routes } : routes);
    const showToast = vi.fn();
    await downloadResult("fr", showToast, current);
    expect(frenchToasts(showToast)).toEqual(toast ? [toast] : []);
    expect(clicked).toEqual(downloads);
    const save = host?.callsOf("save_audio_url")[0];
    expect(save?.args.fileName ?? null).toBe(savedName);
    if (save) {
      // The host is handed the Blob's object URL and size, never its bytes;
      // the URL is revoked once the host has answered.
      const url = save.args.url as string;
      const blob = objectUrls.get(url)!;
      const expected = savedName?.endsWith(".mp3") ? MP3_BYTES : new Uint8Array(await wav.arrayBuffer());
      expect(new Uint8Array(await blob.arrayBuffer())).toEqual(expected);
      expect(save.args).toEqual({ fileName: savedName, url, size: expected.length });
      expect(revoked.has(url)).toBe(true);
    }
    // Every object URL the page made is revoked once its download has ended.
    if (host) expect([...objectUrls.keys()].filter((url) => !revoked.has(url))).toEqual([]);
  });
  it("a copy the web engine drops is given up after 2 min with a reason", async () => {
    // The page's language is the one it saved.
    localStorage.setItem("kiv.locale", "fr");
    installFakeHost(
      { get_backend_token: () => TOKEN, save_audio_url: { reject: "Disque plein" } },
      { pageDownload: () => null },
    );
    fakeBackend({});
    const showToast = vi.fn();
    vi.useFakeTimers();
    const pending = downloadResult("fr", showToast, state("wav"));
    await vi.advanceTimersByTimeAsync(119_000);
    expect(showToast).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1_000);
    await pending;
    expect(frenchToasts(showToast)).toEqual([
      [
        "Le fichier n'a pas été enregistré à l'endroit choisi (Disque plein). Le téléchargement d'une copie a aussi " +
          "échoué (Le téléchargement n'a pas abouti dans le délai de 2 min).",
        "error",
      ],
    ]);
    expect([...objectUrls.keys()].filter((url) => !revoked.has(url))).toEqual([]);
    localStorage.removeItem("kiv.locale");
  });

  it("OGG while the backend stays down inside the host: started, waited for 45 s, then the WAV with its own toast", async () => {
    const host = installFakeHost({
      get_backend_token: () => TOKEN,
      start_backend: () => null,
      save_audio_url: () => "/home/u/kiv.wav",
    });
    const backend = fakeBackend({ "/convert_audio": ["down"], "/status": ["down"] });
    const showToast = vi.fn();
    vi.useFakeTimers();
    const pending = downloadResult("fr", showToast, state("ogg"));
    await vi.advanceTimersByTimeAsync(44_000);
    expect(showToast).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(10_000);
    await pending;
    expect(host.callsOf("start_backend")).toHaveLength(1);
    expect(backend.paths().filter((p) => p === "/status").length).toBeGreaterThanOrEqual(40);
    // Nothing proved to be the engine: the audio was never sent.
    expect(backend.paths().filter((p) => p === "/convert_audio")).toHaveLength(0);
    expect(host.callsOf("save_audio_url")[0].args.fileName).toBe("kiv_ai_cloned_voice.wav");
    expect(frenchToasts(showToast)).toEqual([["Conversion OGG indisponible ; audio WAV enregistré.", "success"]]);
  });
});
