import type { Texts } from "../lib/i18n/texts";
import { Overlay } from "../components/Overlay";

export function LegalPanel({ texts, onClose }: { texts: Texts; onClose: () => void }) {
  const { app } = texts;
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
