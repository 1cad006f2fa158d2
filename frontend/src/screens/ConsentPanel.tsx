import { Overlay } from "../components/Overlay";
import { useTexts } from "../store";

export function ConsentPanel(props: { onClose: () => void; onAgree: () => void }) {
  const { app } = useTexts();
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
