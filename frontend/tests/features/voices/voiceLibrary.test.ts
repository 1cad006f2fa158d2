import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  blobBytes,
  dataUrlToBlob,
  deleteSelectedCustomVoice,
  loadCustomVoiceBlob,
  migrateBrowserVoices,
  newVoiceId,
  readCustomVoices,
  saveCustomVoice,
  VOICE_ID_PATTERN,
  VOICE_LIST_KEY,
  voiceDataKey,
  type LibraryDeps,
} from "../../../src/features/voices/library";
import { renderMessage, type Message } from "../../../src/lib/i18n/message";
import { textsFor } from "../../../src/lib/i18n/texts";
import { createAppStore } from "../../../src/store";

const texts = textsFor("en");
const NOW = 1_700_000_000_000; // "lp1e2ocw" in base 36

function memoryStorage(initial: Record<string, string> = {}, failOn: (key: string) => boolean = () => false) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => {
      if (failOn(key)) throw new DOMException("quota", "QuotaExceededError");
      items.set(key, value);
    },
    removeItem: (key: string) => void items.delete(key),
  };
}

// The host's voice store as the commands see it, with a hook to refuse one.
// Its scheme serves each stored file at the address load_custom_voice answers.
function fakeHostStore(refuse: (command: string, id: string) => string | null = () => null) {
  const files = new Map<string, number[]>();
  const calls: string[] = [];
  vi.stubGlobal("fetch", async (url: string) => {
    const file = files.get(/^kiv:\/\/localhost\/voices\/(\w+)\.wav$/.exec(url)?.[1] ?? "");
    // The page's own Blob type (the environment's Response makes another kind).
    return { ok: !!file, blob: async () => new Blob([Uint8Array.from(file ?? [])], { type: "audio/wav" }) };
  });
  return {
    files,
    calls,
    invoke: async (command: string, args: Record<string, unknown>) => {
      const id = String(args.id);
      calls.push(`${command} ${id}`);
      if (!VOICE_ID_PATTERN.test(id)) throw "invalid_voice_id";
      const refusal = refuse(command, id);
      if (refusal) throw refusal;
      if (command === "save_custom_voice") {
        const bytes = Array.from(args.bytes as Uint8Array);
        if (bytes.length === 0) throw "Le fichier audio est vide.";
        files.set(id, bytes);
        return `/data/voices/${id}.wav`;
      }
      if (command === "load_custom_voice") {
        if (!files.has(id)) throw "Impossible de charger la voix : No such file or directory";
        // The host answers the file's address; fetching it gives the bytes.
        return `kiv://localhost/voices/${id}.wav`;
      }
      files.delete(id);
      return null;
    },
  };
}

// Random bytes from a queue of 32-bit draws.
function deps(overrides: Partial<LibraryDeps> = {}, draws: number[] = [0x12345678]): LibraryDeps {
  let next = 0;
  return {
    storage: memoryStorage(),
    host: null,
    now: () => NOW,
    randomBytes: () => {
      const value = draws[next++ % draws.length];
      return Uint8Array.of(value >>> 24, (value >>> 16) & 255, (value >>> 8) & 255, value & 255);
    },
    ...overrides,
  };
}

function ui() {
  const store = createAppStore();
  const toasts: [string, string | undefined][] = [];
  return {
    store,
    toasts,
    // Kept as the text the toast draws in English.
    showToast: (message: string | Message, type?: string) => void toasts.push([renderMessage(message, "en"), type]),
  };
}

const BYTES = Uint8Array.from([0, 1, 2, 250, 255, 128, 7]);
const recording = (bytes: Uint8Array<ArrayBuffer> = BYTES) =>
  new File([bytes], "recorded_reference.webm", { type: "audio/webm" });

async function blobNumbers(blob: Blob): Promise<number[]> {
  return Array.from(await blobBytes(blob));
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
});

describe("voice ids", () => {
  it.each([
    // The platform's own base-36 writing of the fraction is the reference.
    [
      "three digits of the random fraction",
      [0x81000000],
      NOW.toString(36) + (0x81000000 / 2 ** 32).toString(36).slice(2, 5),
    ],
    ["a fraction with a short expansion", [0x80000000], `${NOW.toString(36)}i`],
    ["a zero fraction", [0], NOW.toString(36)],
  ])("%s", (_, draws, expected) => {
    const id = newVoiceId(deps({}, draws));
    expect(id).toBe(expected);
    expect(id).toMatch(VOICE_ID_PATTERN);
  });

  it("gives two saves of the same millisecond two ids and draws again on a collision", () => {
    const source = deps({}, [0x11111111, 0x11111111, 0x99999999]);
    const first = newVoiceId(source);
    const second = newVoiceId(source, [first]);
    expect(second).not.toBe(first);
    expect(second.startsWith(NOW.toString(36))).toBe(true);
  });
});

describe("stored voice list", () => {
  const good = { id: "abc123", name: "Studio", lang: "EN", gender: "Femme" };
  it.each([
    ["missing", null, []],
    ["unreadable", "{not json", []],
    ["not a list", JSON.stringify({ id: "abc" }), []],
    [
      "records breaking the rules",
      JSON.stringify([
        good,
        { ...good, id: "../../etc" },
        { ...good, id: "a_b" },
        { ...good, id: "x".repeat(65) },
        { ...good, id: "ok2", name: "  " },
        { ...good, id: "ok3", lang: "DE" },
        { ...good, id: "ok4", gender: "<b>x</b>" },
        { ...good, name: "same id again" },
        "text",
      ]),
      [good],
    ],
  ])("%s", (_, stored, expected) => {
    const storage = memoryStorage(stored === null ? {} : { [VOICE_LIST_KEY]: stored });
    expect(readCustomVoices(storage)).toEqual(expected);
  });
});

describe("saving a custom voice", () => {
  it.each([
    ["no recording nor upload", null, "Studio", texts.messages.needReferenceVoice],
    ["a blank name", recording(), "   ", texts.messages.needCustomVoiceName],
    ["an empty recording", recording(new Uint8Array()), "Studio", texts.messages.emptyRecording],
  ])("refuses %s and stores nothing", async (_, file, name, message) => {
    const page = ui();
    const host = fakeHostStore();
    if (file) page.store.getState().setRecording(file);
    page.store.getState().updateSaveForm({ name, open: true });
    await saveCustomVoice(page, deps({ host }));
    expect(page.toasts).toEqual([[message, "error"]]);
    expect(host.calls).toEqual([]);
    expect(page.store.getState().customVoices).toEqual([]);
  });

  it("stores the upload's bytes unchanged in the host, lists the voice first and selects it", async () => {
    const page = ui();
    const host = fakeHostStore();
    const storage = memoryStorage({
      [VOICE_LIST_KEY]: JSON.stringify([{ id: "older1", name: "Old", lang: "FR", gender: "Homme" }]),
    });
    const library = deps({ host, storage });
    page.store.getState().setCustomVoices(readCustomVoices(storage));
    page.store.getState().setUploadedFile(new File([BYTES], "clip.mp4", { type: "video/mp4" }));
    page.store.getState().setVoiceConsent(true);
    page.store.getState().updateSaveForm({ name: "  Studio  ", gender: "Femme", lang: "EN", open: true });
    await saveCustomVoice(page, library);

    const state = page.store.getState();
    const id = state.customVoices[0].id;
    expect(state.customVoices).toEqual([
      { id, name: "Studio", lang: "EN", gender: "Femme" },
      { id: "older1", name: "Old", lang: "FR", gender: "Homme" },
    ]);
    expect(JSON.parse(storage.getItem(VOICE_LIST_KEY)!)).toEqual(state.customVoices);
    expect(host.files.get(id)).toEqual(Array.from(BYTES));
    expect(state).toMatchObject({
      selectedVoice: `custom_${id}`,
      uploadedFile: null,
      recording: null,
      hasVoiceSource: true,
      voiceConsent: true,
      savingCustomVoice: false,
      saveForm: { open: false, name: "", gender: "Femme", lang: "EN" },
    });
    expect(page.toasts).toEqual([['Voice "Studio" was saved successfully!', "success"]]);
    expect(await blobNumbers(await loadCustomVoiceBlob(id, "en", library))).toEqual(Array.from(BYTES));
  });

  it("keeps a browser voice as a data URL that loads back with its type", async () => {
    const page = ui();
    const library = deps();
    page.store.getState().setRecording(recording());
    page.store.getState().updateSaveForm({ name: "Mic" });
    await saveCustomVoice(page, library);
    const id = page.store.getState().customVoices[0].id;
    expect(library.storage.getItem(voiceDataKey(id))).toMatch(/^data:audio\/webm;base64,/);
    const blob = await loadCustomVoiceBlob(id, "en", library);
    expect(blob.type).toBe("audio/webm");
    expect(await blobNumbers(blob)).toEqual(Array.from(BYTES));
    await expect(loadCustomVoiceBlob("gone1", "en", library)).rejects.toThrow(texts.messages.customVoiceLoadError);
  });

  it.each([
    ["the host refuses the bytes", { host: fakeHostStore(() => "Impossible d'enregistrer la voix : disk full") }, 0],
    ["local storage is full", { storage: memoryStorage({}, (key) => key.startsWith("custom_voice_data_")) }, 0],
    // The record stays listed for this run only.
    ["the list cannot be written", { storage: memoryStorage({}, (key) => key === VOICE_LIST_KEY) }, 1],
  ])("reports a failure when %s", async (_, overrides, listed) => {
    const page = ui();
    page.store.getState().setRecording(recording());
    page.store.getState().updateSaveForm({ name: "Mic", open: true });
    await saveCustomVoice(page, deps(overrides));
    const state = page.store.getState();
    expect(page.toasts).toEqual([[texts.messages.customVoiceSaveError, "error"]]);
    expect(state.customVoices).toHaveLength(listed);
    expect(state).toMatchObject({ savingCustomVoice: false, selectedVoice: "", saveForm: { open: true, name: "Mic" } });
    expect(state.recording).not.toBeNull();
  });

  it("gives two voices saved in the same millisecond two ids", async () => {
    const page = ui();
    const library = deps({}, [0x22222222, 0x33333333]);
    for (const name of ["One", "Two"]) {
      page.store.getState().setRecording(recording());
      page.store.getState().updateSaveForm({ name });
      await saveCustomVoice(page, library);
    }
    const ids = page.store.getState().customVoices.map((voice) => voice.id);
    expect(new Set(ids).size).toBe(2);
    expect(page.store.getState().customVoices.map((voice) => voice.name)).toEqual(["Two", "One"]);
  });
});

describe("deleting a custom voice", () => {
  const listed = [
    { id: "keep1", name: "Keep", lang: "FR", gender: "Homme" },
    { id: "drop1", name: "Drop", lang: "EN", gender: "Femme" },
  ] as const;

  function selected(library: LibraryDeps) {
    const page = ui();
    library.storage.setItem(VOICE_LIST_KEY, JSON.stringify(listed));
    page.store.getState().setCustomVoices(readCustomVoices(library.storage));
    page.store.getState().selectVoice("custom_drop1");
    page.store.getState().setPendingVoiceDeletion("drop1");
    return page;
  }

  it.each([
    ["in the host", true, { drop1: [1, 2], keep1: [3] }],
    ["in the host, its file already gone", true, { keep1: [3] }],
    ["in a browser", false, {}],
  ])("removes the record, its bytes and the selection %s", async (_, inHost, files) => {
    const host = fakeHostStore();
    for (const [id, bytes] of Object.entries(files)) host.files.set(id, bytes);
    const library = deps({ host: inHost ? host : null });
    library.storage.setItem(voiceDataKey("drop1"), "data:audio/webm;base64,AAE=");
    const page = selected(library);
    await deleteSelectedCustomVoice(page, library);
    const state = page.store.getState();
    expect(state.customVoices.map((voice) => voice.id)).toEqual(["keep1"]);
    expect(JSON.parse(library.storage.getItem(VOICE_LIST_KEY)!)).toEqual([listed[0]]);
    expect(state).toMatchObject({ selectedVoice: "", pendingVoiceDeletion: null, hasVoiceSource: false });
    expect(page.toasts).toEqual([['Voice "Drop" was deleted.', "success"]]);
    if (inHost) expect([...host.files.keys()]).toEqual(["keep1"]);
    else expect(library.storage.getItem(voiceDataKey("drop1"))).toBeNull();
  });

  it("keeps the record and the selection when the host cannot remove the file", async () => {
    const host = fakeHostStore(() => "Impossible de supprimer la voix : Is a directory");
    const library = deps({ host });
    const page = selected(library);
    await deleteSelectedCustomVoice(page, library);
    const state = page.store.getState();
    expect(state.customVoices).toHaveLength(2);
    expect(JSON.parse(library.storage.getItem(VOICE_LIST_KEY)!)).toHaveLength(2);
    expect(state).toMatchObject({ selectedVoice: "custom_drop1", pendingVoiceDeletion: null });
    expect(page.toasts).toEqual([[texts.messages.customVoiceDeleteError, "error"]]);
  });

  it.each([
    ["a preset", "kiv_fr_f_01"],
    ["an unlisted voice", "custom_other1"],
  ])("does nothing for %s", async (_, value) => {
    const host = fakeHostStore();
    const library = deps({ host });
    const page = selected(library);
    page.store.getState().selectVoice(value);
    await deleteSelectedCustomVoice(page, library);
    expect(host.calls).toEqual([]);
    expect(page.store.getState().customVoices).toHaveLength(2);
  });
});

describe("data URLs", () => {
  it.each([
    ["data:audio/ogg;base64,AAEC/w==", "audio/ogg", [0, 1, 2, 255]],
    ["data:;base64,AAE=", "audio/wav", [0, 1]],
    ["AAE=", "audio/wav", []],
    ["data:audio/webm;base64,", "audio/wav", []],
    ["data:audio/webm;base64,%%%", "audio/wav", []],
  ])("%s", async (url, type, bytes) => {
    const blob = dataUrlToBlob(url);
    expect(blob.type).toBe(type);
    expect(await blobNumbers(blob)).toEqual(bytes);
  });
});

describe("moving browser voices into the host", () => {
  it("moves each stored voice one after another, leaving failures and invalid records for later", async () => {
    const host = fakeHostStore((command, id) =>
      command === "save_custom_voice" && id === "fails1" ? "disk full" : null,
    );
    const storage = memoryStorage({
      [VOICE_LIST_KEY]: JSON.stringify([
        { id: "first1", name: "A", lang: "FR", gender: "Homme" },
        { id: "fails1", name: "B", lang: "FR", gender: "Homme" },
        { id: "bad_id", name: "C", lang: "FR", gender: "Homme" },
        { id: "damaged1", name: "D", lang: "EN", gender: "Femme" },
        { id: "last1", name: "E", lang: "EN", gender: "Femme" },
      ]),
      [voiceDataKey("first1")]: "data:audio/webm;base64,AAEC",
      [voiceDataKey("fails1")]: "data:audio/webm;base64,AwQF",
      [voiceDataKey("bad_id")]: "data:audio/webm;base64,AwQF",
      [voiceDataKey("damaged1")]: "data:audio/webm;base64,",
      [voiceDataKey("last1")]: "data:audio/ogg;base64,BgcI",
    });
    await migrateBrowserVoices(deps({ host, storage }));
    expect(host.calls).toEqual([
      "save_custom_voice first1",
      "save_custom_voice fails1",
      "save_custom_voice damaged1",
      "save_custom_voice last1",
    ]);
    expect(Object.fromEntries(host.files)).toEqual({ first1: [0, 1, 2], last1: [6, 7, 8] });
    expect([...storage.items.keys()].filter((key) => key.startsWith("custom_voice_data_")).sort()).toEqual([
      voiceDataKey("bad_id"),
      voiceDataKey("damaged1"),
      voiceDataKey("fails1"),
    ]);
    expect(console.error).toHaveBeenCalledWith("Custom voice migration failed", "disk full");
  });

  it("leaves a plain browser's voices where they are", async () => {
    const storage = memoryStorage({
      [VOICE_LIST_KEY]: JSON.stringify([{ id: "first1", name: "A", lang: "FR", gender: "Homme" }]),
      [voiceDataKey("first1")]: "data:audio/webm;base64,AAEC",
    });
    await migrateBrowserVoices(deps({ storage }));
    expect(storage.getItem(voiceDataKey("first1"))).not.toBeNull();
  });
});
