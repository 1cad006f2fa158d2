// The start of the page inside the host: runtime check, backend start, wait.
import { invokeCommand, isInHost, waitForBackend } from "./bridge";

// "unreachable": the main screen opens, but the engine could not be started
// (its state starts unreachable until a read answers).
export type BootOutcome = "ready" | "setup" | "unreachable";

export async function runBoot(): Promise<BootOutcome> {
  // Outside the host the main screen talks to whatever backend answers.
  if (!isInHost()) return "ready";
  try {
    const installed = await invokeCommand<boolean>("check_runtime");
    if (!installed) return "setup";
    await invokeCommand("start_backend");
  } catch (error) {
    // The main screen opens anyway; its calls report the unreachable engine.
    console.error("Local runtime check failed:", error);
    return "unreachable";
  }
  // No answer in time: the setup screen can reinstall or relaunch the engine.
  return (await waitForBackend()) ? "ready" : "setup";
}
