// The direct generation behind "Create voice": the typed text in one request,
// or, past 600 characters, cleaned and cut into chunks sent one after another
// and joined into one WAV. An estimated progress runs meanwhile.
import type { StoreApi } from "zustand";
import type { ShowToast } from "../../lib/hooks/useToast";
import { generationErrorMessage } from "../../lib/bridge";
import { msg } from "../../lib/i18n/message";
import type { Locale } from "../../lib/i18n/texts";
import { registeredPageWork } from "../../lib/pageWork";
import { appStore, type AppState } from "../../store";
import { mergeWavSegments } from "../../lib/wavJoin";
import { splitIntoChunks } from "../../lib/chunk";
import { cleanText } from "../../lib/clean";
import { generationContext } from "../../lib/generationContext";
import { resultPlayer, type ResultPlayer } from "./player";
import {
  CHUNK_TIMEOUT_MS,
  estimateGenerationSeconds,
  requestGeneration,
  SINGLE_REQUEST_TIMEOUT_MS,
  type GenerationContext,
  type GenerationStyle,
} from "../../lib/generationRequest";

// Longer trimmed texts are cleaned and chunked.
export const DIRECT_CHUNKING_THRESHOLD = 600;
// The backend refuses a single request text longer than this.
export const BACKEND_TEXT_LIMIT = 1_200;
export const PROGRESS_TICK_MS = 100;

export interface DirectGenerationDeps {
  locale: Locale;
  showToast: ShowToast;
  refreshEngineState(): Promise<unknown>;
  store?: StoreApi<AppState>;
  // Built from the store when absent.
  context?: GenerationContext;
}

// What a direct text is sent as: the chunks in order, or one text.
export interface DirectPlan {
  texts: string[];
  timeoutMs: number;
}

export function planDirectGeneration(directText: string): DirectPlan {
  const trimmed = directText.trim();
  const chunks = trimmed.length > DIRECT_CHUNKING_THRESHOLD ? splitIntoChunks(cleanText(trimmed)) : [];
  if (chunks.length > 1) return { texts: chunks.map((chunk) => chunk.text), timeoutMs: CHUNK_TIMEOUT_MS };
  // One chunk of a text that cleaning shortened below the backend's limit goes
  // as the chunk: the typed text itself would be refused as too long.
  const single = chunks.length === 1 && directText.length > BACKEND_TEXT_LIMIT ? chunks[0].text : directText;
  return { texts: [single], timeoutMs: SINGLE_REQUEST_TIMEOUT_MS };
}

// The controller of the running direct generation, shared with the cancel.
let running: AbortController | null = null;

export function abortDirectGeneration(): void {
  running?.abort();
}

export function resetDirectGeneration(store: StoreApi<AppState> = appStore): void {
  store.setState({ generating: false, estimate: null, progress: 0 });
}

export async function generateDirect(deps: DirectGenerationDeps): Promise<void> {
  const store = deps.store ?? appStore;
  registeredPageWork.stopReading();
  store.getState().clearResult();
  store.setState({ generating: true, progress: 0, elapsed: 0 });

  const state = store.getState();
  const style: GenerationStyle = state.speechEngine === "expressive" ? "expressive" : "fidelity";
  const controller = new AbortController();
  running = controller;
  let ticker: ReturnType<typeof setInterval> | undefined;
  try {
    const context = deps.context ?? generationContext(deps.locale, state);
    const plan = planDirectGeneration(state.directText);
    const estimate = plan.texts.reduce((sum, text) => sum + estimateGenerationSeconds(text, style), 0);
    store.setState({ estimate });
    const started = Date.now();
    ticker = setInterval(() => {
      const elapsed = (Date.now() - started) / 1000;
      store.setState({ elapsed, progress: Math.min(95, Math.floor((elapsed / estimate) * 95)) });
    }, PROGRESS_TICK_MS);

    const blobs: Blob[] = [];
    for (const [index, text] of plan.texts.entries()) {
      blobs.push(await requestGeneration(text, plan.timeoutMs, controller.signal, style, context));
      if (plan.texts.length > 1) {
        const reached = Math.round(((index + 1) / plan.texts.length) * 95);
        store.setState({ progress: Math.max(store.getState().progress, reached) });
      }
    }
    const result = blobs.length > 1 ? await mergeWavSegments(blobs) : blobs[0];
    clearInterval(ticker);
    store.getState().setResult(result);
    store.setState({ progress: 100 });
    void deps.refreshEngineState();
    // Drawn in the language shown when the generation ends.
    deps.showToast(msg("app.audioReady"), "success");
  } catch (error) {
    console.error(error);
    clearInterval(ticker);
    store.setState({ progress: 0 });
    deps.showToast(generationErrorMessage(error), "error");
  } finally {
    if (running === controller) running = null;
    store.setState({ generating: false, estimate: null });
    void deps.refreshEngineState();
  }
}

// The Listen/Pause button: playing starts the result's player, pausing stops it.
export async function toggleResultPlayback(
  store: StoreApi<AppState> = appStore,
  player: ResultPlayer = resultPlayer,
): Promise<void> {
  const { result, playing, setPlaying } = store.getState();
  if (!result) return;
  if (playing) {
    setPlaying(false);
    player.pause();
    return;
  }
  setPlaying(true);
  await player.start(result.url, () => store.getState().setPlaying(false));
}
