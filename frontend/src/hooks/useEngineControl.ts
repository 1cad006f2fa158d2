import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import { backendErrorText, generationErrorText, invokeCommand, isInHost } from "../lib/bridge";
import {
  askBackendCancel,
  engineStatusLabel,
  isBusy,
  readEngineState,
  requestRestartWithoutHost,
  waitForBackendRestart,
  type EngineSnapshot,
  type ReaderState,
} from "../lib/engine";
import { textsFor, type Locale } from "../lib/i18n/texts";
import type { PageWork } from "../lib/pageWork";
import type { ShowToast } from "./useToast";

export { IDLE_WORK, type PageWork } from "../lib/pageWork";

export const POLL_MS = 2_000;

interface Options {
  mainShown: boolean;
  generating: boolean;
  readerState: ReaderState;
  locale: Locale;
  showToast: ShowToast;
  work: MutableRefObject<PageWork>;
}

export function useEngineControl({ mainShown, generating, readerState, locale, showToast, work }: Options) {
  const [engineState, setEngineState] = useState<EngineSnapshot | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const [resetting, setResetting] = useState(false);
  const localeRef = useRef(locale);
  localeRef.current = locale;
  const inFlight = useRef(0);

  const refreshEngineState = useCallback(async (): Promise<EngineSnapshot | null> => {
    inFlight.current += 1;
    try {
      const snapshot = await readEngineState();
      if (snapshot) setEngineState(snapshot);
      return snapshot;
    } finally {
      inFlight.current -= 1;
    }
  }, []);

  const flags = { engineState, generating, cancelling, resetting, readerState };
  const busy = isBusy(flags);

  // One read whenever the main screen appears or busy changes, then every 2 s
  // while busy; a tick is skipped while an earlier read is still out.
  useEffect(() => {
    if (!mainShown) return;
    void refreshEngineState();
    if (!busy) return;
    const timer = setInterval(() => {
      if (inFlight.current === 0) void refreshEngineState();
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [mainShown, busy, refreshEngineState]);

  const cancelGeneration = useCallback(async () => {
    const texts = () => textsFor(localeRef.current);
    setCancelling(true);
    try {
      work.current.abortGeneration();
      work.current.abortReader();
      const { delivery, response } = await askBackendCancel();
      if (delivery === "delivered") await refreshEngineState();
      if (delivery !== "delivered" && isInHost()) {
        try {
          await invokeCommand("restart_backend");
          await waitForBackendRestart(45_000, refreshEngineState);
        } catch {
          showToast(texts().messages.engineStopSent, "error");
          return;
        }
      }
      work.current.resetGeneration();
      work.current.settleReaderAfterCancel();
      if (delivery === "refused" && !isInHost() && response) {
        // Outside the host nothing can stop a backend that refuses the page.
        showToast(await backendErrorText(response, texts().messages.generationFailed), "error");
        return;
      }
      showToast(texts().messages.generationCancelled, "success");
    } finally {
      setCancelling(false);
      void refreshEngineState();
    }
  }, [refreshEngineState, showToast, work]);

  const resetEngine = useCallback(async () => {
    const texts = () => textsFor(localeRef.current);
    work.current.stopReading();
    work.current.abortGeneration();
    work.current.resetGeneration();
    setResetting(true);
    try {
      if (isInHost()) await invokeCommand("restart_backend");
      else await requestRestartWithoutHost();
      const back = await waitForBackendRestart(25_000, refreshEngineState);
      if (back) showToast(texts().messages.engineRestarted, "success");
      else showToast(texts().messages.restartRequested, "error");
    } catch (error) {
      showToast(generationErrorText(error, localeRef.current), "error");
    } finally {
      setResetting(false);
      void refreshEngineState();
    }
  }, [refreshEngineState, showToast, work]);

  return {
    engineState,
    cancelling,
    resetting,
    busy,
    statusLabel: engineStatusLabel(flags, textsFor(locale)),
    refreshEngineState,
    cancelGeneration,
    resetEngine,
  };
}

export type EngineControl = ReturnType<typeof useEngineControl>;
