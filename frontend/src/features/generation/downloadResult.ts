// The Download button of the direct result: convert if asked, save, and say
// how it went. A cancelled save dialog says nothing.
import type { ShowToast } from "../../lib/hooks/useToast";
import { MessageError, msg } from "../../lib/i18n/message";
import type { Locale } from "../../lib/i18n/texts";
import { appStore, type AppState } from "../../store";
import { prepareExport, SAVE_CANCELLED, saveAudio, savedMessage } from "../../lib/export";

export const DIRECT_RESULT_BASE_NAME = "kiv_ai_cloned_voice";

export async function downloadResult(
  locale: Locale,
  showToast: ShowToast,
  state: Pick<AppState, "result" | "exportFormat"> = appStore.getState(),
): Promise<void> {
  const blob = state.result?.blob;
  if (!blob) {
    showToast(msg("messages.noAudio"), "error");
    return;
  }
  try {
    const prepared = await prepareExport(blob, DIRECT_RESULT_BASE_NAME, state.exportFormat, locale);
    const saved = await saveAudio(prepared.outputBlob, prepared.fileName);
    showToast(savedMessage(prepared, saved), "success");
  } catch (error) {
    if (error === SAVE_CANCELLED) return;
    if (error instanceof MessageError) {
      showToast(error.userMessage, "error");
      return;
    }
    // The host's or the browser's own reason is shown as it came.
    const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
    showToast(text || msg("messages.downloadError"), "error");
  }
}
