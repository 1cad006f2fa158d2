// The expressive engine as the page drives it: which voices may use it, the
// switch between the two engines, the installation and its host events, and
// the sidecar's start. Plain functions over the store, so they run without
// React; the panel only binds them to buttons.
//
//   const stop = startExpressiveTracking(() => locale);  // once per page
//   await switchEngine("expressive");                     // selector buttons
//   await installExpressiveEngine(locale);                // install button
import type { StoreApi } from "zustand";
import { BACKEND_URL, fetchWithTimeout, invokeCommand, isInHost, listenEvent, tokenHeaders } from "../../lib/bridge";
import type { Locale, Texts } from "../../lib/i18n/texts";
import { trustedBackendToken } from "../../lib/listenerCheck";
import { registeredPageWork } from "../../lib/pageWork";
import { appStore, type AppState } from "../../store";
import type { Emotion, SpeechEngine } from "./expressiveSlice";

export const UNLOAD_TIMEOUT_MS = 15_000;

type Store = StoreApi<AppState>;

// The voice card's selection and saved voices, as far as the language goes.
interface SavedVoice {
  id: string;
  lang: string;
}
type VoiceChoice = Partial<{ selectedVoice: string; customVoices: readonly SavedVoice[] }>;

// The expressive engine speaks English only: an English preset, or a custom
// voice saved as English. Uploads and unsaved recordings never qualify.
export function isEnglishVoice(selectedVoice: string, customVoices: readonly SavedVoice[]): boolean {
  if (selectedVoice.startsWith("kiv_en_")) return true;
  if (!selectedVoice.startsWith("custom_")) return false;
  const id = selectedVoice.slice("custom_".length);
  return customVoices.some((voice) => voice.id === id && voice.lang === "EN");
}

export function englishVoiceSelected(state: AppState): boolean {
  const voices = state as AppState & VoiceChoice;
  return isEnglishVoice(voices.selectedVoice ?? "", voices.customVoices ?? []);
}

// A label named by a prefix and a word with its first letter in capitals
// ("emotion" + "happy" → app.emotionHappy), or undefined when there is none.
function appLabel(texts: Texts, prefix: string, word: string): string | undefined {
  const key = prefix + word.charAt(0).toUpperCase() + word.slice(1);
  const table = texts.app as Record<string, unknown>;
  const label = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
  return typeof label === "string" ? label : undefined;
}

export function expressivePhaseLabel(phase: string, texts: Texts): string {
  return appLabel(texts, "expressivePhase", phase) ?? texts.app.expressivePhaseDownloading;
}

export function emotionLabel(emotion: Emotion, texts: Texts): string {
  return appLabel(texts, "emotion", emotion) ?? emotion;
}

// Asks the host to start the sidecar; the page never waits on it. A refusal
// (another program on its port, a broken environment) is kept to be shown
// under the emotions, and the installed flag is asked again, so that an engine
// found broken brings the install card back.
function startSidecar(store: Store): void {
  if (!isInHost()) return;
  invokeCommand("start_expressive_engine").then(
    () => store.getState().setExpressiveStartError(null),
    (error: unknown) => {
      store.getState().setExpressiveStartError(String(error));
      invokeCommand<{ installed?: unknown }>("expressive_status")
        .then((status) => store.getState().setExpressiveInstalled(status?.installed === true))
        .catch(() => {});
    },
  );
}

// The content card's change to the direct mode: reading stops and the last
// direct result goes, as when the user picks the mode.
function switchToDirectMode(store: Store): void {
  registeredPageWork.stopReading();
  store.getState().clearResult();
  store.getState().setContentMode("direct");
}

// Leaving the expressive engine for the clone engine asks the backend to
// unload the sidecar's engine first (answer and failure ignored, at most 15 s);
// entering it starts the sidecar without waiting. Choosing the expressive
// engine from the document mode brings the direct mode back.
export async function switchEngine(engine: SpeechEngine, store: Store = appStore): Promise<void> {
  const state = store.getState();
  if (state.speechEngine === engine) return;
  if (engine === "expressive" && !englishVoiceSelected(state)) return;
  if (engine === "classic") {
    try {
      const headers = tokenHeaders(await trustedBackendToken());
      await fetchWithTimeout(`${BACKEND_URL}/expressive/unload`, { method: "POST", headers }, UNLOAD_TIMEOUT_MS);
    } catch {
      // Backend down or slow: the switch goes on.
    }
  } else {
    startSidecar(store);
  }
  store.getState().setSpeechEngine(engine);
  if (engine === "expressive" && store.getState().contentMode === "document") switchToDirectMode(store);
}

// Starts the host's installation; it answers at once and reports through the
// install events. A refusal is shown under the button.
export async function installExpressiveEngine(locale: Locale, store: Store = appStore): Promise<void> {
  if (!isInHost()) return;
  store.getState().updateExpressiveInstall({ installing: true, error: null, percent: 0 });
  try {
    await invokeCommand("install_expressive_engine", { locale });
  } catch (error) {
    store.getState().updateExpressiveInstall({ installing: false, error: String(error) });
  }
}

interface InstallProgress {
  percent: number;
  phase: string;
}

function progressOf(payload: unknown): InstallProgress {
  const { percent, phase } = (payload ?? {}) as { percent?: unknown; phase?: unknown };
  const value = typeof percent === "number" && Number.isFinite(percent) ? Math.round(percent) : 0;
  return { percent: Math.min(100, Math.max(0, value)), phase: typeof phase === "string" ? phase : "downloading" };
}

// Once per page: keeps the engine on classic whenever no English voice is
// selected (without an unload request), reads whether the engine is installed,
// follows the installation events, and starts the sidecar of an installed
// engine when the interface speaks English. Returns the teardown.
export function startExpressiveTracking(locale: () => Locale, store: Store = appStore): () => void {
  const enforceEnglishVoice = (state: AppState) => {
    if (state.speechEngine === "expressive" && !englishVoiceSelected(state)) state.setSpeechEngine("classic");
  };
  enforceEnglishVoice(store.getState());
  const stopRule = store.subscribe(enforceEnglishVoice);
  if (!isInHost()) {
    store.getState().setExpressiveInstalled(false);
    return stopRule;
  }

  let stopped = false;
  const update = store.getState().updateExpressiveInstall;
  const subscriptions = [
    listenEvent("expressive-install-progress", ({ payload }) => update(progressOf(payload))),
    listenEvent("expressive-install-error", ({ payload }) =>
      update({ installing: false, error: typeof payload === "string" ? payload : String(payload) }),
    ),
    listenEvent("expressive-install-done", () => {
      update({ installing: false, percent: 100 });
      store.getState().setExpressiveInstalled(true);
      startSidecar(store);
    }),
  ];
  invokeCommand<{ installed?: unknown }>("expressive_status")
    .then((status) => status?.installed === true)
    .catch(() => false)
    .then((installed) => {
      if (stopped) return;
      store.getState().setExpressiveInstalled(installed);
      if (installed && locale() === "en") startSidecar(store);
    });

  return () => {
    stopped = true;
    stopRule();
    for (const subscription of subscriptions) void subscription.then((unlisten) => unlisten());
  };
}

// The interface switched to English: an installed engine is started.
export function onLocaleChanged(previous: Locale, next: Locale, store: Store = appStore): void {
  if (previous !== "en" && next === "en" && store.getState().expressiveInstalled === true) startSidecar(store);
}
