// One POST /generate_voice: the multipart form built from the chosen style
// and voice, sent with the access token, a time-out and the caller's abort
// signal. The direct generation and the continuous reader both send through
// here; everything they depend on arrives in a `GenerationContext`.
import { BACKEND_URL, BackendError, backendErrorBody, isConnectionFailure, tokenHeaders } from "./bridge";
import { MessageError, msg } from "./i18n/message";
import { textsFor, type Locale } from "./i18n/texts";
import { forgetListenerCheck, trustedBackendToken } from "./listenerCheck";

export type GenerationStyle = "fidelity" | "reading" | "expressive";

// The backend's quality setting; nothing in the interface changes it.
export const QUALITY_MODE = "moyen";
export const SINGLE_REQUEST_TIMEOUT_MS = 300_000;
export const CHUNK_TIMEOUT_MS = 900_000;

// What the user chose, read when a request is built.
export interface VoiceChoice {
  // "" (none), a preset id such as "kiv_fr_f_01", or "custom_<id>".
  selectedVoice: string;
  // The microphone recording ("recorded_reference.webm" or ".ogg"), if any.
  recording: Blob | null;
  // The file picked in the upload dialog, if any.
  uploadedFile: File | null;
  readingVoice: string;
  emotion: string;
}

export interface GenerationContext extends VoiceChoice {
  locale: Locale;
  // The bytes of a saved custom voice; rejects with a text when they cannot be had.
  loadCustomVoiceBlob(id: string): Promise<Blob>;
  fetch?: typeof fetch;
}

const CUSTOM_PREFIX = "custom_";

// A recording kept as a bare Blob still reaches the backend under the name
// that tells it a microphone recording from an upload.
function recordingFile(recording: Blob): [Blob, string] {
  if (recording instanceof File) return [recording, recording.name];
  const extension = recording.type.includes("ogg") ? "ogg" : "webm";
  return [recording, `recorded_reference.${extension}`];
}

export async function buildGenerationForm(
  text: string,
  style: GenerationStyle,
  context: GenerationContext,
): Promise<FormData> {
  const form = new FormData();
  form.append("text", text);
  form.append("input_mode", "text");
  form.append("quality_mode", QUALITY_MODE);
  form.append("preview", "false");
  form.append("style", style);
  form.append("reading_voice", context.readingVoice);
  if (style === "expressive") form.append("emotion", context.emotion);
  if (style === "reading") return form;

  const voice = context.selectedVoice;
  if (voice.startsWith(CUSTOM_PREFIX)) {
    const id = voice.slice(CUSTOM_PREFIX.length);
    const bytes = await context.loadCustomVoiceBlob(id);
    // Whatever format the saved bytes have, the backend reads the name's .wav
    // only as a label and converts the content itself.
    const typed = bytes.type ? bytes : new Blob([bytes], { type: "audio/wav" });
    form.append("reference_audio", typed, `custom_voice_${id}.wav`);
  } else if (voice !== "") {
    form.append("preset_voice", voice);
  } else if (context.recording) {
    const [file, name] = recordingFile(context.recording);
    form.append("reference_audio", file, name);
  } else if (context.uploadedFile) {
    form.append("reference_audio", context.uploadedFile, context.uploadedFile.name);
  } else {
    throw new MessageError(msg("messages.needVoiceSource"), context.locale);
  }
  return form;
}

function abortError(): DOMException {
  return new DOMException("The generation request was aborted.", "AbortError");
}

// A request that ran out of time: reported as such, never as the user's cancel.
export function generationTimeoutError(locale: Locale): Error {
  return Object.assign(new Error(textsFor(locale).messages.generationTimedOut), { name: "TimeoutError" });
}

// Sends one generation request and resolves with the WAV as a blob. Rejects
// with a BackendError (the backend's text, or "Server error (status).", and
// its code), an AbortError
// when the caller's signal fires, a TimeoutError when the time runs out, or
// the page's network error. A signal that is already aborted sends nothing.
export async function requestGeneration(
  text: string,
  timeoutMs: number = SINGLE_REQUEST_TIMEOUT_MS,
  signal: AbortSignal | null = null,
  style: GenerationStyle = "fidelity",
  context: GenerationContext,
): Promise<Blob> {
  if (signal?.aborted) throw abortError();
  const form = await buildGenerationForm(text, style, context);
  if (signal?.aborted) throw abortError();

  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);
  const forwardAbort = () => controller.abort();
  signal?.addEventListener("abort", forwardAbort, { once: true });
  const send = context.fetch ?? fetch;
  try {
    // Inside the host, nothing is sent before the listener passed its check.
    const token = await trustedBackendToken();
    if (controller.signal.aborted) throw abortError();
    const response = await send(`${BACKEND_URL}/generate_voice`, {
      method: "POST",
      headers: tokenHeaders(token),
      body: form,
      signal: controller.signal,
    });
    if (!response.ok) {
      const { text, code } = await backendErrorBody(response);
      const fallback = textsFor(context.locale).messages.serverError(response.status);
      throw new BackendError(text !== "" ? text : fallback, code, response.status);
    }
    return await response.blob();
  } catch (error) {
    if (timedOut) throw generationTimeoutError(context.locale);
    // Nobody answered: whatever listens next is checked before it is sent anything.
    if (isConnectionFailure(error)) forgetListenerCheck();
    throw error;
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener("abort", forwardAbort);
  }
}

// Seconds a generation is expected to take, for the progress shown meanwhile.
export function estimateGenerationSeconds(text: string, style: GenerationStyle): number {
  const units = Math.max(3, text.length / 12.5);
  return style === "expressive" ? 25 + units * 1.8 : 15 + units * 2;
}
