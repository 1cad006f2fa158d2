// The setup screen's state machine: welcome → downloading → success or error,
// fed by the host's installation events and by the first start of the
// backend. The screen draws what it returns.
import { useCallback, useEffect, useRef, useState } from "react";
import { appStore, useTexts } from "../../store";
import {
  errorOf,
  requestInstall,
  startBackendAndWait,
  statusOf,
  subscribeInstallEvents,
  type ErrorText,
  type SetupStep,
  type StatusText,
} from "./setupFlow";

export interface SetupState {
  step: SetupStep;
  // The status and error lines in the language shown.
  status: string;
  error: string;
  // A whole percent from 0 to 100.
  progress: number;
  launching: boolean;
  install(): Promise<void>;
  launch(): Promise<void>;
  backToWelcome(): void;
}

export function useSetup(onComplete: () => void): SetupState {
  const texts = useTexts();
  const [step, setStep] = useState<SetupStep>("welcome");
  const [status, setStatus] = useState<StatusText>({ key: "initialStatus" });
  const [error, setError] = useState<ErrorText>({ text: "" });
  const [progress, setProgress] = useState(0);
  const [launching, setLaunching] = useState(false);
  const launchingRef = useRef(false);
  const onCompleteRef = useRef(onComplete);
  onCompleteRef.current = onComplete;

  // Subscribed once for the life of the screen, so no event is lost when the
  // language changes.
  useEffect(
    () =>
      subscribeInstallEvents({
        status: (text) => setStatus({ text }),
        progress: setProgress,
        success: () => {
          setStep("success");
          setStatus({ key: "configured" });
        },
        error: (text) => {
          setStep("error");
          setError({ text });
        },
      }),
    [],
  );

  // The host is told the language shown when the installation is asked for.
  const install = useCallback(async () => {
    setStep("downloading");
    const failure = await requestInstall(appStore.getState().locale);
    if (failure) {
      setStep("error");
      setError(failure);
    }
  }, []);

  const launch = useCallback(async () => {
    if (launchingRef.current) return;
    launchingRef.current = true;
    setLaunching(true);
    try {
      const failure = await startBackendAndWait(() => setStatus({ key: "startingEngine" }));
      if (failure) {
        setStep("error");
        setError(failure);
        return;
      }
      onCompleteRef.current();
    } finally {
      launchingRef.current = false;
      setLaunching(false);
    }
  }, []);

  const backToWelcome = useCallback(() => {
    setStep("welcome");
    setStatus({ key: "initialStatus" });
  }, []);

  return {
    step,
    status: statusOf(status, texts),
    error: errorOf(error, texts),
    progress,
    launching,
    install,
    launch,
    backToWelcome,
  };
}
