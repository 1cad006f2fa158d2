// Which overlay the Escape key closes: exactly one per press, by priority.
export type OverlayName = "clearConfirmation" | "voiceDeletion" | "consent" | "localApi" | "legal";

export const ESCAPE_ORDER: readonly OverlayName[] = [
  "clearConfirmation",
  "voiceDeletion",
  "consent",
  "localApi",
  "legal",
];

export function overlayToClose(open: Record<OverlayName, boolean>): OverlayName | null {
  return ESCAPE_ORDER.find((name) => open[name]) ?? null;
}
