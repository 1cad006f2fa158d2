// The start of the page inside the host: runtime check, backend start, wait
// until the started backend passes the listener check.
import { invokeCommand, isInHost } from "./bridge";
import { startBackendCommand, waitForTrustedBackend } from "./listenerCheck";

// "unreachable": the main screen opens, but the engine could not be started,
// or its port is held by another program (its state starts unreachable until
// a read answers; the engine row names the port's holder).
export type BootOutcome = "ready" | "setup" | "unreachable";

export const BOOT_BACKEND_WAIT_MS = 60_000;

export async function runBoot(): Promise<BootOutcome> {
  // Outside the host the main screen talks to whatever backend answers.
  if (!isInHost()) return "ready";
  try {
    const installed = await invokeCommand<boolean>("check_runtime");
    if (!installed) return "setup";
  } catch (error) {
    // The main screen opens anyway; its calls report the unreachable engine.
    console.error("Local runtime check failed:", error);
    return "unreachable";
  }
  try {
    // A start refused because another program holds the port is noted there.
    await startBackendCommand("start_backend");
  } catch (error) {
    console.error("Local runtime check failed:", error);
    return "unreachable";
  }
  const verdict = await waitForTrustedBackend(BOOT_BACKEND_WAIT_MS);
  if (verdict === "foreign") return "unreachable";
  // No answer in time: the setup screen can reinstall or relaunch the engine.
  return verdict === "ours" ? "ready" : "setup";
}
