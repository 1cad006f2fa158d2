import { Overlay } from "../components/Overlay";
import { useTexts } from "../store";

export function LegalPanel({ onClose }: { onClose: () => void }) {
  const { app } = useTexts();
  const sections: [string, string][] = [
    [app.voiceCloning, app.voiceCloningBody],
    [app.responsibility, app.responsibilityBody],
    [app.mainLicenses, app.mainLicensesBody],
  ];
  return (
    <Overlay name="legal" title={app.legalTitle} subtitle={app.legalIntro} closeLabel={app.cancel} onClose={onClose}>
      {sections.map(([title, body]) => (
        <section key={title}>
          <h3>{title}</h3>
          <p>{body}</p>
        </section>
      ))}
      <section className="ai-act-panel-section">
        <h3>{app.aiActPanelTitle}</h3>
        <p>{app.aiActPanelBody}</p>
      </section>
    </Overlay>
  );
}
