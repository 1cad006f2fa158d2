// The setup screen's work, apart from its rendering: the installer's events,
// the installation request, and the first start of the backend waited for
// until it answers. The screen keeps what they report in its state.
import { invokeCommand, listenEvent, sleep } from "../../lib/bridge";
import { portHolder, startBackendCommand, tryTrustedBackend, type PortHolder } from "../../lib/listenerCheck";
import type { Locale, Texts } from "../../lib/i18n/texts";

export type SetupStep = "welcome" | "downloading" | "error" | "success";

// Texts the screen itself chose follow the language; texts from the host stay
// as the host wrote them.
export type StatusText = { key: "initialStatus" | "configured" | "startingEngine" } | { text: string };
export type ErrorText =
  | { key: "startTimeout" }
  | { key: "startError"; detail: string }
  | { key: "portTaken"; holder: PortHolder }
  | { text: string };

// How many times, a second apart, the started backend is tried (each try
// given up after 5 s).
export const LAUNCH_TRIES = 60;

export function statusOf(status: StatusText, texts: Texts): string {
  return "text" in status ? status.text : texts.setup[status.key];
}

export function errorOf(error: ErrorText, texts: Texts): string {
  if ("text" in error) return error.text;
  if (error.key === "portTaken") {
    const { port, program, account } = error.holder;
    return texts.engine.portTaken(port, program ?? "", account ?? "");
  }
  return error.key === "startError" ? texts.setup.startError + error.detail : texts.setup.startTimeout;
}

function rejectionText(error: unknown): string {
  return typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
}

export interface InstallEvents {
  status(text: string): void;
  // A whole percent from 0 to 100.
  progress(percent: number): void;
  success(): void;
  error(text: string): void;
}

// Listens to the host's installation events until the returned function is called.
export function subscribeInstallEvents(on: InstallEvents): () => void {
  const subscriptions = [
    listenEvent<string>("install-status", ({ payload }) => on.status(String(payload))),
    listenEvent<number>("install-progress", ({ payload }) => {
      const value = Number(payload);
      if (Number.isFinite(value)) on.progress(Math.min(100, Math.max(0, Math.round(value))));
    }),
    listenEvent<string>("install-success", () => on.success()),
    listenEvent<string>("install-error", ({ payload }) => on.error(String(payload))),
  ];
  return () => {
    for (const subscription of subscriptions) {
      subscription.then((unlisten) => unlisten()).catch(() => {});
    }
  };
}

// Asks the host to install the runtime; its progress comes as events. The
// failure when the host refuses, else null.
export async function requestInstall(locale: Locale): Promise<ErrorText | null> {
  try {
    await invokeCommand("install_runtime", { locale });
    return null;
  } catch (rejection) {
    return { text: rejectionText(rejection) };
  }
}

// Starts the backend and waits until it answers (inside the host: until it
// passes the listener check); `onStarted` runs once the host has started it.
// The failure, else null; another program holding the port is named as such.
export async function startBackendAndWait(onStarted: () => void): Promise<ErrorText | null> {
  try {
    await startBackendCommand("start_backend");
  } catch (rejection) {
    const holder = portHolder();
    return holder ? { key: "portTaken", holder } : { key: "startError", detail: rejectionText(rejection) };
  }
  onStarted();
  for (let attempt = 0; attempt < LAUNCH_TRIES; attempt += 1) {
    const verdict = await tryTrustedBackend();
    if (verdict === "ours") return null;
    const holder = portHolder();
    if (verdict === "foreign" && holder) return { key: "portTaken", holder };
    await sleep(1_000);
  }
  return { key: "startTimeout" };
}
