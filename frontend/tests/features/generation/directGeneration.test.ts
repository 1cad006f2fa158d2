// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { buildProvenanceChunk, parseWavSegment } from "../../../src/lib/wavJoin";
import {
  abortDirectGeneration,
  generateDirect,
  planDirectGeneration,
  toggleResultPlayback,
} from "../../../src/features/generation/direct";
import { ResultPlayer } from "../../../src/features/generation/player";
import type { GenerationContext } from "../../../src/lib/generationRequest";
import { jsonResponse } from "../../fakeHost";
import { createAppStore } from "../../../src/store";
import { renderMessage, type Message } from "../../../src/lib/i18n/message";

// A backend WAV: 24 kHz mono 16-bit samples followed by its provenance chunk.
function backendWav(samples: number): Uint8Array<ArrayBuffer> {
  const provenance = buildProvenanceChunk();
  const data = samples * 2;
  const view = new DataView(new ArrayBuffer(44 + data + provenance.length));
  const put = (at: number, text: string) => [...text].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  put(0, "RIFF");
  view.setUint32(4, 36 + data + provenance.length, true);
  put(8, "WAVEfmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, 24_000, true);
  view.setUint32(28, 48_000, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  put(36, "data");
  view.setUint32(40, data, true);
  for (let i = 0; i < samples; i += 1) view.setInt16(44 + i * 2, 1_000, true);
  new Uint8Array(view.buffer).set(provenance, 44 + data);
  return new Uint8Array(view.buffer);
}

function countMarkers(bytes: Uint8Array): number {
  const text = Buffer.from(bytes).toString("latin1");
  return text.split("LIST").length - 1;
}

const words = (n: number, seed: string) => Array.from({ length: n }, (_, i) => `${seed}${i}`).join(" ");
// A paragraph of exactly `length` characters ending with a full stop.
const paragraph = (length: number, seed: string) =>
  `${words(length, seed)
    .slice(0, length - 1)
    .trimEnd()}.`.padStart(length, "x");

const context = (fetchFn: typeof fetch): GenerationContext => ({
  locale: "en",
  selectedVoice: "kiv_fr_f_01",
  recording: null,
  uploadedFile: null,
  readingVoice: "M2",
  emotion: "neutral",
  loadCustomVoiceBlob: () => Promise.reject(new Error("unused")),
  fetch: fetchFn,
});

describe("planDirectGeneration", () => {
  const pageNumbers = Array.from({ length: 400 }, (_, i) => `${i + 1}`).join("\n");
  const shortened = `${paragraph(700, "w")}\n${Array.from({ length: 150 }, (_, i) => `Page ${i}`).join("\n")}`;
  it.each([
    ["600 trimmed characters: one request as typed", `  ${"a".repeat(600)}\n`, [`  ${"a".repeat(600)}\n`], 300_000],
    ["601 characters, one chunk: still the typed text", ` ${"b".repeat(601)} `, [` ${"b".repeat(601)} `], 300_000],
    ["cleaning empties the text: sent as typed", pageNumbers, [pageNumbers], 300_000],
    ["one chunk of a text over 1,200 characters: the chunk", shortened, [paragraph(700, "w")], 300_000],
    [
      "three paragraphs: three chunks",
      [paragraph(800, "a"), paragraph(800, "b"), paragraph(500, "c")].join("\n\n"),
      [paragraph(800, "a"), paragraph(800, "b"), paragraph(500, "c")],
      900_000,
    ],
  ])("%s", (_name, text, texts, timeoutMs) => {
    expect(shortened.length).toBeGreaterThan(1_200);
    expect(planDirectGeneration(text)).toEqual({ texts, timeoutMs });
  });
});

describe("generateDirect", () => {
  let store: ReturnType<typeof createAppStore>;
  let showToast: ReturnType<typeof vi.fn>;
  let refreshEngineState: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    store = createAppStore();
    showToast = vi.fn();
    refreshEngineState = vi.fn(async () => null);
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  // The toasts as drawn in `locale` (English unless said).
  const toasts = (locale: "fr" | "en" = "en") =>
    showToast.mock.calls.map(([message, type]) => [renderMessage(message as Message, locale), type]);

  const run = (fetchFn: typeof fetch) =>
    generateDirect({ locale: "en", showToast, refreshEngineState, store, context: context(fetchFn) });

  it("sends three chunks in turn, shows their progress and keeps one merged WAV with one marker", async () => {
    const text = [paragraph(800, "a"), paragraph(800, "b"), paragraph(500, "c")].join("\n\n");
    store.setState({ directText: text });
    const progress: number[] = [];
    store.subscribe((state, previous) => {
      if (state.progress !== previous.progress) progress.push(state.progress);
    });
    let inFlight = 0;
    const sent: string[] = [];
    const fetchFn = vi.fn(async (_url: string, init?: RequestInit) => {
      inFlight += 1;
      expect(inFlight).toBe(1);
      expect(store.getState().generating).toBe(true);
      sent.push((init?.body as FormData).get("text") as string);
      await new Promise((r) => setTimeout(r, 5));
      inFlight -= 1;
      return new Response(backendWav(2_000), { headers: { "content-type": "audio/wav" } });
    });
    await run(fetchFn as unknown as typeof fetch);

    expect(sent).toEqual([paragraph(800, "a"), paragraph(800, "b"), paragraph(500, "c")]);
    const marks = [32, 63, 95, 100].map((value) => progress.indexOf(value));
    expect(marks.every((at, i) => at >= 0 && (i === 0 || at > marks[i - 1]))).toBe(true);
    const result = store.getState().result!;
    const bytes = new Uint8Array(await result.blob.arrayBuffer());
    expect(countMarkers(bytes)).toBe(1);
    expect((await parseWavSegment(result.blob)).samples).toHaveLength(6_000);
    expect(result.url).toMatch(/^blob:/);
    expect(toasts()).toEqual([["Full audio ready!", "success"]]);
    expect(store.getState()).toMatchObject({ generating: false, estimate: null, progress: 100 });
  });

  it.each([
    ["600 trimmed characters", `  ${"a".repeat(600)}\n`],
    ["601 characters that chunk into one", ` ${"b".repeat(601)} `],
  ])("sends %s in one request as typed and keeps the backend's WAV unchanged", async (_name, text) => {
    store.setState({ directText: text });
    const wav = backendWav(500);
    const fetchFn = vi.fn(
      async (_url: string, _init?: RequestInit) => new Response(wav, { headers: { "content-type": "audio/wav" } }),
    );
    await run(fetchFn as unknown as typeof fetch);
    expect(fetchFn).toHaveBeenCalledTimes(1);
    expect((fetchFn.mock.calls[0][1]?.body as FormData).get("text")).toBe(text);
    expect(new Uint8Array(await store.getState().result!.blob.arrayBuffer())).toEqual(wav);
    expect(toasts()).toEqual([["Full audio ready!", "success"]]);
  });

  it.each([
    ["a cancel during the second of three chunks", "cancel", "Generation cancelled."],
    [
      "the busy answer of the backend",
      jsonResponse(409, {
        error: "Le moteur kiv est déjà occupé. Vous pouvez annuler la génération en cours ou relancer le moteur.",
        code: "engine_busy",
      }),
      "The Kiv engine is already busy. You can cancel the current generation or restart the engine.",
    ],
    [
      "a backend sentence of an unknown code",
      jsonResponse(400, { error: "Voix inconnue.", code: "voice_unknown" }),
      "Voix inconnue.",
    ],
    [
      "a refused connection",
      "unreachable",
      "Unable to reach the Kiv engine at http://127.0.0.1:47637. Restart the engine and try again.",
    ],
    [
      "an empty 500",
      new Response("", { status: 500 }),
      "The Kiv engine could not complete generation. Restart the engine if the problem persists.",
    ],
  ] as const)("ends on %s with one error toast and no result", async (_name, second, toast) => {
    store.setState({ directText: [paragraph(800, "a"), paragraph(800, "b"), paragraph(500, "c")].join("\n\n") });
    store.getState().setResult(new Blob([backendWav(10)], { type: "audio/wav" }));
    let calls = 0;
    const fetchFn = vi.fn(async (_url: string, init?: RequestInit) => {
      calls += 1;
      if (calls === 1) return new Response(backendWav(100), { headers: { "content-type": "audio/wav" } });
      if (second === "unreachable") throw new TypeError("Failed to fetch");
      if (second !== "cancel") return second;
      return new Promise<Response>((_resolve, reject) => {
        init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
        setTimeout(abortDirectGeneration, 5);
      });
    });
    await run(fetchFn as unknown as typeof fetch);
    expect(calls).toBe(2);
    expect(toasts()).toEqual([[toast, "error"]]);
    expect(store.getState()).toMatchObject({ result: null, generating: false, estimate: null, progress: 0 });
    expect(refreshEngineState).toHaveBeenCalled();
  });
});

describe("messages after a language switch", () => {
  it("the end of a generation is drawn in the language shown when it is read", async () => {
    const store = createAppStore();
    store.setState({ directText: "Bonjour." });
    const showToast = vi.fn();
    const fetchFn = vi.fn(async () => new Response(backendWav(10), { headers: { "content-type": "audio/wav" } }));
    // Started in French; the user switched to English meanwhile.
    await generateDirect({
      locale: "fr",
      showToast,
      refreshEngineState: async () => null,
      store,
      context: context(fetchFn as unknown as typeof fetch),
    });
    const [[message]] = showToast.mock.calls;
    expect(renderMessage(message as Message, "en")).toBe("Full audio ready!");
    expect(renderMessage(message as Message, "fr")).toBe("Audio complet prêt !");
  });
});

describe("result playback", () => {
  it("toggles the player, and a refused start or the end of playback clears the flag", async () => {
    const store = createAppStore();
    store.getState().setResult(new Blob([backendWav(10)], { type: "audio/wav" }));
    const events = new Map<string, () => void>();
    let refuse = false;
    const audio = {
      play: vi.fn(async () => {
        if (refuse) throw new DOMException("denied", "NotAllowedError");
      }),
      pause: vi.fn(() => events.get("pause")?.()),
      addEventListener: (name: string, handler: () => void) => events.set(name, handler),
    };
    const player = new ResultPlayer(() => audio as unknown as HTMLAudioElement);
    vi.spyOn(console, "error").mockImplementation(() => {});

    await toggleResultPlayback(store, player);
    expect(store.getState().playing).toBe(true);
    events.get("ended")!();
    expect(store.getState().playing).toBe(false);
    await toggleResultPlayback(store, player);
    await toggleResultPlayback(store, player);
    expect(audio.pause).toHaveBeenCalled();
    expect(store.getState().playing).toBe(false);
    refuse = true;
    await toggleResultPlayback(store, player);
    expect(store.getState().playing).toBe(false);
    expect(console.error).toHaveBeenCalledWith("Audio playback error:", expect.anything());
  });
});
