import { Overlay } from "../../components/Overlay";
import { useTexts } from "../../store";

// Asks before a long text is cleared: confirm runs the clearing, every other
// way out (cancel, close button, backdrop, Escape) leaves the text alone.
export function ClearConfirmation(props: { onConfirm: () => void; onClose: () => void }) {
  const { app } = useTexts();
  return (
    <Overlay name="clearConfirmation" title={app.clearTextConfirm} closeLabel={app.cancel} onClose={props.onClose}>
      <div className="clear-confirm-actions">
        <button type="button" className="btn" onClick={props.onClose}>
          {app.cancel}
        </button>
        <button type="button" className="btn generate-main" onClick={props.onConfirm}>
          {app.confirmClear}
        </button>
      </div>
    </Overlay>
  );
}
