// The page's view of the backend's single generation job, and the requests
// that cancel it or wait for a restarted backend.
import { BACKEND_URL, backendToken, fetchWithTimeout, isInHost, sleep, tokenHeaders } from "./bridge";
import type { Texts } from "./i18n/texts";

export type EngineStatus = "idle" | "generating" | "cancelling" | "restarting";

export interface EngineSnapshot {
  status: EngineStatus;
  current_job_id: string | null;
  can_cancel: boolean;
  message: string;
  started_at: number | null;
}

export type ReaderState = "idle" | "extracting" | "ready" | "generating" | "playing" | "paused" | "completed" | "error";

// GET /engine/state, never cached, 5 s at most; null on any failure and
// always outside the host (the page shows no backend state there).
export async function readEngineState(): Promise<EngineSnapshot | null> {
  if (!isInHost()) return null;
  try {
    const response = await fetchWithTimeout(`${BACKEND_URL}/engine/state`, { cache: "no-store" }, 5_000);
    if (!response.ok) return null;
    return (await response.json()) as EngineSnapshot;
  } catch {
    return null;
  }
}

export type CancelDelivery = "delivered" | "refused" | "unreachable";

// POST /engine/cancel with the token, given up after 1.5 s. An answer that
// refuses the caller (401/403) did not cancel anything.
export async function askBackendCancel(): Promise<{ delivery: CancelDelivery; response?: Response }> {
  const token = await backendToken();
  try {
    const response = await fetchWithTimeout(
      `${BACKEND_URL}/engine/cancel`,
      { method: "POST", headers: tokenHeaders(token) },
      1_500,
    );
    if (response.status === 401 || response.status === 403) return { delivery: "refused", response };
    return { delivery: "delivered", response };
  } catch {
    return { delivery: "unreachable" };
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

export function engineStatusLabel(flags: EngineFlags, texts: Texts): string {
  const status = flags.engineState?.status;
  if (flags.resetting || status === "restarting") return texts.engine.restarting;
  if (flags.cancelling || status === "cancelling") return texts.app.cancelling;
  if (isEngineBusy(flags.engineState) || flags.readerState === "generating" || flags.generating) return texts.engine.busy;
  return texts.engine.ready;
}
