import type { Toast } from "../hooks/useToast";

export function ToastView({ toast }: { toast: Toast | null }) {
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
            background: toast.type === "success" ? "rgba(16, 185, 129, .95)" : "rgba(239, 68, 68, .95)",
            backdropFilter: "blur(8px)",
            WebkitBackdropFilter: "blur(8px)",
            boxShadow: "0 12px 32px rgba(0, 0, 0, .45)",
          }}
        >
          {toast.message}
        </div>
      )}
    </div>
  );
}
