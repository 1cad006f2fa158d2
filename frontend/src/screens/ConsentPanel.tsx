import type { Texts } from "../lib/i18n/texts";
import { Overlay } from "../components/Overlay";

export function ConsentPanel(props: { texts: Texts; onClose: () => void; onAgree: () => void }) {
  const { app } = props.texts;
  const sections: [string, string][] = [
    [app.consentPenalTitle, app.voiceWarningBody],
    [app.consentResponsibilityTitle, app.consentResponsibilityBody],
    [app.consentConsentTitle, app.consentConsentBody],
  ];
  return (
    <Overlay
      name="consent"
      title={app.voiceWarningTitle}
      subtitle={app.consentLearnMoreSubtitle}
      closeLabel={app.cancel}
      onClose={props.onClose}
    >
      {sections.map(([title, body]) => (
        <section key={title}>
          <h3>{title}</h3>
          <p>{body}</p>
        </section>
      ))}
      <button type="button" className="consent-agree-btn" onClick={props.onAgree}>
        {app.consentAgree}
      </button>
    </Overlay>
  );
}
