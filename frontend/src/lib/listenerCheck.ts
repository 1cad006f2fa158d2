// Inside the host the page talks to the listener on 127.0.0.1:47637 only
// once it has shown that it is the user's own speech service: it must answer
// GET /status?challenge=<C> with proof = HMAC-SHA256(token, "kiv-status-proof:"
// + C), C being 32 fresh random bytes in hex, so the token itself is never
// sent to find out. Until that check passes in this page's life, and again
// after the engine was unreachable, restarted or reset, no request with the
// token, a text or a voice and no engine state poll leaves the page. A
// listener that fails the check gets nothing but that probe; the engine row
// then names the port and, when the host can tell, the program and account
// holding it. Outside the host (the development page in a browser, no token)
// nothing is checked.
import { BACKEND_URL, backendToken, fetchWithTimeout, invokeCommand, isInHost, sleep } from "./bridge";
import { initialLocale } from "./i18n/locale";
import { MessageError, msg, type Message } from "./i18n/message";

export const BACKEND_PORT = 47637;
const PROOF_PREFIX = "kiv-status-proof:";
const PROBE_TIMEOUT_MS = 5_000;

// "ours": the proof is right. "foreign": something answered over HTTP
// without the right proof. "silent": nothing answered (nothing listens yet,
// or the probe ran out of time).
export type ListenerVerdict = "ours" | "foreign" | "silent";

// The host's reading of the port (command backend_listener).
export interface PortHolder {
  port: number;
  account: string | null;
  program: string | null;
}

function hex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export function newChallenge(): string {
  return hex(crypto.getRandomValues(new Uint8Array(32)));
}

function hmacKey(token: string): Promise<CryptoKey> {
  return crypto.subtle.importKey("raw", new TextEncoder().encode(token), { name: "HMAC", hash: "SHA-256" }, false, [
    "sign",
    "verify",
  ]);
}

// The proof the user's own service gives for a challenge.
export async function expectedProof(token: string, challenge: string): Promise<string> {
  const key = await hmacKey(token);
  const mac = await crypto.subtle.sign("HMAC", key, new TextEncoder().encode(PROOF_PREFIX + challenge));
  return hex(new Uint8Array(mac));
}

// True when `proof` is the HMAC of the challenge under the token. WebCrypto's
// verify compares the MACs itself, without an early exit.
export async function proofHolds(token: string, challenge: string, proof: unknown): Promise<boolean> {
  if (typeof proof !== "string" || !/^[0-9a-f]{64}$/.test(proof)) return false;
  const bytes = new Uint8Array(32);
  for (let i = 0; i < 32; i += 1) bytes[i] = parseInt(proof.slice(2 * i, 2 * i + 2), 16);
  const key = await hmacKey(token);
  return crypto.subtle.verify("HMAC", key, bytes, new TextEncoder().encode(PROOF_PREFIX + challenge));
}

// One probe of the listener with a fresh challenge.
export async function probeListener(token: string, timeoutMs = PROBE_TIMEOUT_MS): Promise<ListenerVerdict> {
  const challenge = newChallenge();
  let response: Response;
  try {
    response = await fetchWithTimeout(`${BACKEND_URL}/status?challenge=${challenge}`, { cache: "no-store" }, timeoutMs);
  } catch {
    return "silent";
  }
  if (!response.ok) return "foreign";
  let body: unknown;
  try {
    body = await response.json();
  } catch {
    return "foreign";
  }
  const proof = body !== null && typeof body === "object" ? (body as { proof?: unknown }).proof : undefined;
  return (await proofHolds(token, challenge, proof)) ? "ours" : "foreign";
}

// The page's knowledge of the listener: whether it passed since it was last
// unreachable, restarted or reset, and who holds the port when it is taken.
// It belongs to the host bridge it was learnt through (one for the page's
// life in the host; a test's fake host starts afresh).
let knownFor: unknown = undefined;
let verifiedState = false;
let holderState: PortHolder | null = null;
const holderListeners = new Set<(holder: PortHolder | null) => void>();

function sameBridge(): void {
  const bridge = typeof window === "undefined" ? undefined : window.__KIV_HOST__;
  if (knownFor === bridge) return;
  knownFor = bridge;
  verifiedState = false;
  holderState = null;
}

function isVerified(): boolean {
  sameBridge();
  return verifiedState;
}

function setVerified(value: boolean): void {
  sameBridge();
  verifiedState = value;
}

function setHolder(next: PortHolder | null): void {
  sameBridge();
  if (holderState === next) return;
  holderState = next;
  for (const listener of holderListeners) listener(next);
}

export function portHolder(): PortHolder | null {
  sameBridge();
  return holderState;
}

export function onPortHolder(listener: (holder: PortHolder | null) => void): () => void {
  holderListeners.add(listener);
  return () => holderListeners.delete(listener);
}

// The engine was unreachable, restarted or reset: the next request checks again.
export function forgetListenerCheck(): void {
  setVerified(false);
}

function textOrNull(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

// Asks the host who holds the port. When it says another program does (or the
// page's own check found an answer without the proof), the port counts as
// taken and the holder is kept for the engine row; otherwise nothing changes.
async function notePortTaken(pageSawForeign: boolean): Promise<PortHolder | null> {
  let reading: unknown = null;
  try {
    reading = await invokeCommand("backend_listener");
  } catch {
    reading = null;
  }
  const value = (reading ?? {}) as { port?: unknown; state?: unknown; account?: unknown; program?: unknown };
  const hostSaysForeign = value.state === "foreign";
  if (!hostSaysForeign && !pageSawForeign) return null;
  const taken: PortHolder = {
    port: typeof value.port === "number" ? value.port : BACKEND_PORT,
    account: hostSaysForeign ? textOrNull(value.account) : null,
    program: hostSaysForeign ? textOrNull(value.program) : null,
  };
  setVerified(false);
  setHolder(taken);
  return taken;
}

export function portTakenMessage(taken: PortHolder): Message {
  return msg("engine.portTaken", taken.port, taken.program ?? "", taken.account ?? "");
}

// Refusal of a request because another program holds the port.
export class PortTakenError extends MessageError {
  constructor(readonly holder: PortHolder) {
    super(portTakenMessage(holder), initialLocale());
    this.name = "PortTakenError";
  }
}

// Refusal of a request because nothing proved to be the engine: to callers it
// is a connection failure, as if the request itself had found nobody.
export class EngineNotVerifiedError extends TypeError {
  constructor() {
    super("Failed to fetch: the Kiv engine did not answer its check");
  }
}

// The token to send, once the listener passed the check (null outside the
// host, where requests go without one). Rejects with PortTakenError while
// the port is held by another program, and with EngineNotVerifiedError when
// nothing answered the check.
export async function trustedBackendToken(): Promise<string | null> {
  if (!isInHost()) return null;
  const taken = portHolder();
  if (taken) throw new PortTakenError(taken);
  if (!isVerified()) {
    const verdict = await tryTrustedBackend();
    const holder = portHolder();
    if (verdict === "foreign" && holder) throw new PortTakenError(holder);
    if (verdict !== "ours") throw new EngineNotVerifiedError();
  }
  const token = await backendToken();
  if (token === null) throw new EngineNotVerifiedError();
  return token;
}

// One try at a started service: inside the host the token and a probe
// ("foreign" also when the host hands no token and says another program
// holds the port); outside it a plain GET /status that answers ok is "ours".
export async function tryTrustedBackend(timeoutMs = PROBE_TIMEOUT_MS): Promise<ListenerVerdict> {
  if (!isInHost()) {
    try {
      const response = await fetchWithTimeout(`${BACKEND_URL}/status`, { cache: "no-store" }, timeoutMs);
      return response.ok ? "ours" : "silent";
    } catch {
      return "silent";
    }
  }
  const token = await backendToken();
  if (token === null) return (await notePortTaken(false)) ? "foreign" : "silent";
  const verdict = await probeListener(token, timeoutMs);
  if (verdict === "ours") {
    setVerified(true);
    setHolder(null);
  } else if (verdict === "foreign") {
    await notePortTaken(true);
  }
  return verdict;
}

// Waits until the started service passes the check ("ours"), the port turns
// out to be held by another program ("foreign"), or the time is up
// ("silent"); each try at most 5 s and never more than the time left,
// `pause` apart.
export async function waitForTrustedBackend(ms: number, pause = 1_000): Promise<ListenerVerdict> {
  const deadline = Date.now() + ms;
  forgetListenerCheck();
  while (Date.now() < deadline) {
    const verdict = await tryTrustedBackend(Math.min(PROBE_TIMEOUT_MS, Math.max(1, deadline - Date.now())));
    if (verdict !== "silent") return verdict;
    await sleep(Math.min(pause, Math.max(0, deadline - Date.now())));
  }
  return "silent";
}

// The host's start (or restart) of the service: the check is done again
// afterwards, and a start refused because the port is held shows as such.
// Rejects with the host's reason.
export async function startBackendCommand(command: "start_backend" | "restart_backend"): Promise<void> {
  forgetListenerCheck();
  setHolder(null);
  try {
    await invokeCommand(command);
  } catch (error) {
    // Refused because another program holds the port: the engine row says so.
    await notePortTaken(false);
    throw error;
  }
}
