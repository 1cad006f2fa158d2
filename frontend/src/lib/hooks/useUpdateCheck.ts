import { useCallback, useState } from "react";
import { msg, type Message } from "../i18n/message";
import { APP_VERSION, compareVersions, isSafeDownloadUrl, readUpdateManifest } from "../update";
import type { ShowToast } from "./useToast";

// The status line's message is drawn in the language shown now; the notes
// come as the manifest wrote them.
export interface UpdateState {
  status: "idle" | "checking" | "available" | "latest" | "error";
  message: Message | null;
  notes?: string;
  url?: string;
}

export function useUpdateCheck(showToast: ShowToast) {
  const [updateState, setUpdateState] = useState<UpdateState>({ status: "idle", message: null });

  const checkForUpdate = useCallback(async () => {
    setUpdateState({ status: "checking", message: msg("update.checking") });
    try {
      const manifest = await readUpdateManifest();
      const { version, url, notes } = manifest ?? {};
      if (typeof version !== "string" || version === "" || typeof url !== "string" || url === "") {
        throw new Error("incomplete manifest");
      }
      // A download address the page would not open is a faulty manifest, not
      // an update without a button.
      if (!isSafeDownloadUrl(url)) throw new Error("refused download address");
      if (compareVersions(version, APP_VERSION) === 1) {
        const text = msg("update.available", version);
        setUpdateState({
          status: "available",
          message: text,
          notes: typeof notes === "string" && notes !== "" ? notes : undefined,
          url,
        });
        showToast(text, "success");
        return;
      }
      const text = msg("update.latest", APP_VERSION);
      setUpdateState({ status: "latest", message: text });
      showToast(text, "success");
    } catch {
      setUpdateState({ status: "error", message: msg("update.error") });
      showToast(msg("update.error"), "error");
    }
  }, [showToast]);

  return { updateState, checkForUpdate };
}
