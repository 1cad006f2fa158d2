// The page's view of the backend's single generation job, and the requests
// that cancel it or wait for a restarted backend.
import { BACKEND_URL, fetchWithTimeout, tokenHeaders } from "./bridge";
import type { Texts } from "./i18n/texts";
import { forgetListenerCheck, trustedBackendToken, waitForTrustedBackend, type PortHolder } from "./listenerCheck";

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
// engine is then unreachable, and checked again before the next request).
// Inside the host it is read only from a listener that passed the check.
// Read in a plain browser too: the label tells the truth there as well.
export async function readEngineState(): Promise<EngineSnapshot | null> {
  try {
    await trustedBackendToken();
    const response = await fetchWithTimeout(`${BACKEND_URL}/engine/state`, { cache: "no-store" }, 5_000);
    if (!response.ok) {
      forgetListenerCheck();
      return null;
    }
    return (await response.json()) as EngineSnapshot;
  } catch {
    forgetListenerCheck();
    return null;
  }
}

// POST /engine/cancel with the token, given up after 1.5 s. Any HTTP answer,
// whatever its status, counts as delivered; only a network failure or the
// time-out does not.
export async function askBackendCancel(): Promise<boolean> {
  try {
    const token = await trustedBackendToken();
    await fetchWithTimeout(`${BACKEND_URL}/engine/cancel`, { method: "POST", headers: tokenHeaders(token) }, 1_500);
    return true;
  } catch {
    return false;
  }
}

// Waits until a restarted backend passes the check (inside the host) or
// answers GET /status (outside); "foreign" as soon as another program turns
// out to hold the port. `onUp` runs once it is back.
export async function waitForBackendRestart(
  ms = 25_000,
  onUp: () => Promise<unknown> = async () => undefined,
): Promise<"back" | "foreign" | "silent"> {
  const verdict = await waitForTrustedBackend(ms, 700);
  if (verdict === "ours") {
    await onUp();
    return "back";
  }
  return verdict;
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
  // Another program holds the engine's port (inside the host only).
  portTaken?: PortHolder | null;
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

export type EngineStatusKind = "restarting" | "portTaken" | "cancelling" | "unreachable" | "busy" | "ready";

// What the engine control shows, first matching rule: a restart under way,
// the port held by another program, a cancel under way, an engine that does
// not answer, a busy engine, else ready.
export function engineStatusKind(flags: EngineFlags): EngineStatusKind {
  const status = flags.engineState?.status;
  if (flags.resetting || status === "restarting") return "restarting";
  if (flags.portTaken) return "portTaken";
  if (flags.cancelling || status === "cancelling") return "cancelling";
  if (flags.unreachable) return "unreachable";
  if (isEngineBusy(flags.engineState) || flags.readerState === "generating" || flags.generating) return "busy";
  return "ready";
}

export function engineStatusLabel(flags: EngineFlags, texts: Texts): string {
  const kind = engineStatusKind(flags);
  if (kind === "portTaken" && flags.portTaken) {
    const { port, program, account } = flags.portTaken;
    return texts.engine.portTaken(port, program ?? "", account ?? "");
  }
  if (kind === "cancelling") return texts.app.cancelling;
  if (kind === "portTaken") return texts.engine.unreachable;
  return texts.engine[kind];
}
