// The user's saved voices. Their list (id, name, language, gender) lives in
// local storage; their bytes live in the host's voice store, or in local
// storage as data URLs when the page runs in a plain browser. The bytes are
// stored exactly as recorded or uploaded: the backend converts references.
import type { StoreApi } from "zustand";
import { invokeCommand, isInHost } from "../../lib/bridge";
import { msg } from "../../lib/i18n/message";
import { textsFor, type Locale } from "../../lib/i18n/texts";
import type { ShowToast } from "../../lib/hooks/useToast";
import type { AppState } from "../../store";
import { customVoiceIdOf, customVoiceValue, type CustomVoice } from "./tables";

export const VOICE_LIST_KEY = "custom_voices_metadata";
export const voiceDataKey = (id: string) => `custom_voice_data_${id}`;

// The host names a voice file after its id: ASCII letters and digits only.
export const VOICE_ID_PATTERN = /^[A-Za-z0-9]{1,64}$/;

// Larger files are refused before they are read (the backend keeps only the
// first 90 s of a reference anyway).
export const MAX_VOICE_BYTES = 200 * 1024 * 1024;

export type KeyValueStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export interface LibraryDeps {
  storage: KeyValueStorage;
  // The host's commands; null in a plain browser.
  host: { invoke(command: string, args: Record<string, unknown>): Promise<unknown> } | null;
  randomBytes(count: number): Uint8Array;
  now(): number;
}

export function browserLibraryDeps(): LibraryDeps {
  return {
    storage: window.localStorage,
    host: isInHost() ? { invoke: (command, args) => invokeCommand(command, args) } : null,
    randomBytes: (count) => crypto.getRandomValues(new Uint8Array(count)),
    now: () => Date.now(),
  };
}

// What the save and delete actions touch besides storage: the shared store
// and the toast.
export interface LibraryUi {
  store: StoreApi<AppState>;
  showToast: ShowToast;
}

function isCustomVoice(value: unknown): value is CustomVoice {
  if (value === null || typeof value !== "object") return false;
  const { id, name, lang, gender } = value as Record<string, unknown>;
  return (
    typeof id === "string" &&
    VOICE_ID_PATTERN.test(id) &&
    typeof name === "string" &&
    name.trim() !== "" &&
    (lang === "FR" || lang === "EN") &&
    (gender === "Homme" || gender === "Femme")
  );
}

// The stored list; a missing, unreadable or non-list value is an empty list,
// and a record that breaks the rules is left out (its id never reaches the host).
export function readCustomVoices(storage: KeyValueStorage): CustomVoice[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(storage.getItem(VOICE_LIST_KEY) ?? "null");
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const seen = new Set<string>();
  const voices: CustomVoice[] = [];
  for (const entry of parsed) {
    if (!isCustomVoice(entry) || seen.has(entry.id)) continue;
    seen.add(entry.id);
    voices.push({ id: entry.id, name: entry.name, lang: entry.lang, gender: entry.gender });
  }
  return voices;
}

function writeCustomVoices(storage: KeyValueStorage, voices: CustomVoice[]): void {
  storage.setItem(VOICE_LIST_KEY, JSON.stringify(voices));
}

// The time in milliseconds in base 36, then up to three base-36 digits of a
// random fraction drawn from the platform's secure generator. An id already in
// the list is drawn again.
export function newVoiceId(deps: Pick<LibraryDeps, "randomBytes" | "now">, taken: Iterable<string> = []): string {
  const used = new Set(taken);
  for (;;) {
    const [a, b, c, d] = deps.randomBytes(4);
    let fraction = (((a << 24) >>> 0) + (b << 16) + (c << 8) + d) / 2 ** 32;
    let digits = "";
    while (digits.length < 3 && fraction > 0) {
      fraction *= 36;
      const digit = Math.floor(fraction);
      digits += digit.toString(36);
      fraction -= digit;
    }
    const id = deps.now().toString(36) + digits;
    if (!used.has(id)) return id;
  }
}

// FileReader rather than Blob.arrayBuffer: it reads every kind of blob the
// page meets (and the test environment's too).
function readBlob(blob: Blob, as: "dataUrl"): Promise<string>;
function readBlob(blob: Blob, as: "bytes"): Promise<Uint8Array>;
function readBlob(blob: Blob, as: "dataUrl" | "bytes"): Promise<string | Uint8Array> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () =>
      resolve(as === "dataUrl" ? String(reader.result) : new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error ?? new Error("FileReader failed"));
    if (as === "dataUrl") reader.readAsDataURL(blob);
    else reader.readAsArrayBuffer(blob);
  });
}

// A data URL's bytes with its type ("audio/wav" when it names none). Damaged
// data gives an empty blob, which the host refuses when it is stored.
export function dataUrlToBlob(dataUrl: string): Blob {
  try {
    const comma = dataUrl.indexOf(",");
    const head = comma < 0 ? dataUrl : dataUrl.slice(0, comma);
    const body = comma < 0 ? "" : dataUrl.slice(comma + 1);
    if (body === "") throw new Error(textsFor("en").messages.invalidCustomAudio);
    const type = /:([^;]*);/.exec(head)?.[1] || "audio/wav";
    const binary = atob(body);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return new Blob([bytes], { type });
  } catch (error) {
    console.error("base64toBlob error", error);
    return new Blob([], { type: "audio/wav" });
  }
}

export function blobBytes(blob: Blob): Promise<Uint8Array> {
  return readBlob(blob, "bytes");
}

// The bytes of a saved voice, for the generation request.
export async function loadCustomVoiceBlob(
  id: string,
  locale: Locale = "fr",
  deps: LibraryDeps = browserLibraryDeps(),
): Promise<Blob> {
  if (deps.host) {
    // The host answers the voice's address on its own scheme, which streams
    // the file: the bytes never cross the command bridge.
    const address = await deps.host.invoke("load_custom_voice", { id });
    const response = await fetch(String(address), { cache: "no-store" });
    if (!response.ok) throw new Error(textsFor(locale).messages.customVoiceLoadError);
    return responseBlob(response, "audio/wav");
  }
  const data = deps.storage.getItem(voiceDataKey(id));
  if (data === null) throw new Error(textsFor(locale).messages.customVoiceLoadError);
  return dataUrlToBlob(data);
}

// The body as a Blob, gathered in the pieces it arrives in: WebKit's own
// response.blob() holds the page for well over 100 ms on a 20 MiB file.
async function responseBlob(response: Response, type: string): Promise<Blob> {
  const reader = response.body?.getReader();
  if (!reader) return new Blob([await response.blob()], { type });
  const parts: Uint8Array<ArrayBuffer>[] = [];
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return new Blob(parts, { type });
    parts.push(value as Uint8Array<ArrayBuffer>);
  }
}

// Whether a file is too large to serve as a reference voice.
export function isVoiceFileTooLarge(file: Blob): boolean {
  return file.size > MAX_VOICE_BYTES;
}

// Saves the current recording, else the uploaded file, under the name, gender
// and language of the save form; the new voice is listed first and selected.
export async function saveCustomVoice(ui: LibraryUi, deps: LibraryDeps = browserLibraryDeps()): Promise<void> {
  const { store, showToast } = ui;
  const state = store.getState();
  const source = state.recording ?? state.uploadedFile;
  if (!source) {
    showToast(msg("messages.needReferenceVoice"), "error");
    return;
  }
  const name = state.saveForm.name.trim();
  if (name === "") {
    showToast(msg("messages.needCustomVoiceName"), "error");
    return;
  }
  if (source.size === 0 || isVoiceFileTooLarge(source)) {
    showToast(msg(source.size === 0 ? "messages.emptyRecording" : "messages.voiceFileTooLarge"), "error");
    return;
  }
  state.setSavingCustomVoice(true);
  try {
    const id = newVoiceId(
      deps,
      store.getState().customVoices.map((voice) => voice.id),
    );
    if (deps.host) {
      await deps.host.invoke("save_custom_voice", { id, bytes: await blobBytes(source) });
    } else {
      deps.storage.setItem(voiceDataKey(id), await readBlob(source, "dataUrl"));
    }
    const { lang, gender } = store.getState().saveForm;
    const voices = [{ id, name, lang, gender }, ...store.getState().customVoices];
    store.getState().setCustomVoices(voices);
    writeCustomVoices(deps.storage, voices);
    store.getState().updateSaveForm({ name: "", open: false });
    store.getState().adoptSavedVoice(customVoiceValue(id));
    showToast(msg("messages.customVoiceSaved", name), "success");
  } catch (error) {
    console.error(error);
    showToast(msg("messages.customVoiceSaveError"), "error");
  } finally {
    store.getState().setSavingCustomVoice(false);
  }
}

// Deletes the selected custom voice. When the host cannot remove its file the
// record stays, so the recording on disk remains reachable; a file already
// gone counts as deleted.
export async function deleteSelectedCustomVoice(
  ui: LibraryUi,
  deps: LibraryDeps = browserLibraryDeps(),
): Promise<void> {
  const { store, showToast } = ui;
  const id = customVoiceIdOf(store.getState().selectedVoice);
  const voice = id === null ? undefined : store.getState().customVoices.find((entry) => entry.id === id);
  if (!voice) return;
  if (deps.host) {
    try {
      await deps.host.invoke("delete_custom_voice", { id: voice.id });
    } catch (error) {
      console.error(error);
      store.getState().setPendingVoiceDeletion(null);
      showToast(msg("messages.customVoiceDeleteError"), "error");
      return;
    }
  } else {
    deps.storage.removeItem(voiceDataKey(voice.id));
  }
  const voices = store.getState().customVoices.filter((entry) => entry.id !== voice.id);
  store.getState().setCustomVoices(voices);
  try {
    writeCustomVoices(deps.storage, voices);
  } catch (error) {
    console.error(error);
  }
  store.getState().selectVoice("");
  store.getState().setPendingVoiceDeletion(null);
  showToast(msg("messages.customVoiceDeleted", voice.name), "success");
}

// Inside the host, voices a plain browser left in local storage move into the
// host's store, one after another; a failure leaves the item for the next start.
export async function migrateBrowserVoices(deps: LibraryDeps = browserLibraryDeps()): Promise<void> {
  if (!deps.host) return;
  for (const voice of readCustomVoices(deps.storage)) {
    const key = voiceDataKey(voice.id);
    const data = deps.storage.getItem(key);
    if (data === null) continue;
    try {
      const bytes = await blobBytes(dataUrlToBlob(data));
      await deps.host.invoke("save_custom_voice", { id: voice.id, bytes });
      deps.storage.removeItem(key);
    } catch (error) {
      console.error("Custom voice migration failed", error);
    }
  }
}

// Once per page, inside the host: move browser voices into the host's store.
let migration: Promise<void> | null = null;

export function startVoiceMigration(deps: LibraryDeps = browserLibraryDeps()): Promise<void> {
  migration ??= migrateBrowserVoices(deps);
  return migration;
}
