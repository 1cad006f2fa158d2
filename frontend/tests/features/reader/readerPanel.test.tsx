import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ContinuousReader } from "../../../src/features/reader/reader";
import { ReaderPanel } from "../../../src/features/reader/ReaderPanel";
import type { Segment, SegmentStatus } from "../../../src/features/reader/readerSlice";
import type { EngineControl } from "../../../src/lib/hooks/useEngineControl";
import type { ReaderState } from "../../../src/lib/engine";
import { textsFor } from "../../../src/lib/i18n/texts";
import { appStore } from "../../../src/store";

const fr = textsFor("fr");

function segments(statuses: SegmentStatus[]): Segment[] {
  return statuses.map((status, index) => ({
    id: `chunk-${index + 1}`,
    index,
    text: "Un deux trois.",
    words: 3,
    characters: 14,
    status,
    audio: status === "pending" || status === "error" ? null : new Blob(["x"]),
    audioUrl: status === "pending" || status === "error" ? null : `blob:${index}`,
    error: null,
  }));
}

const reader = {
  startContinuousReading: vi.fn(),
  continueReading: vi.fn(),
  pauseReading: vi.fn(),
  resumeReading: vi.fn(),
  stopReading: vi.fn(),
  exportSelectedBatch: vi.fn(),
  exportDocument: vi.fn(),
} as unknown as ContinuousReader;
const engine = { cancelling: false, cancelGeneration: vi.fn() } as unknown as EngineControl;

function show(readerState: ReaderState, statuses: SegmentStatus[], documentText = "Un texte.") {
  appStore.setState({
    readerState,
    segments: segments(statuses),
    documentText,
    importedFileName: null,
    currentIndex: 0,
  });
  render(<ReaderPanel reader={reader} engine={engine} />);
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

beforeEach(() => {
  appStore.setState({ locale: "fr", selectedBatch: 0, blockProgress: 0, loop: false, generating: false });
});

describe("ReaderPanel controls", () => {
  it.each([
    ["nothing typed", "idle", [], "", fr.app.prepareReading, true, fr.app.stop, true],
    ["a text typed", "ready", [], "Un texte.", fr.app.prepareReading, false, fr.app.stop, true],
    [
      "first blocks being made",
      "generating",
      ["generating", "pending"],
      "Un texte.",
      fr.app.continueReading(1),
      true,
      fr.app.cancel,
      false,
    ],
    ["playing", "playing", ["playing", "ready"], "Un texte.", fr.app.pause, false, fr.app.stop, false],
    ["paused", "paused", ["paused", "ready"], "Un texte.", fr.app.resume, false, fr.app.stop, false],
    ["finished", "completed", ["done", "done"], "Un texte.", fr.app.restartReading, false, fr.app.stop, false],
  ] as const)("%s", (_name, state, statuses, text, main, mainDisabled, second, secondDisabled) => {
    show(state, [...statuses], text);
    expect(button(main).disabled).toBe(mainDisabled);
    expect(button(second).disabled).toBe(secondDisabled);
  });

  it("after a stop the reading continues at its block; the first block only on the explicit restart", () => {
    appStore.setState({
      readerState: "ready",
      segments: segments(["done", "done", "ready", "pending"]),
      documentText: "Un texte.",
      currentIndex: 2,
    });
    render(<ReaderPanel reader={reader} engine={engine} />);
    fireEvent.click(button("Reprendre au bloc 3"));
    expect(reader.continueReading).toHaveBeenCalledTimes(1);
    expect(reader.startContinuousReading).not.toHaveBeenCalled();
    fireEvent.click(button(fr.app.restartReading));
    expect(reader.startContinuousReading).toHaveBeenCalledTimes(1);
  });

  it("the stop button stops the reading", () => {
    show("playing", ["playing"]);
    fireEvent.click(button(fr.app.stop));
    expect(reader.stopReading).toHaveBeenCalled();
  });
});

describe("ReaderPanel progress, batches and queue", () => {
  it("shows ready counts, the batches and five dots with the rest counted", () => {
    show("playing", ["done", "playing", "ready", "ready", "pending", "error", "pending"]);
    expect(screen.getByTestId("reader-pregen").textContent).toBe("Génération en avance : 4/7 blocs prêts");
    expect(screen.getByTestId("reader-generation").textContent).toBe("57%");
    expect(screen.getByTestId("reader-current").textContent).toBe("Bloc 1/7 · 3 mots");
    const options = [...(screen.getByTestId("reader-export-batch") as HTMLSelectElement).options].map((o) => o.text);
    expect(options).toEqual(["Blocs 1-3 (3/3 prêts)", "Blocs 4-6 (1/3 prêts)", "Blocs 7-7 (0/1 prêts)"]);
    const dots = screen.getByTestId("reader-queue").querySelectorAll(".queue-dot");
    expect([...dots].map((dot) => dot.getAttribute("title"))).toEqual([
      "Bloc 1 : done",
      "Bloc 2 : playing",
      "Bloc 3 : ready",
      "Bloc 4 : ready",
      "Bloc 5 : pending",
    ]);
    expect(screen.getByTestId("reader-queue").textContent).toBe("+2");
  });

  it("before any segment: estimated blocks, no batch, exports disabled", () => {
    show("ready", [], `${"a".repeat(800)}.\n\n${"b".repeat(800)}.`);
    expect(screen.getByTestId("reader-pregen").textContent).toBe("Génération en avance : 0/2 blocs prêts");
    const select = screen.getByTestId("reader-export-batch") as HTMLSelectElement;
    expect([...select.options].map((o) => o.text)).toEqual([fr.app.noBatchReady]);
    expect(select.disabled).toBe(true);
    expect(button(fr.app.exportBatch).disabled).toBe(true);
    expect(button(fr.app.exportFull).disabled).toBe(true);
  });
});
