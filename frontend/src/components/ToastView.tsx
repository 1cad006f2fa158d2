import type { Toast } from "../lib/hooks/useToast";
import { renderMessage } from "../lib/i18n/message";
import { useLocale } from "../store";

export function ToastView({ toast }: { toast: Toast | null }) {
  const locale = useLocale();
  return (
    <div role="status" aria-live="polite" className="toast-region">
      {toast && (
        <div
          key={toast.id}
          className="toast"
          data-type={toast.type}
          style={{
            padding: "12px 24px",
            borderRadius: 999,
            fontSize: 14,
            fontWeight: 600,
            color: "#ffffff",
            // The success green and the error red, a shade deeper than the
            // page's own, so that white text on them reads at 4.5:1 or more.
            background: toast.type === "success" ? "rgba(4, 120, 87, .95)" : "rgba(220, 38, 38, .95)",
            backdropFilter: "blur(8px)",
            WebkitBackdropFilter: "blur(8px)",
            boxShadow: "0 12px 32px rgba(0, 0, 0, .45)",
          }}
        >
          {renderMessage(toast.message, locale)}
        </div>
      )}
    </div>
  );
}
