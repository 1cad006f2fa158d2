import { useCallback, useRef, useState } from "react";
import { textsFor, type Locale } from "../lib/i18n/texts";
import { APP_VERSION, compareVersions, isSafeDownloadUrl, readUpdateManifest } from "../lib/update";
import type { ShowToast } from "./useToast";

export interface UpdateState {
  status: "idle" | "checking" | "available" | "latest" | "error";
  message: string;
  url?: string;
}

export function useUpdateCheck(locale: Locale, showToast: ShowToast) {
  const [updateState, setUpdateState] = useState<UpdateState>({ status: "idle", message: "" });
  const localeRef = useRef(locale);
  localeRef.current = locale;

  const checkForUpdate = useCallback(async () => {
    const texts = textsFor(localeRef.current).update;
    setUpdateState({ status: "checking", message: texts.checking });
    try {
      const manifest = await readUpdateManifest();
      const { version, url, notes } = manifest ?? {};
      if (typeof version !== "string" || version === "" || typeof url !== "string" || url === "") {
        throw new Error("incomplete manifest");
      }
      const done = textsFor(localeRef.current).update;
      if (compareVersions(version, APP_VERSION) === 1) {
        const text = done.available(version);
        const message = typeof notes === "string" && notes !== "" ? `${text} ${notes}` : text;
        // The download button only ever opens an https address.
        setUpdateState({ status: "available", message, url: isSafeDownloadUrl(url) ? url : undefined });
        showToast(text, "success");
        return;
      }
      const text = done.latest(APP_VERSION);
      setUpdateState({ status: "latest", message: text });
      showToast(text, "success");
    } catch {
      const text = textsFor(localeRef.current).update.error;
      setUpdateState({ status: "error", message: text });
      showToast(text, "error");
    }
  }, [showToast]);

  return { updateState, checkForUpdate };
}
