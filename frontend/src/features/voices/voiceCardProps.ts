import type { ShowToast } from "../../lib/hooks/useToast";
import type { Locale, Texts } from "../../lib/i18n/texts";

// What the voice card and the panels inside it receive from the main screen.
export interface VoiceCardProps {
  texts: Texts;
  locale: Locale;
  showToast: ShowToast;
  onOpenConsent: () => void;
}
