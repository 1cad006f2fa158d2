import { useEffect, useRef, type CSSProperties } from "react";
import { ArrowRight, CircleCheck, Download, Terminal, TriangleAlert } from "lucide-react";
import type { SetupStep } from "../features/setup/setupFlow";
import { useSetup } from "../features/setup/useSetup";
import { LocaleSwitcher } from "../components/LocaleSwitcher";
import { Logo } from "../components/Logo";
import { useTexts } from "../store";
import { BRAND_TEXT, SCREEN_BACKGROUND } from "./StartingScreen";

export function SetupScreen(props: { onComplete: () => void }) {
  const { setup } = useTexts();
  const { step, status, error, progress, launching, install, launch, backToWelcome } = useSetup(props.onComplete);
  // Each new step's heading takes the focus (and so is announced); the
  // first step keeps the page's own start.
  const headingRef = useRef<HTMLHeadingElement>(null);
  const shownStep = useRef<SetupStep>(step);
  useEffect(() => {
    if (shownStep.current === step) return;
    shownStep.current = step;
    headingRef.current?.focus();
  }, [step]);

  return (
    <div data-screen="setup" style={{ position: "fixed", inset: 0, overflow: "auto", background: SCREEN_BACKGROUND }}>
      {/* The glows reach past the window's edges; their own clipped layer keeps
          them from making the screen scrollable. */}
      <div style={{ position: "fixed", inset: 0, overflow: "hidden", pointerEvents: "none" }} aria-hidden="true">
        <div style={glow("rgba(147, 51, 234, .08)", { top: "-18%", left: "-12%" })} />
        <div style={glow("rgba(20, 184, 166, .08)", { bottom: "-18%", right: "-12%" })} />
      </div>
      <div
        style={{
          position: "relative",
          minHeight: "100%",
          display: "flex",
          alignItems: "center",
          justifyContent: "center",
          padding: 24,
        }}
      >
        <main data-step={step} style={CARD}>
          <div style={{ display: "flex", alignItems: "center", justifyContent: "center", gap: 10, marginBottom: 22 }}>
            <Logo size={32} />
            <span style={{ ...BRAND_TEXT, fontSize: 22, fontWeight: 700, letterSpacing: "-0.02em" }}>Kiv</span>
          </div>
          <div style={{ display: "flex", justifyContent: "center" }}>
            <LocaleSwitcher className="locale-switcher setup-locale-switcher" />
          </div>

          {step === "welcome" && (
            <>
              <h1 ref={headingRef} tabIndex={-1} style={HEADING}>
                {setup.title}
              </h1>
              <p style={PARAGRAPH}>{setup.description}</p>
              <div style={SPECS}>
                <h2 style={{ fontSize: 13, fontWeight: 600, marginBottom: 10 }}>{setup.specsTitle}</h2>
                {[
                  [setup.download, setup.downloadValue],
                  [setup.disk, setup.diskValue],
                  [setup.privacy, setup.privacyValue],
                ].map(([label, value]) => (
                  <p key={label} style={{ fontSize: 12, color: "var(--text-muted)", lineHeight: 1.7 }}>
                    <strong style={{ color: "var(--text-main)" }}>{label}</strong> : {value}
                  </p>
                ))}
              </div>
              <button type="button" style={PRIMARY} onClick={() => void install()}>
                <Download size={16} aria-hidden="true" />
                {setup.configure}
              </button>
            </>
          )}

          {step === "downloading" && (
            <>
              <div style={{ position: "relative", width: 64, height: 64, margin: "4px auto 18px" }}>
                <div className="win11-spinner" style={{ width: 64, height: 64, borderWidth: 3 }} aria-hidden="true" />
                <Terminal size={22} aria-hidden="true" style={{ position: "absolute", inset: 0, margin: "auto" }} />
              </div>
              <h1 ref={headingRef} tabIndex={-1} style={HEADING}>
                {setup.installTitle}
              </h1>
              <p style={{ ...PARAGRAPH, minHeight: 20 }} data-testid="setup-status" role="status" aria-live="polite">
                {status}
              </p>
              <div
                style={TRACK}
                role="progressbar"
                aria-label={setup.installTitle}
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={progress}
              >
                <div style={{ ...FILL, width: `${progress}%` }} />
              </div>
              <div
                style={{
                  display: "flex",
                  justifyContent: "space-between",
                  marginTop: 10,
                  fontSize: 12,
                  color: "var(--text-muted)",
                }}
              >
                <span>{setup.keepOpen}</span>
                <span
                  data-testid="setup-percent"
                  style={{ color: "var(--text-main)", fontWeight: 600 }}
                >{`${progress}%`}</span>
              </div>
            </>
          )}

          {step === "error" && (
            <>
              <div style={{ ...BADGE, background: "rgba(239, 68, 68, .12)", color: "#ef4444" }}>
                <TriangleAlert size={26} aria-hidden="true" />
              </div>
              <h1 ref={headingRef} tabIndex={-1} style={HEADING}>
                {setup.errorTitle}
              </h1>
              <p style={ERROR_BOX} data-testid="setup-error" role="alert">
                {error}
              </p>
              <div style={{ display: "flex", gap: 10 }}>
                <button type="button" style={{ ...PRIMARY, flex: 1 }} onClick={() => void install()}>
                  {setup.retry}
                </button>
                <button type="button" style={{ ...SECONDARY, flex: 1 }} onClick={backToWelcome}>
                  {setup.back}
                </button>
              </div>
            </>
          )}

          {step === "success" && (
            <>
              <div style={{ ...BADGE, background: "rgba(16, 185, 129, .12)", color: "#10b981" }}>
                <CircleCheck size={28} aria-hidden="true" />
              </div>
              <h1 ref={headingRef} tabIndex={-1} style={HEADING}>
                {setup.successTitle}
              </h1>
              <p style={PARAGRAPH}>{launching ? setup.launchingDescription : setup.successDescription}</p>
              <button
                type="button"
                style={{ ...PRIMARY, opacity: launching ? 0.7 : 1, cursor: launching ? "not-allowed" : "pointer" }}
                disabled={launching}
                onClick={() => void launch()}
              >
                {launching ? (
                  <>
                    <span className="win11-spinner-small" aria-hidden="true" />
                    {setup.launching}
                  </>
                ) : (
                  <>
                    {setup.launch}
                    <ArrowRight size={16} aria-hidden="true" />
                  </>
                )}
              </button>
            </>
          )}
        </main>
      </div>
    </div>
  );
}

function glow(color: string, position: CSSProperties): CSSProperties {
  return {
    position: "absolute",
    width: "60vmax",
    height: "60vmax",
    borderRadius: "50%",
    background: `radial-gradient(circle, ${color} 0%, transparent 65%)`,
    pointerEvents: "none",
    ...position,
  };
}

const CARD: CSSProperties = {
  width: "100%",
  maxWidth: 460,
  padding: 32,
  borderRadius: 24,
  background: "rgba(255, 255, 255, .015)",
  border: "1px solid rgba(255, 255, 255, .05)",
  backdropFilter: "blur(20px)",
  WebkitBackdropFilter: "blur(20px)",
  textAlign: "center",
  animation: "setup-card-in .5s cubic-bezier(.16, 1, .3, 1) both",
};

const HEADING: CSSProperties = { fontSize: 20, fontWeight: 700, letterSpacing: "-0.01em", marginBottom: 10 };
const PARAGRAPH: CSSProperties = { fontSize: 13, lineHeight: 1.6, color: "var(--text-muted)", marginBottom: 20 };
const SPECS: CSSProperties = {
  textAlign: "left",
  padding: "14px 16px",
  borderRadius: 14,
  background: "rgba(248, 246, 239, .03)",
  border: "1px solid var(--border)",
  marginBottom: 22,
};
const BUTTON: CSSProperties = {
  display: "flex",
  alignItems: "center",
  justifyContent: "center",
  gap: 8,
  width: "100%",
  minHeight: 46,
  padding: "12px 18px",
  borderRadius: 999,
  fontSize: 14,
  fontWeight: 600,
  cursor: "pointer",
};
const PRIMARY: CSSProperties = {
  ...BUTTON,
  border: "none",
  background: "var(--primary)",
  color: "var(--primary-invert)",
};
const SECONDARY: CSSProperties = {
  ...BUTTON,
  border: "1px solid var(--border)",
  background: "transparent",
  color: "var(--text-main)",
};
const TRACK: CSSProperties = {
  height: 6,
  borderRadius: 999,
  background: "rgba(248, 246, 239, .08)",
  overflow: "hidden",
};
const FILL: CSSProperties = {
  height: "100%",
  borderRadius: 999,
  background: "linear-gradient(90deg, #9333ea, #14b8a6)",
  transition: "width .3s ease-out",
};
const BADGE: CSSProperties = {
  width: 60,
  height: 60,
  borderRadius: "50%",
  display: "flex",
  alignItems: "center",
  justifyContent: "center",
  margin: "4px auto 18px",
};
const ERROR_BOX: CSSProperties = {
  fontSize: 12,
  lineHeight: 1.5,
  color: "#fca5a5",
  background: "rgba(239, 68, 68, .08)",
  border: "1px solid rgba(239, 68, 68, .25)",
  borderRadius: 12,
  padding: "12px 14px",
  marginBottom: 20,
  textAlign: "left",
  overflowWrap: "anywhere",
  wordBreak: "break-word",
  whiteSpace: "pre-wrap",
};
