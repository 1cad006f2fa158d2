import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../../src/App";
import { confirmLongClear } from "../../src/features/document/confirmLongClear";
import { clearDocument, documentStatusLine, importDocument } from "../../src/features/document/content";
import type { ExtractedDocument } from "../../src/features/document/extract";
import { MessageError, msg, renderMessage } from "../../src/lib/i18n/message";
import { registerPageWork } from "../../src/lib/pageWork";
import { appStore, createAppStore } from "../../src/store";
import { fakeBackend, jsonResponse } from "../fakeHost";

afterEach(() => vi.unstubAllGlobals());

describe("confirmLongClear", () => {
  it.each([
    ["799 characters clear at once", "a".repeat(799), false],
    ["800 characters ask first", "a".repeat(800), true],
    ["white space around does not count", `  ${"a".repeat(799)}\n\n `, false],
  ])("%s", (_name, text, asks) => {
    const action = vi.fn();
    const ask = vi.fn();
    confirmLongClear(text, action, ask);
    expect(ask).toHaveBeenCalledTimes(asks ? 1 : 0);
    expect(action).toHaveBeenCalledTimes(asks ? 0 : 1);
    if (asks) expect(ask).toHaveBeenCalledWith(action);
  });
});

describe("document import", () => {
  const deferred = () => {
    let resolve!: (text: string) => void;
    let reject!: (error: unknown) => void;
    const promise = new Promise<ExtractedDocument>((ok, fail) => {
      resolve = (text) => ok({ text, warning: null });
      reject = fail;
    });
    return { promise, resolve, reject };
  };
  const file = new File(["x"], "livre.pdf", { type: "application/pdf" });

  it("shows the extraction, then the text with its chip and the ready status; the direct result goes", async () => {
    vi.stubGlobal("URL", Object.assign(URL, { createObjectURL: () => "blob:result", revokeObjectURL: vi.fn() }));
    const store = createAppStore();
    store.getState().setResult(new Blob(["wav"]));
    const pending = deferred();
    const showToast = vi.fn();
    const done = importDocument(file, { showToast, extract: () => pending.promise, store });
    expect(store.getState()).toMatchObject({
      contentMode: "document",
      importedFileName: null,
      readerState: "extracting",
      result: null,
    });
    expect(documentStatusLine(store.getState(), "fr")).toBe("Extraction de livre.pdf...");
    pending.resolve("Le texte.");
    await done;
    expect(store.getState()).toMatchObject({
      documentText: "Le texte.",
      importedFileName: "livre.pdf",
      readerState: "ready",
    });
    expect(documentStatusLine(store.getState(), "fr")).toBe(
      "Document extrait et nettoyé. Vous pouvez lancer la lecture continue.",
    );
    expect(showToast).not.toHaveBeenCalled();
  });

  it.each([
    [
      "the extractor's reason",
      new MessageError(msg("messages.importDamagedPdf")),
      "Impossible d'importer ce PDF : le fichier est endommagé ou incomplet.",
      "Unable to import this PDF: the file is damaged or incomplete.",
    ],
    [
      "the general message instead of a library's text",
      new Error("Can't find end of central directory : is this a zip file ? If it is, see https://stuk.github.io/"),
      "Impossible d'extraire le texte du fichier.",
      "Unable to extract text from the file.",
    ],
    [
      "the general message for a rejection that is not an error",
      undefined,
      "Impossible d'extraire le texte du fichier.",
      "Unable to extract text from the file.",
    ],
  ])("a failure shows %s and leaves the document and its name", async (_name, error, french, english) => {
    const store = createAppStore();
    store.getState().setDocumentText("ancien texte");
    store.getState().setImportedFileName("ancien.txt");
    const showToast = vi.fn();
    await importDocument(file, { showToast, extract: () => Promise.reject(error), store });
    expect(store.getState()).toMatchObject({
      documentText: "ancien texte",
      importedFileName: "ancien.txt",
      readerState: "error",
    });
    expect([documentStatusLine(store.getState(), "fr"), documentStatusLine(store.getState(), "en")]).toEqual([
      french,
      english,
    ]);
    const [[toast, type]] = showToast.mock.calls;
    expect([renderMessage(toast, "en"), type]).toEqual([english, "error"]);
  });

  it("a book read only in part replaces the document and says what is missing instead of a success", async () => {
    const store = createAppStore();
    store.getState().setDocumentText("ancien texte");
    const showToast = vi.fn();
    const warning = msg("messages.importIncompleteEpub", "Text/ch9.xhtml");
    await importDocument(new File(["x"], "roman.epub"), {
      showToast,
      extract: async () => ({ text: "Le reste.", warning }),
      store,
    });
    expect(store.getState()).toMatchObject({
      documentText: "Le reste.",
      importedFileName: "roman.epub",
      readerState: "ready",
    });
    const english = "Incomplete book: the EPUB archive lacks Text/ch9.xhtml. The rest of the book was imported.";
    expect(documentStatusLine(store.getState(), "en")).toBe(english);
    const [[toast, type]] = showToast.mock.calls;
    expect([renderMessage(toast, "en"), type]).toEqual([english, "error"]);
  });

  it("an extraction that ends after the document was cleared does not bring it back", async () => {
    const store = createAppStore();
    const pending = deferred();
    const done = importDocument(file, { showToast: vi.fn(), extract: () => pending.promise, store });
    clearDocument(store);
    pending.resolve("Le texte.");
    await done;
    expect(store.getState()).toMatchObject({
      documentText: "",
      importedFileName: null,
      readerState: "idle",
      documentStatus: null,
    });
  });

  it.each([
    ["playing", 1],
    ["paused", 1],
    ["generating", 1],
    ["idle", 0],
    ["ready", 0],
  ] as const)("an import while the reader is %s stops it %i time(s) before extracting", async (state, stops) => {
    const store = createAppStore();
    store.getState().setReaderState(state);
    const stopReading = vi.fn(() => expect(store.getState().readerState).toBe(state));
    const unregister = registerPageWork({ stopReading });
    try {
      await importDocument(file, { showToast: vi.fn(), extract: async () => ({ text: "", warning: null }), store });
    } finally {
      unregister();
    }
    expect(stopReading).toHaveBeenCalledTimes(stops);
  });

  it("drops the previous document's segments once the new text is in, and only on success", async () => {
    const store = createAppStore();
    const resetReader = vi.fn(() => expect(store.getState().documentText).toBe("Nouveau livre."));
    const unregister = registerPageWork({ resetReader });
    try {
      await importDocument(file, {
        showToast: vi.fn(),
        extract: () => Promise.reject(new Error("x")),
        store,
      });
      expect(resetReader).not.toHaveBeenCalled();
      await importDocument(file, {
        showToast: vi.fn(),
        extract: async () => ({ text: "Nouveau livre.", warning: null }),
        store,
      });
    } finally {
      unregister();
    }
    expect(resetReader).toHaveBeenCalledTimes(1);
    expect(store.getState().readerState).toBe("ready");
    expect(documentStatusLine(store.getState(), "fr")).toBe(
      "Document extrait et nettoyé. Vous pouvez lancer la lecture continue.",
    );
  });
});

describe("content card", () => {
  beforeEach(() => {
    localStorage.clear();
    vi.useFakeTimers();
    fakeBackend({
      "/status": () => jsonResponse(200, { status: "ok" }),
      "/engine/state": () =>
        jsonResponse(200, { status: "idle", current_job_id: null, can_cancel: false, message: "", started_at: null }),
    });
    appStore.setState({
      contentMode: "direct",
      directText: "",
      documentText: "",
      importedFileName: null,
      readerState: "idle",
      documentStatus: null,
      speechEngine: "classic",
      generating: false,
    });
  });
  afterEach(() => vi.useRealTimers());

  async function openMain(locale: "fr" | "en") {
    localStorage.setItem("kiv.locale", locale);
    render(<App />);
    await act(() => vi.advanceTimersByTimeAsync(0));
  }
  const documentArea = () => screen.getByRole("textbox", { name: /Livre \/ document|Book \/ document/ });
  const figures = () =>
    Array.from(document.querySelectorAll(".document-stat"), (stat) => stat.querySelector("dd")?.textContent);

  it("switches mode, edits, shows grouped figures in both languages, cleans, and asks before clearing a long document", async () => {
    const stopReading = vi.fn();
    const unregister = registerPageWork({ stopReading });
    try {
      await openMain("fr");
      fireEvent.click(screen.getByRole("button", { name: "Livre / document" }));
      expect(stopReading).toHaveBeenCalledTimes(1);
      expect(screen.getByText("Ajoutez un fichier ou collez un texte long.")).toBeTruthy();
      expect(document.querySelector(".document-stats-grid")).toBeNull();

      fireEvent.change(documentArea(), { target: { value: `${"mot ".repeat(1233)}mot ,\n\n\n\nfin` } });
      expect(screen.getByText("Texte long prêt à nettoyer et découper.")).toBeTruthy();
      // 1,235 words and 4,944 characters: grouped with the language's separator.
      expect(figures()).toEqual(["1\u202f235", "6", "~9 min", "4\u202f944"]);
      fireEvent.click(screen.getByRole("button", { name: "EN" }));
      expect(figures()).toEqual(["1,235", "6", "~9 min", "4,944"]);

      fireEvent.click(screen.getByRole("button", { name: "Clean" }));
      expect((documentArea() as HTMLTextAreaElement).value).toBe(`${"mot ".repeat(1233)}mot,\n\nfin`);
      expect(screen.getByText("Text cleaned. Long reading is ready.")).toBeTruthy();

      fireEvent.click(screen.getByRole("button", { name: "Clear" }));
      expect(
        screen.getByRole("dialog", { name: "This text is long. Do you really want to clear everything?" }),
      ).toBeTruthy();
      fireEvent.keyDown(window, { key: "Escape" });
      expect(screen.queryByRole("dialog")).toBeNull();
      expect((documentArea() as HTMLTextAreaElement).value).not.toBe("");

      fireEvent.click(screen.getByRole("button", { name: "Clear" }));
      const dialog = screen.getByRole("dialog");
      fireEvent.click(dialog.querySelector(".generate-main")!);
      expect(screen.queryByRole("dialog")).toBeNull();
      expect((documentArea() as HTMLTextAreaElement).value).toBe("");
      expect(screen.getByText("Add a file or paste long text.")).toBeTruthy();
      expect(screen.queryByRole("button", { name: "Clear" })).toBeNull();
    } finally {
      unregister();
    }
  });

  it("imports a text file through the file input; the chip forgets the name and the dialog's choice, the text stays", async () => {
    await openMain("fr");
    fireEvent.click(screen.getByRole("button", { name: "Livre / document" }));
    const input = screen.getByLabelText("Importer un fichier", { selector: "input" }) as HTMLInputElement;
    const notes = new File(
      ["Premi\xe8re ligne\r\nseconde ligne."].map((s) => Uint8Array.from(s, (c) => c.charCodeAt(0))),
      "notes.txt",
    );
    fireEvent.change(input, { target: { files: [notes] } });
    await act(() => vi.advanceTimersByTimeAsync(0));
    await vi.waitFor(() => expect(appStore.getState().readerState).toBe("ready"), { interval: 1 });
    expect((documentArea() as HTMLTextAreaElement).value).toBe("Première ligne seconde ligne.");
    expect(screen.getByText("Document extrait et nettoyé. Vous pouvez lancer la lecture continue.")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "notes.txt – Retirer le fichier importé" }));
    expect(screen.queryByText("notes.txt")).toBeNull();
    expect(input.value).toBe("");
    expect((documentArea() as HTMLTextAreaElement).value).toBe("Première ligne seconde ligne.");
  });

  it.each(["generating", "playing", "paused"] as const)(
    "the document text is read-only while the reading is %s; after a stop an edit drops the old text's segments",
    async (readerState) => {
      const resetReader = vi.fn();
      const unregister = registerPageWork({ resetReader });
      try {
        await openMain("en");
        fireEvent.click(screen.getByRole("button", { name: "Book / document" }));
        fireEvent.change(documentArea(), { target: { value: "The old text." } });
        const segment = {
          id: "chunk-1",
          index: 0,
          text: "The old text.",
          words: 3,
          characters: 13,
          status: "ready" as const,
          audio: new Blob(["x"]),
          audioUrl: "blob:1",
          error: null,
        };
        act(() => appStore.setState({ readerState, segments: [segment] }));
        const area = documentArea() as HTMLTextAreaElement;
        expect(area.readOnly).toBe(true);
        expect((screen.getByRole("button", { name: "Clean" }) as HTMLButtonElement).disabled).toBe(true);
        fireEvent.change(area, { target: { value: "A new text." } });
        expect(appStore.getState()).toMatchObject({ documentText: "The old text.", readerState });
        expect(resetReader).not.toHaveBeenCalled();

        act(() => appStore.setState({ readerState: "ready" }));
        expect((documentArea() as HTMLTextAreaElement).readOnly).toBe(false);
        fireEvent.change(documentArea(), { target: { value: "A new text." } });
        expect(resetReader).toHaveBeenCalledTimes(1);
        expect(appStore.getState().documentText).toBe("A new text.");
      } finally {
        unregister();
        appStore.setState({ segments: [] });
      }
    },
  );

  it("hides the mode selector while the expressive engine is active", async () => {
    await openMain("en");
    expect(screen.getByRole("button", { name: "Direct text" })).toBeTruthy();
    act(() => appStore.setState({ selectedVoice: "kiv_en_f_04", speechEngine: "expressive" } as never));
    expect(screen.queryByRole("button", { name: "Direct text" })).toBeNull();
  });
});
