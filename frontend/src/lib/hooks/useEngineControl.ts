import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import { isInHost, listenEvent } from "../bridge";
import {
  askBackendCancel,
  BACKEND_EXITED_EVENT,
  engineStatusKind,
  engineStatusLabel,
  isBusy,
  readEngineState,
  requestRestartWithoutHost,
  waitForBackendRestart,
  type EngineSnapshot,
  type ReaderState,
} from "../engine";
import { msg } from "../i18n/message";
import {
  forgetListenerCheck,
  onPortHolder,
  portHolder,
  portTakenMessage,
  startBackendCommand,
  type PortHolder,
} from "../listenerCheck";
import { textsFor, type Locale } from "../i18n/texts";
import type { PageWork } from "../pageWork";
import type { ShowToast } from "./useToast";

export { IDLE_WORK, type PageWork } from "../pageWork";

// The engine state is read every 2 s while anything is busy and every 3 s
// otherwise, as long as the page is visible: a dead engine shows within 5 s.
export const POLL_MS = 2_000;
export const IDLE_POLL_MS = 3_000;

interface Options {
  mainShown: boolean;
  generating: boolean;
  readerState: ReaderState;
  locale: Locale;
  showToast: ShowToast;
  work: MutableRefObject<PageWork>;
  // The boot could not start the backend: the engine starts unreachable.
  bootFailed?: boolean;
}

function rejectionText(error: unknown): string {
  return typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
}

function pageVisible(): boolean {
  return typeof document === "undefined" || document.visibilityState !== "hidden";
}

export function useEngineControl({ mainShown, generating, readerState, locale, showToast, work, bootFailed }: Options) {
  const [engineState, setEngineState] = useState<EngineSnapshot | null>(null);
  const [unreachable, setUnreachable] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [resetting, setResetting] = useState(false);
  // Another program holds the engine's port: nothing is sent until a reset
  // finds the engine again.
  const [portTaken, setPortTaken] = useState<PortHolder | null>(portHolder);
  const inFlight = useRef(0);

  useEffect(() => {
    setPortTaken(portHolder());
    return onPortHolder(setPortTaken);
  }, []);

  // Every read tells whether the engine answers: a failure makes it
  // unreachable, the next good read clears that.
  const refreshEngineState = useCallback(async (): Promise<EngineSnapshot | null> => {
    inFlight.current += 1;
    try {
      const snapshot = await readEngineState();
      if (snapshot) setEngineState(snapshot);
      setUnreachable(snapshot === null);
      return snapshot;
    } finally {
      inFlight.current -= 1;
    }
  }, []);

  useEffect(() => {
    if (bootFailed) setUnreachable(true);
  }, [bootFailed]);

  // The host tells when the backend it started ended by itself; whatever
  // listens on its port next is checked again before it is sent anything.
  useEffect(() => {
    const subscription = listenEvent(BACKEND_EXITED_EVENT, () => {
      forgetListenerCheck();
      setUnreachable(true);
    });
    return () => {
      subscription.then((unlisten) => unlisten()).catch(() => {});
    };
  }, []);

  const flags = { engineState, portTaken, unreachable, generating, cancelling, resetting, readerState };
  const busy = isBusy(flags);

  // One read whenever the main screen appears or busy changes, then every
  // 2 s while busy and 3 s while idle; a tick is skipped while the page is
  // hidden or an earlier read is still out, and the page read again when it
  // shows again.
  useEffect(() => {
    if (!mainShown) return;
    void refreshEngineState();
    const timer = setInterval(
      () => {
        if (inFlight.current === 0 && pageVisible()) void refreshEngineState();
      },
      busy ? POLL_MS : IDLE_POLL_MS,
    );
    const onVisible = () => {
      if (pageVisible() && inFlight.current === 0) void refreshEngineState();
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [mainShown, busy, refreshEngineState]);

  const cancelGeneration = useCallback(async () => {
    setCancelling(true);
    try {
      work.current.abortGeneration();
      work.current.abortReader();
      const delivered = await askBackendCancel();
      if (delivered) await refreshEngineState();
      if (!delivered && isInHost()) {
        try {
          await startBackendCommand("restart_backend");
          await waitForBackendRestart(45_000, refreshEngineState);
        } catch {
          showToast(msg("messages.engineStopSent"), "error");
          return;
        }
      }
      work.current.resetGeneration();
      work.current.settleReaderAfterCancel();
      showToast(msg("messages.generationCancelled"), "success");
    } finally {
      setCancelling(false);
      void refreshEngineState();
    }
  }, [refreshEngineState, showToast, work]);

  const resetEngine = useCallback(async () => {
    work.current.stopReading();
    work.current.abortGeneration();
    work.current.resetGeneration();
    setResetting(true);
    // While another program holds the port, the reset says so, as the row does.
    const sayPortTaken = (): boolean => {
      const taken = portHolder();
      if (taken) showToast(portTakenMessage(taken), "error");
      return taken !== null;
    };
    try {
      if (isInHost()) await startBackendCommand("restart_backend");
      else await requestRestartWithoutHost();
      const back = await waitForBackendRestart(25_000, refreshEngineState);
      if (back === "back") showToast(msg("messages.engineRestarted"), "success");
      else if (!sayPortTaken()) showToast(msg("messages.restartRequested"), "error");
    } catch (error) {
      // The host could not restart the engine: say so, with its reason.
      if (!sayPortTaken()) showToast(msg("messages.restartFailed", rejectionText(error)), "error");
    } finally {
      setResetting(false);
      void refreshEngineState();
    }
  }, [refreshEngineState, showToast, work]);

  return {
    engineState,
    unreachable,
    portTaken,
    cancelling,
    resetting,
    busy,
    statusKind: engineStatusKind(flags),
    statusLabel: engineStatusLabel(flags, textsFor(locale)),
    refreshEngineState,
    cancelGeneration,
    resetEngine,
  };
}

export type EngineControl = ReturnType<typeof useEngineControl>;
