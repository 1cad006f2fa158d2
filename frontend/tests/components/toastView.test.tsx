import { act, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { ToastView } from "../../src/components/ToastView";
import { importDocument } from "../../src/features/document/content";
import { downloadResult } from "../../src/features/generation/downloadResult";
import { deleteSelectedCustomVoice, type LibraryDeps } from "../../src/features/voices/library";
import { RecordingControl } from "../../src/features/voices/recording";
import type { ShowToast } from "../../src/lib/hooks/useToast";
import { msg } from "../../src/lib/i18n/message";
import { appStore, createAppStore } from "../../src/store";

beforeEach(() => localStorage.clear());

describe("language of the page", () => {
  it("redraws a toast kept as a key in the language chosen after it was shown, and keeps the choice", () => {
    appStore.setState({ locale: "fr" });
    render(<ToastView toast={{ id: 1, message: msg("app.audioReady"), type: "success" }} />);
    expect(screen.getByRole("status").textContent).toBe("Audio complet prêt !");
    expect(localStorage.getItem("kiv.locale")).toBeNull();
    act(() => appStore.getState().chooseLocale("en"));
    expect(screen.getByRole("status").textContent).toBe("Full audio ready!");
    expect(localStorage.getItem("kiv.locale")).toBe("en");
  });
});

describe("toasts of the page's actions", () => {
  const browserLibrary: LibraryDeps = {
    storage: { getItem: () => null, setItem: () => {}, removeItem: () => {} },
    host: null,
    randomBytes: (count) => new Uint8Array(count),
    now: () => 0,
  };
  const refusedMicrophone = {
    getUserMedia: () => Promise.reject(new DOMException("Permission denied", "NotAllowedError")),
    createRecorder: () => {
      throw new Error("no recorder without a microphone");
    },
    isTypeSupported: () => false,
    setInterval: () => 0,
    clearInterval: () => {},
  };

  it.each<[string, (showToast: ShowToast) => Promise<void>, string, string]>([
    [
      "download without audio",
      (showToast) => downloadResult("fr", showToast, { result: null, exportFormat: "wav" }),
      "Aucun audio à télécharger.",
      "No audio to download.",
    ],
    [
      "refused microphone",
      async (showToast) => {
        vi.spyOn(console, "error").mockImplementation(() => {});
        await new RecordingControl(refusedMicrophone).toggle({ store: createAppStore(), showToast });
      },
      "Impossible d'accéder au microphone. Veuillez vérifier vos autorisations.",
      "Unable to access the microphone. Please check your permissions.",
    ],
    [
      "deleted custom voice, with its name",
      (showToast) => {
        const store = createAppStore();
        store.getState().setCustomVoices([{ id: "studio1", name: "Studio", lang: "FR", gender: "Femme" }]);
        store.getState().selectVoice("custom_studio1");
        return deleteSelectedCustomVoice({ store, showToast }, browserLibrary);
      },
      'La voix "Studio" a été supprimée.',
      'Voice "Studio" was deleted.',
    ],
    [
      "document import failed without a reason",
      (showToast) =>
        importDocument(new File(["x"], "livre.pdf"), {
          showToast,
          extract: () => Promise.reject(new Error("")),
          store: createAppStore(),
        }),
      "Impossible d'extraire le texte du fichier.",
      "Unable to extract text from the file.",
    ],
  ])("%s: shown in French, redrawn in English after a switch", async (_name, act_, french, english) => {
    appStore.setState({ locale: "fr" });
    const showToast = vi.fn<ShowToast>();
    await act_(showToast);
    expect(showToast).toHaveBeenCalledTimes(1);
    const [message, type] = showToast.mock.calls[0];
    render(<ToastView toast={{ id: 1, message, type: type ?? "success" }} />);
    expect(screen.getByRole("status").textContent).toBe(french);
    act(() => appStore.getState().chooseLocale("en"));
    expect(screen.getByRole("status").textContent).toBe(english);
  });
});
