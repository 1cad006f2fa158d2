import { useEffect, useState } from "react";
import { Copy, Plug } from "lucide-react";
import { BACKEND_URL, CAPABILITIES_URL, heldBackendToken, onBackendToken } from "../lib/bridge";
import { MASKED_TOKEN, expressiveExample, readingExample } from "../lib/localApi";
import type { ShowToast } from "../lib/hooks/useToast";
import { msg } from "../lib/i18n/message";
import { Overlay } from "../components/Overlay";
import { useTexts } from "../store";

export function LocalApiPanel(props: { statusLabel: string; showToast: ShowToast; onClose: () => void }) {
  const { app, localApi } = useTexts();
  const [token, setToken] = useState<string | null>(heldBackendToken);
  useEffect(() => onBackendToken(setToken), []);

  // The real token is copied, never shown.
  const shownToken = token ? MASKED_TOKEN : null;
  const examples = [
    {
      key: "reading",
      title: localApi.example,
      hint: null,
      shown: readingExample(localApi.exampleText, shownToken),
      copied: readingExample(localApi.exampleText, token),
    },
    {
      key: "expressive",
      title: localApi.expressiveExample,
      hint: localApi.expressiveHint,
      shown: expressiveExample(localApi.expressiveExampleText, shownToken),
      copied: expressiveExample(localApi.expressiveExampleText, token),
    },
  ];

  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      props.showToast(msg("localApi.copied"), "success");
    } catch {
      props.showToast(msg("localApi.copyFailed"), "error");
    }
  };

  return (
    <Overlay
      name="localApi"
      title={localApi.title}
      subtitle={localApi.intro}
      closeLabel={app.cancel}
      onClose={props.onClose}
      panelClassName="legal-panel local-api-panel"
      bodyClassName="legal-panel-body local-api-body"
    >
      <section>
        <h3>{localApi.status}</h3>
        <div className="local-api-status">
          <span className="local-api-dot" aria-hidden="true" />
          <span data-testid="local-api-status">{props.statusLabel}</span>
        </div>
      </section>
      {[
        { title: localApi.baseUrl, value: BACKEND_URL },
        { title: localApi.discovery, value: CAPABILITIES_URL },
      ].map(({ title, value }) => (
        <section key={title}>
          <h3>{title}</h3>
          <div className="local-api-copy-row">
            <code>{value}</code>
            <button type="button" className="btn local-api-copy-btn" onClick={() => void copy(value)}>
              <Copy size={13} />
              {localApi.copy}
            </button>
          </div>
        </section>
      ))}
      {examples.map((example) => (
        <section key={example.key}>
          <h3>{example.title}</h3>
          {example.hint && <p>{example.hint}</p>}
          <pre className="local-api-example" data-example={example.key}>
            {example.shown}
          </pre>
          <button type="button" className="btn local-api-example-copy" onClick={() => void copy(example.copied)}>
            <Copy size={13} />
            {localApi.copyExample}
          </button>
        </section>
      ))}
      <div className="local-api-note">
        <Plug size={16} aria-hidden="true" />
        <p>{localApi.safety}</p>
      </div>
    </Overlay>
  );
}
