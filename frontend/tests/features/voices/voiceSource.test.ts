import { beforeEach, describe, expect, it, vi } from "vitest";
import { blobBytes } from "../../../src/features/voices/library";
import { formatRecordedTime, type RecorderLike, type RecorderPlatform } from "../../../src/features/voices/recorder";
import { RecordingControl } from "../../../src/features/voices/recording";
import { renderMessage, type Message } from "../../../src/lib/i18n/message";
import { textsFor } from "../../../src/lib/i18n/texts";
import { createAppStore } from "../../../src/store";

const texts = textsFor("en");

// A microphone and MediaRecorder stand-in: the recorder hands over its pieces
// (an empty one among them) when stopped, as browsers do.
function fakePlatform(supported: string[], options: { refuse?: boolean; reportedType?: string } = {}) {
  const tracks = [{ stop: vi.fn() }, { stop: vi.fn() }];
  const stream = { getTracks: () => tracks } as unknown as MediaStream;
  const ticks: (() => void)[] = [];
  const created: string[] = [];
  let resolveAccess: (() => void) | null = null;
  const platform: RecorderPlatform & { holdAccess?: boolean } = {
    getUserMedia: (constraints) => {
      expect(constraints).toEqual({ audio: true });
      if (options.refuse) return Promise.reject(new DOMException("Permission denied", "NotAllowedError"));
      if (platform.holdAccess) return new Promise((resolve) => (resolveAccess = () => resolve(stream)));
      return Promise.resolve(stream);
    },
    createRecorder: (_stream, mimeType) => {
      created.push(mimeType);
      const recorder: RecorderLike & { state: string } = {
        mimeType: options.reportedType ?? mimeType,
        state: "inactive",
        ondataavailable: null,
        onstop: null,
        start: () => void (recorder.state = "recording"),
        stop: () => {
          recorder.state = "inactive";
          setTimeout(() => {
            for (const piece of [[1, 2], [], [3]])
              recorder.ondataavailable?.({ data: new Blob([new Uint8Array(piece)]) });
            recorder.onstop?.();
          });
        },
      };
      return recorder;
    },
    isTypeSupported: (type) => supported.includes(type),
    setInterval: (tick) => ticks.push(tick),
    clearInterval: () => void ticks.splice(0),
  };
  return { platform, tracks, ticks, created, grant: () => resolveAccess?.() };
}

function page() {
  const store = createAppStore();
  const toasts: [string, string | undefined][] = [];
  return {
    store,
    toasts,
    // Kept as the text the toast draws in English.
    showToast: (message: string | Message, type?: string) => void toasts.push([renderMessage(message, "en"), type]),
  };
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("microphone recording", () => {
  it.each([
    [
      "WebM/Opus",
      ["audio/webm;codecs=opus", "audio/ogg;codecs=opus"],
      undefined,
      "audio/webm;codecs=opus",
      "recorded_reference.webm",
    ],
    ["Ogg/Opus only", ["audio/ogg;codecs=opus"], undefined, "audio/ogg;codecs=opus", "recorded_reference.ogg"],
    ["neither, the recorder naming no type", [], "", "audio/webm", "recorded_reference.webm"],
  ])("records with %s", async (_, supported, reportedType, type, name) => {
    const fake = fakePlatform(supported, { reportedType });
    const ui = page();
    const control = new RecordingControl(fake.platform);
    ui.store.getState().selectVoice("kiv_fr_f_01");
    ui.store.getState().setVoiceConsent(true);

    await control.toggle(ui);
    expect(fake.created).toEqual([type === "audio/webm" ? "" : type]);
    expect(ui.store.getState()).toMatchObject({
      selectedVoice: "",
      recordingActive: true,
      recordedSeconds: 0,
      voiceConsent: false,
      hasVoiceSource: false,
    });
    for (let i = 0; i < 75; i++) fake.ticks[0]();
    expect(formatRecordedTime(ui.store.getState().recordedSeconds)).toBe("01:15");

    await control.toggle(ui);
    const state = ui.store.getState();
    expect(state).toMatchObject({ recordingActive: false, hasVoiceSource: true });
    expect(state.recording).toMatchObject({ name, type });
    expect(Array.from(await blobBytes(state.recording!))).toEqual([1, 2, 3]);
    expect(fake.ticks).toEqual([]);
    fake.tracks.forEach((track) => expect(track.stop).toHaveBeenCalledTimes(1));
  });

  it("leaves the panel as it was when the microphone is refused", async () => {
    const fake = fakePlatform(["audio/webm;codecs=opus"], { refuse: true });
    const ui = page();
    ui.store.getState().selectVoice("kiv_en_m_02");
    ui.store.getState().setVoiceConsent(true);
    const before = ui.store.getState();
    await new RecordingControl(fake.platform).toggle(ui);
    expect(ui.store.getState()).toBe(before);
    expect(ui.toasts).toEqual([[texts.messages.micAccessError, "error"]]);
    expect(console.error).toHaveBeenCalledWith("Microphone access denied:", expect.any(DOMException));
  });

  it("stops the microphone when the panel goes away, also while the prompt is open", async () => {
    const fake = fakePlatform(["audio/webm;codecs=opus"]);
    const ui = page();
    const control = new RecordingControl(fake.platform);
    await control.toggle(ui);
    await control.stop(ui.store);
    expect(ui.store.getState()).toMatchObject({ recordingActive: false, hasVoiceSource: true });
    fake.tracks.forEach((track) => expect(track.stop).toHaveBeenCalledTimes(1));

    fake.platform.holdAccess = true;
    ui.store.getState().selectVoice("kiv_fr_m_03");
    const starting = control.toggle(ui);
    await control.stop(ui.store);
    fake.grant();
    await starting;
    expect(ui.store.getState()).toMatchObject({ recordingActive: false, selectedVoice: "kiv_fr_m_03" });
    fake.tracks.forEach((track) => expect(track.stop).toHaveBeenCalledTimes(2));
  });

  it.each([
    [0, "00:00"],
    [7, "00:07"],
    [75, "01:15"],
    [3599, "59:59"],
    [6000, "100:00"],
  ])("shows %i s as %s", (seconds, text) => {
    expect(formatRecordedTime(seconds)).toBe(text);
  });
});

describe("voice source transitions", () => {
  const recording = new File([new Uint8Array([1])], "recorded_reference.webm", { type: "audio/webm" });
  const upload = new File([new Uint8Array([2])], "interview.mp4", { type: "video/mp4" });
  type Step = (state: ReturnType<ReturnType<typeof createAppStore>["getState"]>) => void;

  it.each<[string, Step[], Record<string, unknown>]>([
    [
      "a preset chosen after a recording drops it and the consent",
      [(s) => s.setRecording(recording), (s) => s.setVoiceConsent(true), (s) => s.selectVoice("kiv_fr_f_02")],
      { selectedVoice: "kiv_fr_f_02", recording: null, voiceConsent: false, hasVoiceSource: true },
    ],
    [
      "the empty value only removes the selection",
      [(s) => s.selectVoice("kiv_en_f_04"), (s) => s.setVoiceConsent(true), (s) => s.selectVoice("")],
      { selectedVoice: "", recording: null, uploadedFile: null, voiceConsent: true, hasVoiceSource: false },
    ],
    [
      "an upload replaces the selection and the recording",
      [
        (s) => s.setRecording(recording),
        (s) => s.selectVoice("custom_abc"),
        (s) => s.setVoiceConsent(true),
        (s) => s.setUploadedFile(upload),
      ],
      { selectedVoice: "", recording: null, uploadedFile: upload, voiceConsent: false, hasVoiceSource: true },
    ],
    [
      "a recording replaces an upload",
      [(s) => s.setUploadedFile(upload), (s) => s.setRecording(recording)],
      { uploadedFile: null, recording, hasVoiceSource: true },
    ],
    [
      "changing the selection cancels a pending deletion",
      [
        (s) => s.selectVoice("custom_abc"),
        (s) => s.setPendingVoiceDeletion("abc"),
        (s) => s.selectVoice("kiv_fr_m_01"),
      ],
      { pendingVoiceDeletion: null },
    ],
  ])("%s", (_, steps, expected) => {
    const store = createAppStore();
    for (const step of steps) step(store.getState());
    expect(store.getState()).toMatchObject(expected);
  });

  it("starts with the reading voice M2, no source and no consent", () => {
    expect(createAppStore().getState()).toMatchObject({
      readingVoice: "M2",
      selectedVoice: "",
      hasVoiceSource: false,
      voiceConsent: false,
      saveForm: { open: false, name: "", gender: "Homme", lang: "FR" },
    });
  });
});
