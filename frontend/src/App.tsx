import { useCallback, useEffect, useRef, useState } from "react";
import { openExternal } from "./lib/bridge";
import { runBoot } from "./lib/boot";
import { msg } from "./lib/i18n/message";
import { overlayToClose, type OverlayName } from "./lib/overlays";
import { useEngineControl } from "./lib/hooks/useEngineControl";
import { registeredPageWork, type PageWork } from "./lib/pageWork";
import { useToast } from "./lib/hooks/useToast";
import { useUpdateCheck } from "./lib/hooks/useUpdateCheck";
import { ConsentPanel } from "./screens/ConsentPanel";
import { LegalPanel } from "./screens/LegalPanel";
import { LocalApiPanel } from "./screens/LocalApiPanel";
import { MainScreen } from "./screens/MainScreen";
import { SetupScreen } from "./screens/SetupScreen";
import { StartingScreen } from "./screens/StartingScreen";
import { ToastView } from "./components/ToastView";
import { ClearConfirmation } from "./features/document/ClearConfirmation";
import { startVoiceMigration } from "./features/voices/library";
import { appStore, useAppStore, useLocale, useTexts } from "./store";

export function App() {
  // The saved or detected language is read once, when the page opens, before
  // anything is drawn.
  useState(() => appStore.getState().restoreLocale());
  const locale = useLocale();
  const texts = useTexts();
  const [ready, setReady] = useState(false);
  const [needsSetup, setNeedsSetup] = useState(false);
  const [bootFailed, setBootFailed] = useState(false);
  const { toast, showToast } = useToast();

  // Overlays of the main screen. The clear confirmation holds the action to run
  // once confirmed (set it with a function updater); the voice deletion waiting
  // for confirmation lives in the voice slice.
  const [legalOpen, setLegalOpen] = useState(false);
  const [localApiOpen, setLocalApiOpen] = useState(false);
  const [consentOpen, setConsentOpen] = useState(false);
  const [clearConfirmation, setClearConfirmation] = useState<(() => void) | null>(null);

  // State the panels of the main screen share lives in the store; each
  // feature's slice owns its fields.
  const contentMode = useAppStore((state) => state.contentMode);
  const directText = useAppStore((state) => state.directText);
  const documentText = useAppStore((state) => state.documentText);
  const importedFileName = useAppStore((state) => state.importedFileName);
  const hasVoiceSource = useAppStore((state) => state.hasVoiceSource);
  const setVoiceConsent = useAppStore((state) => state.setVoiceConsent);
  const pendingVoiceDeletion = useAppStore((state) => state.pendingVoiceDeletion);
  const setPendingVoiceDeletion = useAppStore((state) => state.setPendingVoiceDeletion);
  const generating = useAppStore((state) => state.generating);
  const readerState = useAppStore((state) => state.readerState);
  const pageWork = useRef<PageWork>(registeredPageWork);

  const mainShown = ready && !needsSetup;
  const engine = useEngineControl({
    mainShown,
    generating,
    readerState,
    locale,
    showToast,
    work: pageWork,
    bootFailed,
  });
  const { updateState, checkForUpdate } = useUpdateCheck(showToast);

  // The boot sequence runs once per page, also under a double-mounting dev mode.
  const booted = useRef(false);
  useEffect(() => {
    if (booted.current) return;
    booted.current = true;
    void runBoot().then((outcome) => {
      if (outcome === "ready" || outcome === "unreachable") {
        setBootFailed(outcome === "unreachable");
        setNeedsSetup(false);
        setReady(true);
      } else {
        setNeedsSetup(true);
      }
    });
  }, []);

  // Inside the host, custom voices a plain browser left in local storage move
  // into the host's store, once per page.
  useEffect(() => {
    void startVoiceMigration();
  }, []);

  useEffect(() => {
    document.documentElement.lang = locale;
    document.title = "Kiv";
  }, [locale]);

  useEffect(() => {
    const suppress = (event: Event) => event.preventDefault();
    document.addEventListener("contextmenu", suppress);
    return () => document.removeEventListener("contextmenu", suppress);
  }, []);

  const closers: Record<OverlayName, () => void> = {
    clearConfirmation: () => setClearConfirmation(null),
    voiceDeletion: () => setPendingVoiceDeletion(null),
    consent: () => setConsentOpen(false),
    localApi: () => setLocalApiOpen(false),
    legal: () => setLegalOpen(false),
  };
  const open: Record<OverlayName, boolean> = {
    clearConfirmation: clearConfirmation !== null,
    voiceDeletion: pendingVoiceDeletion !== null,
    consent: consentOpen,
    localApi: localApiOpen,
    legal: legalOpen,
  };
  const closeTop = useRef<() => void>(() => {});
  closeTop.current = () => {
    const name = overlayToClose(open);
    if (name) closers[name]();
  };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") closeTop.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const openUpdate = useCallback(
    (url: string) => {
      openExternal(url).catch(() => showToast(msg("messages.portalOpenError"), "error"));
    },
    [showToast],
  );

  // A function updater: the pending action is itself a function.
  const askClearConfirmation = useCallback((action: () => void) => setClearConfirmation(() => action), []);

  const completeSetup = useCallback(() => {
    setNeedsSetup(false);
    setReady(true);
  }, []);

  const hasContent =
    contentMode === "direct" ? directText.trim() !== "" : documentText.trim() !== "" || importedFileName !== null;
  // While another program holds the engine's port, nothing can be generated,
  // read or exported.
  const generationDisabled = !hasContent || (contentMode === "direct" && !hasVoiceSource) || engine.portTaken !== null;

  let screen;
  if (needsSetup) {
    screen = <SetupScreen onComplete={completeSetup} />;
  } else if (ready) {
    screen = (
      <>
        <MainScreen
          showToast={showToast}
          contentMode={contentMode}
          generationDisabled={generationDisabled}
          engine={engine}
          updateState={updateState}
          onCheckUpdate={() => void checkForUpdate()}
          onOpenUpdate={openUpdate}
          onOpenLegal={() => setLegalOpen(true)}
          onOpenLocalApi={() => setLocalApiOpen(true)}
          onOpenConsent={() => setConsentOpen(true)}
          covered={legalOpen || localApiOpen || consentOpen || clearConfirmation !== null}
          askClearConfirmation={askClearConfirmation}
        />
        {legalOpen && <LegalPanel onClose={() => setLegalOpen(false)} />}
        {localApiOpen && (
          <LocalApiPanel
            statusLabel={engine.statusLabel}
            showToast={showToast}
            onClose={() => setLocalApiOpen(false)}
          />
        )}
        {consentOpen && (
          <ConsentPanel
            onClose={() => setConsentOpen(false)}
            onAgree={() => {
              setVoiceConsent(true);
              setConsentOpen(false);
            }}
          />
        )}
        {clearConfirmation && (
          <ClearConfirmation
            onClose={() => setClearConfirmation(null)}
            onConfirm={() => {
              setClearConfirmation(null);
              clearConfirmation();
            }}
          />
        )}
      </>
    );
  } else {
    screen = <StartingScreen text={texts.app.starting} />;
  }

  return (
    <>
      {screen}
      <ToastView toast={toast} />
    </>
  );
}
