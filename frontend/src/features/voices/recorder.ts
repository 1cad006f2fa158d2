// The microphone recording of a reference voice, over the platform's
// getUserMedia and MediaRecorder (injected, so tests drive a fake recorder).

export interface RecorderLike {
  readonly mimeType: string;
  ondataavailable: ((event: { data: Blob }) => void) | null;
  onstop: (() => void) | null;
  start(): void;
  stop(): void;
  readonly state: string;
}

export interface RecorderPlatform {
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  createRecorder(stream: MediaStream, mimeType: string): RecorderLike;
  isTypeSupported(mimeType: string): boolean;
  setInterval(tick: () => void, ms: number): unknown;
  clearInterval(timer: unknown): void;
}

export function browserRecorderPlatform(): RecorderPlatform {
  return {
    getUserMedia: (constraints) => navigator.mediaDevices.getUserMedia(constraints),
    createRecorder: (stream, mimeType) =>
      new MediaRecorder(stream, mimeType ? { mimeType } : undefined) as unknown as RecorderLike,
    isTypeSupported: (mimeType) => typeof MediaRecorder !== "undefined" && MediaRecorder.isTypeSupported(mimeType),
    setInterval: (tick, ms) => window.setInterval(tick, ms),
    clearInterval: (timer) => window.clearInterval(timer as number),
  };
}

const WEBM_OPUS = "audio/webm;codecs=opus";
const OGG_OPUS = "audio/ogg;codecs=opus";

// WebM/Opus where the recorder has it, else Ogg/Opus, else its default ("").
export function chooseRecordingFormat(isTypeSupported: (mimeType: string) => boolean): string {
  if (isTypeSupported(WEBM_OPUS)) return WEBM_OPUS;
  if (isTypeSupported(OGG_OPUS)) return OGG_OPUS;
  return "";
}

// The recording as the backend expects it: "recorded_reference.ogg" for Ogg
// data, else "recorded_reference.webm".
export function recordingFile(pieces: Blob[], recorderType: string): File {
  const type = recorderType || "audio/webm";
  const extension = type.includes("ogg") ? "ogg" : "webm";
  return new File(pieces, `recorded_reference.${extension}`, { type });
}

// Whole seconds as "MM:SS"; minutes go past 99 rather than wrap.
export function formatRecordedTime(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${String(Math.floor(whole / 60)).padStart(2, "0")}:${String(whole % 60).padStart(2, "0")}`;
}

export interface ActiveRecording {
  // Stops the recorder, the timer and every microphone track; resolves with
  // the recorded file once the recorder has handed over its last data.
  stop(): Promise<File>;
}

// Asks for the microphone (audio only) and starts recording; rejects, having
// changed nothing, when access is refused or the recorder cannot start.
export async function startRecording(
  platform: RecorderPlatform,
  onSecond: (seconds: number) => void,
): Promise<ActiveRecording> {
  const stream = await platform.getUserMedia({ audio: true });
  const stopTracks = () => stream.getTracks().forEach((track) => track.stop());
  const format = chooseRecordingFormat((type) => platform.isTypeSupported(type));
  let recorder: RecorderLike;
  try {
    recorder = platform.createRecorder(stream, format);
    const pieces: Blob[] = [];
    recorder.ondataavailable = (event) => {
      if (event.data && event.data.size > 0) pieces.push(event.data);
    };
    const stopped = new Promise<File>((resolve) => {
      recorder.onstop = () => {
        stopTracks();
        resolve(recordingFile(pieces, recorder.mimeType || format));
      };
    });
    recorder.start();
    let seconds = 0;
    const timer = platform.setInterval(() => onSecond(++seconds), 1_000);
    let stopping: Promise<File> | null = null;
    return {
      stop() {
        if (!stopping) {
          platform.clearInterval(timer);
          if (recorder.state !== "inactive") recorder.stop();
          else recorder.onstop?.();
          stopping = stopped;
        }
        return stopping;
      },
    };
  } catch (error) {
    stopTracks();
    throw error;
  }
}
