// From a generated WAV to a file on the user's disk. WAV is saved as it is;
// MP3 and OGG are made by the backend (which also writes the AI-provenance
// tags), and when that conversion cannot be had the WAV is saved instead,
// never nothing. Inside the host the native save dialog writes the file; in a
// browser, or when the native save fails, the browser downloads it.
import {
  BACKEND_URL,
  backendErrorText,
  backendToken,
  fetchWithTimeout,
  invokeCommand,
  isConnectionFailure,
  isInHost,
  tokenHeaders,
  waitForBackend,
} from "./bridge";
import { msg, type Message } from "./i18n/message";
import { textsFor, type Locale } from "./i18n/texts";

export type ExportFormat = "wav" | "mp3" | "ogg";
export const EXPORT_FORMATS: readonly ExportFormat[] = ["wav", "mp3", "ogg"];

export interface ExportResult {
  outputBlob: Blob;
  fileName: string;
  requestedFormat: ExportFormat;
  actualFormat: ExportFormat;
  usedWavFallback: boolean;
}

export interface SaveResult {
  nativePath: string | null;
  usedBrowserFallback: boolean;
}

export const SAVE_CANCELLED = "save_cancelled";
export const CONVERSION_TIMEOUT_MS = 180_000;
export const EXPORT_BACKEND_WAIT_MS = 45_000;

export async function convertAudio(wav: Blob, format: ExportFormat, locale: Locale): Promise<Blob> {
  const form = new FormData();
  form.append("audio", wav, "audio.wav");
  form.append("format", format);
  const token = await backendToken();
  const response = await fetchWithTimeout(
    `${BACKEND_URL}/convert_audio`,
    { method: "POST", headers: tokenHeaders(token), body: form },
    CONVERSION_TIMEOUT_MS,
  );
  if (!response.ok) throw new Error(await backendErrorText(response, textsFor(locale).messages.conversionError));
  return response.blob();
}

// Inside the host a backend that does not answer is started again and given
// 45 s to come up; outside the host nothing can start it.
export async function recoverBackendForExport(): Promise<boolean> {
  if (!isInHost()) return false;
  try {
    await invokeCommand("start_backend");
  } catch (error) {
    console.error("Backend start before export failed:", error);
  }
  return waitForBackend(EXPORT_BACKEND_WAIT_MS);
}

// One conversion; when the backend could not be reached, one recovery and one
// more try. Answered errors and time-outs pass unchanged.
export async function convertWithRecovery(wav: Blob, format: ExportFormat, locale: Locale): Promise<Blob> {
  const unavailable = () => new Error(textsFor(locale).messages.conversionEngineUnavailable);
  try {
    return await convertAudio(wav, format, locale);
  } catch (error) {
    if (!isConnectionFailure(error)) throw error;
  }
  if (!(await recoverBackendForExport())) throw unavailable();
  try {
    return await convertAudio(wav, format, locale);
  } catch (error) {
    throw isConnectionFailure(error) ? unavailable() : error;
  }
}

// Never fails: a conversion that cannot be had gives the WAV, marked as a fallback.
export async function prepareExport(
  wav: Blob,
  baseName: string,
  format: ExportFormat,
  locale: Locale,
): Promise<ExportResult> {
  const asWav = (usedWavFallback: boolean): ExportResult => ({
    outputBlob: wav,
    fileName: `${baseName}.wav`,
    requestedFormat: format,
    actualFormat: "wav",
    usedWavFallback,
  });
  if (format === "wav") return asWav(false);
  try {
    const converted = await convertWithRecovery(wav, format, locale);
    return {
      outputBlob: converted,
      fileName: `${baseName}.${format}`,
      requestedFormat: format,
      actualFormat: format,
      usedWavFallback: false,
    };
  } catch (error) {
    console.error("Audio conversion failed, saving WAV fallback:", error);
    return asWav(true);
  }
}

export const DOWNLOAD_URL_LIFETIME_MS = 1_000;

export function browserDownload(blob: Blob, fileName: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  link.style.display = "none";
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_URL_LIFETIME_MS);
}

// Saves through the host's dialog; rejects with "save_cancelled" when the user
// closes it. Any other refusal of the host falls back to a browser download.
// The page never reads the Blob back: the host has the web view download it
// by its object URL, which stays valid until the host has answered.
export async function saveAudio(blob: Blob, fileName: string): Promise<SaveResult> {
  if (!isInHost()) {
    browserDownload(blob, fileName);
    return { nativePath: null, usedBrowserFallback: false };
  }
  const url = URL.createObjectURL(blob);
  try {
    const path = await invokeCommand<string>("save_audio_url", { fileName, url, size: blob.size });
    return { nativePath: path, usedBrowserFallback: false };
  } catch (error) {
    if (error === SAVE_CANCELLED) throw SAVE_CANCELLED;
    console.error("Native save failed, starting a browser download:", error);
    browserDownload(blob, fileName);
    return { nativePath: null, usedBrowserFallback: true };
  } finally {
    URL.revokeObjectURL(url);
  }
}

// The success message of a finished save of one file.
export function savedMessage(prepared: ExportResult, saved: SaveResult): Message {
  if (prepared.usedWavFallback) return msg("messages.audioSavedAsWavFallback", prepared.requestedFormat.toUpperCase());
  if (saved.nativePath === null) return msg("messages.browserDownloadStarted");
  return msg("messages.audioSaved");
}
