// The page's view of the backend's single generation job, and the requests
// that cancel it or wait for a restarted backend.
import { BACKEND_URL, backendToken, fetchWithTimeout, sleep, tokenHeaders } from "./bridge";
import type { Texts } from "./i18n/texts";

// The host's event when the backend it started ends by itself.
export const BACKEND_EXITED_EVENT = "backend-exited";

export type EngineStatus = "idle" | "generating" | "cancelling" | "restarting";

export interface EngineSnapshot {
  status: EngineStatus;
  current_job_id: string | null;
  can_cancel: boolean;
  message: string;
  started_at: number | null;
}

export type ReaderState = "idle" | "extracting" | "ready" | "generating" | "playing" | "paused" | "completed" | "error";

// GET /engine/state, never cached, 5 s at most; null on any failure (the
// engine is then unreachable). Read in a plain browser too: the label tells
// the truth there as well.
export async function readEngineState(): Promise<EngineSnapshot | null> {
  try {
    const response = await fetchWithTimeout(`${BACKEND_URL}/engine/state`, { cache: "no-store" }, 5_000);
    if (!response.ok) return null;
    return (await response.json()) as EngineSnapshot;
  } catch {
    return null;
  }
}

// POST /engine/cancel with the token, given up after 1.5 s. Any HTTP answer,
// whatever its status, counts as delivered; only a network failure or the
// time-out does not.
export async function askBackendCancel(): Promise<boolean> {
  const token = await backendToken();
  try {
    await fetchWithTimeout(`${BACKEND_URL}/engine/cancel`, { method: "POST", headers: tokenHeaders(token) }, 1_500);
    return true;
  } catch {
    return false;
  }
}

// Polls GET /status until a restarted backend answers; each try gets at most
// 5 s and never more than the time left.
export async function waitForBackendRestart(
  ms = 25_000,
  onUp: () => Promise<unknown> = async () => undefined,
): Promise<boolean> {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const left = deadline - Date.now();
    try {
      const response = await fetchWithTimeout(`${BACKEND_URL}/status`, { cache: "no-store" }, Math.min(5_000, left));
      if (response.ok) {
        await onUp();
        return true;
      }
    } catch {
      // Still restarting.
    }
    await sleep(700);
  }
  return false;
}

// POST /engine/restart outside the host: no token, no time-out, sent so that it
// survives the page closing; its failure is of no consequence.
export async function requestRestartWithoutHost(): Promise<void> {
  const form = new FormData();
  form.append("force", "true");
  try {
    await fetch(`${BACKEND_URL}/engine/restart`, { method: "POST", body: form, keepalive: true });
  } catch {
    // The wait that follows tells whether the backend came back.
  }
}

export interface EngineFlags {
  engineState: EngineSnapshot | null;
  // The last state read failed, or the host reported the backend's end (or
  // the boot could not start it); cleared by the next good read.
  unreachable?: boolean;
  generating: boolean;
  cancelling: boolean;
  resetting: boolean;
  readerState: ReaderState;
}

export function isEngineBusy(state: EngineSnapshot | null): boolean {
  return state?.status === "generating" || state?.status === "cancelling";
}

export function isBusy(flags: EngineFlags): boolean {
  return (
    isEngineBusy(flags.engineState) ||
    flags.generating ||
    flags.resetting ||
    flags.cancelling ||
    flags.readerState === "generating" ||
    flags.readerState === "playing" ||
    flags.readerState === "paused"
  );
}

export type EngineStatusKind = "restarting" | "cancelling" | "unreachable" | "busy" | "ready";

// What the engine control shows, first matching rule: a restart under way, a
// cancel under way, an engine that does not answer, a busy engine, else ready.
export function engineStatusKind(flags: EngineFlags): EngineStatusKind {
  const status = flags.engineState?.status;
  if (flags.resetting || status === "restarting") return "restarting";
  if (flags.cancelling || status === "cancelling") return "cancelling";
  if (flags.unreachable) return "unreachable";
  if (isEngineBusy(flags.engineState) || flags.readerState === "generating" || flags.generating) return "busy";
  return "ready";
}

export function engineStatusLabel(flags: EngineFlags, texts: Texts): string {
  const kind = engineStatusKind(flags);
  if (kind === "cancelling") return texts.app.cancelling;
  return texts.engine[kind];
}
