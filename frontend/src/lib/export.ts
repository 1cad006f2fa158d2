// From a generated WAV to a file on the user's disk. WAV is saved as it is;
// MP3 and OGG are made by the backend (which also writes the AI-provenance
// tags), and when that conversion cannot be had the WAV is saved instead,
// never nothing. Inside the host the native save dialog writes the file; in a
// browser the browser downloads it. When the native save fails, a copy is
// downloaded into the download folder and the save fails with the host's
// reason and the copy's place.
import {
  BACKEND_URL,
  backendErrorText,
  durationText,
  fetchWithTimeout,
  invokeCommand,
  isConnectionFailure,
  isInHost,
  listenEvent,
  tokenHeaders,
  withinBound,
} from "./bridge";
import { initialLocale } from "./i18n/locale";
import { MessageError, msg, renderMessage, type Message } from "./i18n/message";
import { textsFor, type Locale } from "./i18n/texts";
import { forgetListenerCheck, startBackendCommand, trustedBackendToken, waitForTrustedBackend } from "./listenerCheck";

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
  // Where the host wrote the file; null for a browser download.
  nativePath: string | null;
}

export const SAVE_CANCELLED = "save_cancelled";
export const CONVERSION_TIMEOUT_MS = 180_000;
export const EXPORT_BACKEND_WAIT_MS = 45_000;

export async function convertAudio(wav: Blob, format: ExportFormat, locale: Locale): Promise<Blob> {
  const form = new FormData();
  form.append("audio", wav, "audio.wav");
  form.append("format", format);
  const token = await trustedBackendToken();
  let response: Response;
  try {
    response = await fetchWithTimeout(
      `${BACKEND_URL}/convert_audio`,
      { method: "POST", headers: tokenHeaders(token), body: form },
      CONVERSION_TIMEOUT_MS,
    );
  } catch (error) {
    // Nobody answered: whatever listens next is checked before it is sent anything.
    if (isConnectionFailure(error)) forgetListenerCheck();
    throw error;
  }
  if (!response.ok) throw new Error(await backendErrorText(response, textsFor(locale).messages.conversionError));
  return response.blob();
}

// Inside the host a backend that does not answer is started again and given
// 45 s to come up and pass the check; outside the host nothing can start it.
export async function recoverBackendForExport(): Promise<boolean> {
  if (!isInHost()) return false;
  try {
    await startBackendCommand("start_backend");
  } catch (error) {
    console.error("Backend start before export failed:", error);
  }
  return (await waitForTrustedBackend(EXPORT_BACKEND_WAIT_MS)) === "ours";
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

function clickDownload(url: string, fileName: string): void {
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  link.style.display = "none";
  document.body.appendChild(link);
  link.click();
  link.remove();
}

// Outside the host: the browser downloads the file, and the page cannot know
// when it is written.
export function browserDownload(blob: Blob, fileName: string): void {
  const url = URL.createObjectURL(blob);
  clickDownload(url, fileName);
  setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_URL_LIFETIME_MS);
}

export type HostDownload = { path: string } | { reason: string };

// The page's Blob is written into the download folder without any question
// to the user: even a large one is there well within this bound. The web
// engine can drop a download started close to another before the host hears
// of it; the wait then ends with this reason instead of never.
export const HOST_DOWNLOAD_BOUND_MS = 120_000;
interface DownloadEvent {
  url: string;
  path?: string;
  reason?: string;
}

// Inside the host: the host writes a download of the page into the download
// folder under a free name and says where ("download-finished") or why not
// ("download-failed"), by the object URL; the URL lives until then, or until
// the bound has passed without either (then the reason says so).
export async function hostDownload(blob: Blob, fileName: string): Promise<HostDownload> {
  const url = URL.createObjectURL(blob);
  const unlisten: (() => void)[] = [];
  const expired = (): HostDownload => ({
    reason: renderMessage(msg("messages.downloadTimedOut", durationText(HOST_DOWNLOAD_BOUND_MS)), initialLocale()),
  });
  try {
    const ended = new Promise<HostDownload>((resolve, reject) => {
      const ended = (event: { payload: DownloadEvent }) => {
        const { payload } = event;
        if (payload?.url !== url) return;
        resolve(typeof payload.path === "string" ? { path: payload.path } : { reason: String(payload.reason ?? "") });
      };
      Promise.all([listenEvent("download-finished", ended), listenEvent("download-failed", ended)])
        .then((offs) => {
          unlisten.push(...offs);
          clickDownload(url, fileName);
        })
        .catch(reject);
    });
    return await withinBound(ended, HOST_DOWNLOAD_BOUND_MS, () => "expired").catch((error: unknown) => {
      if (error === "expired") return expired();
      throw error;
    });
  } finally {
    for (const off of unlisten) off();
    URL.revokeObjectURL(url);
  }
}

// A reason as the end of a sentence of ours.
const clause = (text: string) => text.trim().replace(/\.+$/, "");

// Saves through the host's dialog; rejects with "save_cancelled" when the user
// closes it. The page never reads the Blob back: the host has the web view
// download it by its object URL, which stays valid until the host has
// answered. Any other refusal of the host downloads a copy into the download
// folder and rejects with a MessageError that gives the host's reason and
// where the copy went (or why it did not).
export async function saveAudio(blob: Blob, fileName: string): Promise<SaveResult> {
  if (!isInHost()) {
    browserDownload(blob, fileName);
    return { nativePath: null };
  }
  const url = URL.createObjectURL(blob);
  let reason: string;
  try {
    const path = await invokeCommand<string>("save_audio_url", { fileName, url, size: blob.size });
    return { nativePath: path };
  } catch (error) {
    if (error === SAVE_CANCELLED) throw SAVE_CANCELLED;
    reason = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  } finally {
    URL.revokeObjectURL(url);
  }
  console.error("Native save failed, downloading a copy:", reason);
  const copy = await hostDownload(blob, fileName);
  throw new MessageError(
    "path" in copy
      ? msg("messages.saveFailedCopyDownloaded", clause(reason), copy.path)
      : msg("messages.saveFailedNoCopy", clause(reason), clause(copy.reason)),
  );
}

// The success message of a finished save of one file.
export function savedMessage(prepared: ExportResult, saved: SaveResult): Message {
  if (prepared.usedWavFallback) return msg("messages.audioSavedAsWavFallback", prepared.requestedFormat.toUpperCase());
  if (saved.nativePath === null) return msg("messages.browserDownloadStarted");
  return msg("messages.audioSaved");
}
