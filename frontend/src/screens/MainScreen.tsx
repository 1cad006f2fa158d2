import type { ReactNode } from "react";
import { renderMessage } from "../lib/i18n/message";
import type { EngineControl } from "../lib/hooks/useEngineControl";
import type { UpdateState } from "../lib/hooks/useUpdateCheck";
import { EngineControlRow } from "../components/EngineControlRow";
import { LocaleSwitcher } from "../components/LocaleSwitcher";
import { Logo } from "../components/Logo";
import type { ContentMode } from "../features/document/documentSlice";
import { VoiceCard } from "../features/voices/VoiceCard";
import type { ShowToast } from "../lib/hooks/useToast";
import { ContentCard } from "./ContentCard";
import type { AskClearConfirmation } from "../features/document/confirmLongClear";
import { useExpressiveEngine } from "../features/expressive/useExpressiveEngine";
import { GenerationCard } from "../features/generation/GenerationCard";
import { ReaderPanel } from "../features/reader/ReaderPanel";
import { useContinuousReader } from "../features/reader/useContinuousReader";
import { useLocale, useTexts } from "../store";

// A dimmed card takes no pointer events; inert, it takes no focus or keys
// either, so nothing inside it can be pressed in any way.
function StepCard(props: { number: number; title: string; disabled?: boolean; children?: ReactNode }) {
  return (
    <section
      className={props.disabled ? "step-card disabled-step" : "step-card"}
      data-step={props.number}
      inert={props.disabled}
    >
      <div className="step-header">
        <span className="step-number">{props.number}</span>
        <h2 className="step-title">{props.title}</h2>
      </div>
      {props.children}
    </section>
  );
}

export function MainScreen(props: {
  showToast: ShowToast;
  contentMode: ContentMode;
  generationDisabled: boolean;
  engine: EngineControl;
  updateState: UpdateState;
  onCheckUpdate: () => void;
  onOpenUpdate: (url: string) => void;
  onOpenLegal: () => void;
  onOpenLocalApi: () => void;
  onOpenConsent: () => void;
  // While a panel is open over it, the screen takes no focus or clicks.
  covered: boolean;
  askClearConfirmation: AskClearConfirmation;
}) {
  const { app, update, localApi } = useTexts();
  const locale = useLocale();
  const direct = props.contentMode === "direct";
  const { updateState } = props;
  useExpressiveEngine(locale);
  const reader = useContinuousReader(locale, props.showToast);
  return (
    <main className="container" data-screen="main" inert={props.covered}>
      <header className="header">
        <div className="brand-row">
          <Logo size={28} />
          <h1>Kiv</h1>
        </div>
        <p className="subtitle">{app.subtitle}</p>
        <LocaleSwitcher />
      </header>

      <StepCard number={1} title={direct ? app.referenceVoice : app.readingVoice}>
        <VoiceCard showToast={props.showToast} onOpenConsent={props.onOpenConsent} />
      </StepCard>

      <StepCard number={2} title={app.contentTitle}>
        <ContentCard showToast={props.showToast} askClearConfirmation={props.askClearConfirmation} />
      </StepCard>

      <EngineControlRow control={props.engine} />

      <StepCard number={3} title={app.generationTitle} disabled={props.generationDisabled}>
        {direct ? (
          <GenerationCard showToast={props.showToast} engine={props.engine} />
        ) : (
          <ReaderPanel reader={reader} engine={props.engine} />
        )}
      </StepCard>

      <nav className="app-footer-links">
        <button type="button" onClick={props.onOpenLegal}>
          {app.legalLink}
        </button>
        <span aria-hidden="true">·</span>
        <button type="button" onClick={props.onOpenLocalApi}>
          {localApi.footerLink}
        </button>
        <span aria-hidden="true">·</span>
        <button type="button" disabled={updateState.status === "checking"} onClick={props.onCheckUpdate}>
          {updateState.status === "checking" ? update.checking : update.check}
        </button>
      </nav>

      {updateState.status !== "idle" && (
        <div className={`update-status app-update-status ${updateState.status}`} data-testid="update-status">
          <span>
            {updateState.message ? renderMessage(updateState.message, locale) : ""}
            {updateState.notes ? ` ${updateState.notes}` : ""}
          </span>
          {updateState.status === "available" && updateState.url && (
            <button type="button" onClick={() => props.onOpenUpdate(updateState.url as string)}>
              {update.download}
            </button>
          )}
        </div>
      )}
    </main>
  );
}
