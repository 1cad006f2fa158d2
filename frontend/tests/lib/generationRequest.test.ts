import { afterEach, describe, expect, it, vi } from "vitest";
import { BACKEND_URL, generationErrorText } from "../../src/lib/bridge";
import {
  buildGenerationForm,
  estimateGenerationSeconds,
  requestGeneration,
  type GenerationContext,
  type GenerationStyle,
} from "../../src/lib/generationRequest";
import { fakeBackend, hangingFetch, installFakeHost, jsonResponse, provenStatus, removeFakeHost } from "../fakeHost";

afterEach(() => {
  removeFakeHost();
  vi.unstubAllGlobals();
});

const webm = new File([new Uint8Array([26, 69, 223, 163])], "recorded_reference.webm", { type: "audio/webm" });
const upload = new File([new Uint8Array([1, 2, 3])], "ma voix.mp4", { type: "video/mp4" });

function context(overrides: Partial<GenerationContext> = {}): GenerationContext {
  return {
    locale: "en",
    selectedVoice: "",
    recording: null,
    uploadedFile: null,
    readingVoice: "F3",
    emotion: "happy",
    loadCustomVoiceBlob: async () => new Blob([new Uint8Array([82, 73, 70, 70])]),
    ...overrides,
  };
}

// Each field as name=value, files as name=<file name|type>.
function fields(form: FormData): string[] {
  return [...form.entries()].map(([name, value]) =>
    typeof value === "string" ? `${name}=${value}` : `${name}=<${(value as File).name}|${value.type}>`,
  );
}

const COMMON = ["text=Bonjour", "input_mode=text", "quality_mode=moyen", "preview=false"];

describe("buildGenerationForm", () => {
  it.each<[string, GenerationStyle, Partial<GenerationContext>, string[]]>([
    ["reading: six fields, no voice needed", "reading", {}, ["style=reading", "reading_voice=F3"]],
    [
      "reading ignores a selected voice",
      "reading",
      { selectedVoice: "kiv_fr_f_01", recording: webm },
      ["style=reading", "reading_voice=F3"],
    ],
    [
      "preset",
      "fidelity",
      { selectedVoice: "kiv_fr_f_01" },
      ["style=fidelity", "reading_voice=F3", "preset_voice=kiv_fr_f_01"],
    ],
    [
      "expressive adds the emotion before the voice",
      "expressive",
      { selectedVoice: "kiv_en_m_02" },
      ["style=expressive", "reading_voice=F3", "emotion=happy", "preset_voice=kiv_en_m_02"],
    ],
    [
      "custom voice under its .wav name, typed audio/wav when untyped",
      "fidelity",
      { selectedVoice: "custom_lx9k2abc", recording: webm },
      ["style=fidelity", "reading_voice=F3", "reference_audio=<custom_voice_lx9k2abc.wav|audio/wav>"],
    ],
    [
      "custom voice keeps the type of its bytes",
      "fidelity",
      { selectedVoice: "custom_a1", loadCustomVoiceBlob: async () => new Blob(["x"], { type: "audio/webm" }) },
      ["style=fidelity", "reading_voice=F3", "reference_audio=<custom_voice_a1.wav|audio/webm>"],
    ],
    [
      "recording before upload",
      "fidelity",
      { recording: webm, uploadedFile: upload },
      ["style=fidelity", "reading_voice=F3", "reference_audio=<recorded_reference.webm|audio/webm>"],
    ],
    [
      "a bare recording blob gets the recording's name",
      "fidelity",
      { recording: new Blob(["o"], { type: "audio/ogg;codecs=opus" }) },
      ["style=fidelity", "reading_voice=F3", "reference_audio=<recorded_reference.ogg|audio/ogg;codecs=opus>"],
    ],
    [
      "upload keeps its name and type",
      "fidelity",
      { uploadedFile: upload },
      ["style=fidelity", "reading_voice=F3", "reference_audio=<ma voix.mp4|video/mp4>"],
    ],
  ])("%s", async (_name, style, overrides, tail) => {
    expect(fields(await buildGenerationForm("Bonjour", style, context(overrides)))).toEqual([...COMMON, ...tail]);
  });

  it.each([
    ["fr", "Veuillez enregistrer, uploader ou sélectionner une voix de référence."],
    ["en", "Please record, upload, or select a reference voice."],
  ] as const)("without any voice fails with the %s request for one", async (locale, text) => {
    await expect(buildGenerationForm("x", "fidelity", context({ locale }))).rejects.toThrow(text);
  });

  it("passes on the host's refusal to load a custom voice", async () => {
    const refused = context({
      selectedVoice: "custom_gone",
      loadCustomVoiceBlob: () => Promise.reject("Voix introuvable."),
    });
    await expect(buildGenerationForm("x", "fidelity", refused)).rejects.toBe("Voix introuvable.");
  });
});

describe("requestGeneration", () => {
  it("posts the form with the host's token and resolves with the WAV", async () => {
    installFakeHost({ get_backend_token: () => "cd".repeat(32) });
    const backend = fakeBackend({ "/status": provenStatus("cd".repeat(32)) });
    const send = vi.fn(
      async (_url: string, _init?: RequestInit) =>
        new Response(new Uint8Array([82, 73, 70, 70]), { headers: { "content-type": "audio/wav" } }),
    );
    const blob = await requestGeneration("Salut", 1_000, null, "reading", context({ fetch: send as typeof fetch }));
    expect(blob.type).toBe("audio/wav");
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(new Uint8Array([82, 73, 70, 70]));
    // The listener proved itself before anything was sent.
    expect(backend.count("/status")).toBe(1);
    const [url, init] = send.mock.calls[0];
    expect(url).toBe(`${BACKEND_URL}/generate_voice`);
    expect(init?.method).toBe("POST");
    expect(init?.headers).toEqual({ "X-Kiv-Token": "cd".repeat(32) });
    expect(fields(init?.body as FormData)).toEqual([
      "text=Salut",
      "input_mode=text",
      "quality_mode=moyen",
      "preview=false",
      "style=reading",
      "reading_voice=F3",
    ]);
  });

  it("after a request that found nobody, checks the listener again before the next one", async () => {
    installFakeHost({ get_backend_token: () => "cd".repeat(32) });
    const backend = fakeBackend({ "/status": provenStatus("cd".repeat(32)) });
    const wav = () => new Response(new Uint8Array([82, 73, 70, 70]), { headers: { "content-type": "audio/wav" } });
    const send = vi.fn(async (_url: string, _init?: RequestInit) => wav());
    const generate = () => requestGeneration("Salut", 1_000, null, "reading", context({ fetch: send as typeof fetch }));
    await generate();
    await generate();
    expect(backend.count("/status")).toBe(1);
    send.mockRejectedValueOnce(new TypeError("Failed to fetch"));
    await expect(generate()).rejects.toThrow("Failed to fetch");
    await generate();
    expect(backend.count("/status")).toBe(2);
  });

  it.each([
    ["a wrong proof", (token: string) => jsonResponse(200, { status: "ok", proof: token.replace(/^../, "00") })],
    ["no proof", () => jsonResponse(200, { status: "ok" })],
    ["a 404 that allows the page's origin", () => jsonResponse(404, { detail: "Not Found" })],
  ])("inside the host sends nothing to a listener giving %s, and says the port is taken", async (_name, status) => {
    installFakeHost({
      get_backend_token: () => "cd".repeat(32),
      backend_listener: () => ({ port: 47637, state: "foreign", account: "nobody", program: "python3" }),
    });
    const backend = fakeBackend({ "/status": () => status("cd".repeat(32)) });
    const send = vi.fn();
    const request = requestGeneration("Salut", 1_000, null, "reading", context({ fetch: send as typeof fetch }));
    await expect(request).rejects.toThrow(
      "Port 47637 is held by another program (python3, account nobody): the Kiv engine cannot start.",
    );
    expect(send).not.toHaveBeenCalled();
    expect(backend.requests.map((r) => [r.path, r.init?.headers, r.init?.body])).toEqual([
      ["/status", undefined, undefined],
    ]);
  });

  it.each([
    [
      "409 busy, JSON error",
      jsonResponse(409, { error: "Le moteur kiv est déjà occupé.", code: "engine_busy" }),
      "Le moteur kiv est déjà occupé.",
    ],
    [
      "401, JSON detail",
      jsonResponse(401, { detail: "Token backend manquant ou invalide." }),
      "Token backend manquant ou invalide.",
    ],
    ["500, plain text", new Response("Internal Server Error", { status: 500 }), "Internal Server Error"],
    ["500, empty body", new Response("", { status: 500 }), "Server error (500)."],
    ["422, validation list", jsonResponse(422, { detail: [{ msg: "field required" }] }), "Server error (422)."],
  ])("%s", async (_name, response, message) => {
    const send = (async () => response) as typeof fetch;
    await expect(requestGeneration("x", 1_000, null, "reading", context({ fetch: send }))).rejects.toThrow(message);
  });

  it("tells a time-out from the caller's abort and sends nothing for an already aborted signal", async () => {
    const timedOut = await requestGeneration(
      "x",
      20,
      null,
      "reading",
      context({ fetch: hangingFetch as typeof fetch }),
    ).catch((e) => e);
    expect(timedOut.name).toBe("TimeoutError");
    expect(generationErrorText(timedOut, "fr")).toBe(
      "Le moteur Kiv a mis trop de temps à répondre. Relancez le moteur si le problème persiste.",
    );

    const caller = new AbortController();
    const pending = requestGeneration(
      "x",
      60_000,
      caller.signal,
      "reading",
      context({ fetch: hangingFetch as typeof fetch }),
    );
    setTimeout(() => caller.abort(), 10);
    const aborted = await pending.catch((e) => e);
    expect(aborted.name).toBe("AbortError");
    expect(generationErrorText(aborted, "en")).toBe("Generation cancelled.");

    const send = vi.fn(hangingFetch);
    const load = vi.fn(async () => new Blob(["x"]));
    const gone = new AbortController();
    gone.abort();
    const early = await requestGeneration(
      "x",
      60_000,
      gone.signal,
      "fidelity",
      context({ selectedVoice: "custom_a", loadCustomVoiceBlob: load, fetch: send as typeof fetch }),
    ).catch((e) => e);
    expect(early.name).toBe("AbortError");
    expect(send).not.toHaveBeenCalled();
    expect(load).not.toHaveBeenCalled();
  });
});

describe("estimateGenerationSeconds", () => {
  it.each<[number, GenerationStyle, number]>([
    [100, "fidelity", 31],
    [37, "fidelity", 21],
    [0, "fidelity", 21],
    [125, "reading", 35],
    [100, "expressive", 39.4],
    [10, "expressive", 30.4],
  ])("%i characters in %s: %d s", (length, style, seconds) => {
    expect(estimateGenerationSeconds("a".repeat(length), style)).toBeCloseTo(seconds, 9);
  });
});
