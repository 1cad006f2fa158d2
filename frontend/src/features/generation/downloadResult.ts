// The Download button of the direct result: convert if asked, save, and say
// how it went. A cancelled save dialog says nothing.
import type { ShowToast } from "../../lib/hooks/useToast";
import { textsFor, type Locale } from "../../lib/i18n/texts";
import { appStore, type AppState } from "../../store";
import { prepareExport, SAVE_CANCELLED, saveAudio, savedText } from "../../lib/export";

export const DIRECT_RESULT_BASE_NAME = "kiv_ai_cloned_voice";

export async function downloadResult(
  locale: Locale,
  showToast: ShowToast,
  state: Pick<AppState, "result" | "exportFormat"> = appStore.getState(),
): Promise<void> {
  const messages = textsFor(locale).messages;
  const blob = state.result?.blob;
  if (!blob) {
    showToast(messages.noAudio, "error");
    return;
  }
  try {
    const prepared = await prepareExport(blob, DIRECT_RESULT_BASE_NAME, state.exportFormat, locale);
    const saved = await saveAudio(prepared.outputBlob, prepared.fileName);
    showToast(savedText(prepared, saved, locale), "success");
  } catch (error) {
    if (error === SAVE_CANCELLED) return;
    const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
    showToast(text || messages.downloadError, "error");
  }
}
