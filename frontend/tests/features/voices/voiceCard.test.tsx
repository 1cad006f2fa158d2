import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../../../src/App";
import { appStore } from "../../../src/store";
import { fakeBackend, jsonResponse } from "../../fakeHost";

// The platform's microphone and MediaRecorder, as the real voice card uses
// them: the recorder hands over `recorded` when stopped.
let recorded: Uint8Array<ArrayBuffer>;
let tracks: { stop: ReturnType<typeof vi.fn> }[];

class FakeMediaRecorder {
  static isTypeSupported = (type: string) => type === "audio/webm;codecs=opus";
  state = "inactive";
  ondataavailable: ((event: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  readonly mimeType: string;
  constructor(_stream: MediaStream, options?: { mimeType?: string }) {
    this.mimeType = options?.mimeType ?? "";
  }
  start() {
    this.state = "recording";
  }
  stop() {
    this.state = "inactive";
    queueMicrotask(() => {
      this.ondataavailable?.({ data: new Blob([recorded]) });
      this.onstop?.();
    });
  }
}

function setVisibility(state: DocumentVisibilityState) {
  Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
  document.dispatchEvent(new Event("visibilitychange"));
}

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("kiv.locale", "en");
  vi.useFakeTimers();
  recorded = Uint8Array.from([1, 2, 3]);
  tracks = [{ stop: vi.fn() }];
  vi.stubGlobal("MediaRecorder", FakeMediaRecorder);
  Object.defineProperty(navigator, "mediaDevices", {
    value: { getUserMedia: async () => ({ getTracks: () => tracks }) },
    configurable: true,
  });
  fakeBackend({
    "/status": () => jsonResponse(200, { status: "ok" }),
    "/engine/state": () =>
      jsonResponse(200, { status: "idle", current_job_id: null, can_cancel: false, message: "", started_at: null }),
  });
  appStore.setState({ contentMode: "direct", generating: false, recordingActive: false, recording: null });
  appStore.getState().selectVoice("");
});
afterEach(() => {
  Reflect.deleteProperty(document, "visibilityState");
  Reflect.deleteProperty(navigator, "mediaDevices");
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));

async function startRecording() {
  render(<App />);
  // The boot's answer, then the main screen's first effects.
  await settle();
  await settle();
  fireEvent.click(screen.getByRole("button", { name: "Microphone" }));
  await settle();
  expect(appStore.getState().recordingActive).toBe(true);
  expect(screen.getByText("Recording in progress", { exact: false })).toBeTruthy();
}

describe("voice card microphone", () => {
  it.each([
    ["the window hides the page", () => setVisibility("hidden")],
    ["the panel goes away (document mode)", () => appStore.getState().setContentMode("document")],
  ])("stops recording and releases the microphone when %s", async (_, leave) => {
    await startRecording();
    act(leave);
    await settle();
    expect(appStore.getState().recordingActive).toBe(false);
    expect(tracks[0].stop).toHaveBeenCalledTimes(1);
    expect(appStore.getState().recording).toMatchObject({ name: "recorded_reference.webm", size: 3 });
  });

  it("keeps recording while the page stays visible", async () => {
    await startRecording();
    setVisibility("visible");
    await settle();
    expect(appStore.getState().recordingActive).toBe(true);
    expect(tracks[0].stop).not.toHaveBeenCalled();
  });

  it("offers a recording that captured nothing for no save, and says why", async () => {
    recorded = new Uint8Array();
    await startRecording();
    fireEvent.click(screen.getByRole("button", { name: "Recording..." }));
    await settle();
    expect(screen.getByText("The recording is empty: no sound was captured. Please record again.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Save as custom voice..." })).toBeNull();
  });
});
