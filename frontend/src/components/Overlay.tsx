import { useEffect, useRef, type ReactNode } from "react";
import { X } from "lucide-react";

// A panel over the page: the backdrop closes it, clicks inside do not. The
// keyboard starts on its close button, and when it closes, focus goes back to
// what opened it.
export function Overlay(props: {
  name: string;
  title: string;
  subtitle?: string;
  closeLabel: string;
  onClose: () => void;
  panelClassName?: string;
  bodyClassName?: string;
  children: ReactNode;
}) {
  const closeButton = useRef<HTMLButtonElement>(null);
  // Read while rendering, before the screen below turns inert and drops focus.
  const openerRef = useRef(document.activeElement);
  useEffect(() => {
    const opener = openerRef.current;
    closeButton.current?.focus();
    return () => {
      if (opener instanceof HTMLElement && opener.isConnected) opener.focus();
    };
  }, []);
  return (
    <div className="legal-overlay" data-overlay={props.name} onClick={props.onClose}>
      <section
        className={props.panelClassName ?? "legal-panel"}
        role="dialog"
        aria-modal="true"
        aria-label={props.title}
        onClick={(event) => event.stopPropagation()}
      >
        <header className="legal-panel-header">
          <div>
            <h2>{props.title}</h2>
            {props.subtitle && <p>{props.subtitle}</p>}
          </div>
          <button
            ref={closeButton}
            type="button"
            className="legal-close-btn"
            aria-label={props.closeLabel}
            onClick={props.onClose}
          >
            <X size={16} aria-hidden="true" />
          </button>
        </header>
        <div className={props.bodyClassName ?? "legal-panel-body"}>{props.children}</div>
      </section>
    </div>
  );
}
