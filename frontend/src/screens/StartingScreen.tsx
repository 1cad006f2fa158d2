import type { CSSProperties } from "react";
import { Logo } from "../components/Logo";

export const SCREEN_BACKGROUND = "radial-gradient(circle at center, rgb(20, 20, 25) 0%, rgb(10, 10, 12) 100%)";

export const BRAND_TEXT: CSSProperties = {
  background: "linear-gradient(180deg, #ffffff 0%, #a3a3a3 100%)",
  WebkitBackgroundClip: "text",
  backgroundClip: "text",
  color: "transparent",
};

export function StartingScreen({ text }: { text: string }) {
  return (
    <main
      data-screen="starting"
      style={{
        position: "fixed",
        inset: 0,
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        gap: 18,
        background: SCREEN_BACKGROUND,
      }}
    >
      <div style={{ display: "flex", alignItems: "center", gap: 12 }}>
        <Logo size={40} />
        <span style={{ ...BRAND_TEXT, fontSize: 30, fontWeight: 700, letterSpacing: "-0.02em" }}>Kiv</span>
      </div>
      <div className="win11-spinner" aria-hidden="true" />
      <p role="status" style={{ fontSize: 13, color: "var(--text-muted)", textAlign: "center", padding: "0 24px" }}>
        {text}
      </p>
    </main>
  );
}
