// The voice card's microphone button: one recording at a time, its state in
// the voice slice.
import type { StoreApi } from "zustand";
import type { ShowToast } from "../../lib/hooks/useToast";
import { msg } from "../../lib/i18n/message";
import type { AppState } from "../../store";
import { browserRecorderPlatform, startRecording, type ActiveRecording, type RecorderPlatform } from "./recorder";

export interface RecordingUi {
  store: StoreApi<AppState>;
  showToast: ShowToast;
}

export class RecordingControl {
  private active: ActiveRecording | null = null;
  private starting = false;
  private abandoned = false;

  constructor(private readonly platform: RecorderPlatform = browserRecorderPlatform()) {}

  // Starts a recording when none runs, else stops it. The current selection
  // goes only once the microphone is granted: a refusal changes nothing.
  async toggle(ui: RecordingUi): Promise<void> {
    if (this.active) return this.stop(ui.store);
    if (this.starting) return;
    this.starting = true;
    this.abandoned = false;
    try {
      const recording = await startRecording(this.platform, (seconds) => ui.store.getState().recordingTick(seconds));
      // The panel went away while the permission prompt was open.
      if (this.abandoned) {
        await recording.stop();
        return;
      }
      this.active = recording;
      ui.store.getState().recordingStarted();
    } catch (error) {
      console.error("Microphone access denied:", error);
      ui.showToast(msg("messages.micAccessError"), "error");
    } finally {
      this.starting = false;
    }
  }

  // Also used when the panel goes away: the recorder and the microphone stop,
  // and what was recorded so far becomes the current recording.
  async stop(store: StoreApi<AppState>): Promise<void> {
    if (this.starting) this.abandoned = true;
    const recording = this.active;
    if (!recording) return;
    this.active = null;
    store.getState().recordingStopped();
    const file = await recording.stop();
    store.getState().setRecording(file);
  }
}

export const recordingControl = new RecordingControl();

// While the voice panel is shown: the recording stops as soon as the window
// hides the page (minimised, moved away), and when the panel goes away. The
// microphone never keeps listening to a user who cannot see that it does.
// Returns the panel's teardown.
export function stopRecordingWhenUnseen(
  control: RecordingControl,
  store: StoreApi<AppState>,
  page: Pick<Document, "visibilityState" | "addEventListener" | "removeEventListener"> = document,
): () => void {
  const onVisibility = () => {
    if (page.visibilityState === "hidden") void control.stop(store);
  };
  page.addEventListener("visibilitychange", onVisibility);
  return () => {
    page.removeEventListener("visibilitychange", onVisibility);
    void control.stop(store);
  };
}
