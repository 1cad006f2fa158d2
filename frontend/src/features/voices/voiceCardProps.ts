import type { ShowToast } from "../../lib/hooks/useToast";

// What the voice card and the panels inside it receive from the main screen.
export interface VoiceCardProps {
  showToast: ShowToast;
  onOpenConsent: () => void;
}
