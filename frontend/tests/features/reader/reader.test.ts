// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from "vitest";
import { TOO_LARGE } from "../../../src/lib/wavJoin";
import type { ExportResult } from "../../../src/lib/export";
import { exportBaseName, exportBatches } from "../../../src/features/reader/batches";
import {
  ContinuousReader,
  RELOAD_DELAYS_MS,
  type PlayerEvents,
  type ReaderDeps,
} from "../../../src/features/reader/reader";
import { BackendError } from "../../../src/lib/bridge";
import { MessageError, msg, renderMessage, type Message } from "../../../src/lib/i18n/message";
import { textsFor, type Locale } from "../../../src/lib/i18n/texts";
import { createAppStore } from "../../../src/store";

const en = textsFor("en");

// A paragraph of about 800 characters whose words all start with `seed`:
// each one becomes a segment of its own, recognisable in the request.
const paragraph = (seed: string) =>
  `${Array.from({ length: 160 }, (_, i) => `${seed}w${i}`)
    .join(" ")
    .slice(0, 799)
    .trimEnd()}.`;
const documentOf = (count: number) => Array.from({ length: count }, (_, i) => paragraph(`s${i}`)).join("\n\n");
const segmentOf = (text: string) => Number(/^s(\d+)w/.exec(text)?.[1]);

const aborted = () => new DOMException("aborted", "AbortError");
const busyText = "Le moteur kiv est déjà occupé. Vous pouvez annuler la génération en cours ou relancer le moteur.";
// Lets the queued requests, their answers and the chains behind them run.
const settle = async () => {
  for (let turn = 0; turn < 5; turn += 1) await new Promise((resolve) => setTimeout(resolve, 0));
};

// The backend: one pending request per call, answered by the test (or at
// once in auto mode). It counts how many run at the same time.
class FakeBackend {
  calls: { segment: number; signal: AbortSignal; answer(): void; fail(error: unknown): void; done: boolean }[] = [];
  running = 0;
  mostRunning = 0;
  auto = true;
  failures = new Map<number, unknown[]>();

  generate = (text: string, _timeoutMs: number, signal: AbortSignal): Promise<Blob> =>
    new Promise((resolve, reject) => {
      const segment = segmentOf(text);
      this.running += 1;
      this.mostRunning = Math.max(this.mostRunning, this.running);
      const call = {
        segment,
        signal,
        done: false,
        answer: () => finish(() => resolve(new Blob([`wav${segment}`], { type: "audio/wav" }))),
        fail: (error: unknown) => finish(() => reject(error)),
      };
      const finish = (end: () => void) => {
        if (call.done) return;
        call.done = true;
        this.running -= 1;
        end();
      };
      signal.addEventListener("abort", () => call.fail(aborted()), { once: true });
      this.calls.push(call);
      if (!this.auto) return;
      const queued = this.failures.get(segment)?.shift();
      setTimeout(() => (queued === undefined ? call.answer() : call.fail(queued)), 0);
    });

  requested = () => this.calls.map((call) => call.segment);
  pending = () => this.calls.filter((call) => !call.done);
}

type LoadFailure = "error first" | "refusal first";

class FakePlayer {
  playing = false;
  refuse = false;
  time = 0;
  length = Number.NaN;
  constructor(
    readonly url: string,
    readonly rate: number,
    readonly events: PlayerEvents,
  ) {}
  // The web view's answer to a source it could not load: play() is refused
  // and the error event fires, in either order.
  loadFails: LoadFailure | null = null;
  play = async () => {
    if (this.refuse) throw new DOMException("not allowed", "NotAllowedError");
    if (this.loadFails) {
      await Promise.resolve();
      if (this.loadFails === "error first") this.events.onError();
      else setTimeout(() => this.events.onError(), 0);
      throw new DOMException("The operation is not supported.", "NotSupportedError");
    }
    this.playing = true;
  };
  pause = () => {
    this.playing = false;
  };
  position = () => this.time;
  duration = () => this.length;
  end() {
    this.playing = false;
    this.events.onEnded();
  }
}

function setup(segmentCount: number) {
  const store = createAppStore();
  store.setState({ documentText: documentOf(segmentCount) });
  const backend = new FakeBackend();
  const players: FakePlayer[] = [];
  const ticks: (() => void)[] = [];
  const revoked: string[] = [];
  // The pauses the reader took before asking again, in ms.
  const waits: number[] = [];
  let urls = 0;
  let locale: Locale = "en";
  let heldPauses = false;
  const deps = {
    store,
    locale: () => locale,
    // Toasts as drawn in English.
    showToast: vi.fn(),
    generate: backend.generate,
    makePlayer: (url: string, rate: number, events: PlayerEvents) => {
      const player = new FakePlayer(url, rate, events);
      player.refuse = refuseNext;
      refuseNext = false;
      player.loadFails = failingLoads > 0 ? loadFailure : null;
      failingLoads -= 1;
      players.push(player);
      return player;
    },
    clock: {
      every: (_ms: number, tick: () => void) => {
        ticks.push(tick);
        return () => ticks.splice(ticks.indexOf(tick), 1);
      },
    },
    urls: { create: () => `blob:${++urls}`, revoke: (url: string) => void revoked.push(url) },
    pause: (ms: number, signal: AbortSignal) =>
      new Promise<void>((resolve, reject) => {
        waits.push(ms);
        signal.addEventListener("abort", () => reject(aborted()), { once: true });
        if (!heldPauses) setTimeout(resolve, 0);
      }),
    join: vi.fn(async (wavs: Blob[]) => new Blob([(await Promise.all(wavs.map((wav) => wav.text()))).join("+")])),
    prepare: vi.fn(async (wav: Blob, baseName: string, format: "wav" | "mp3" | "ogg"): Promise<ExportResult> => ({
      outputBlob: wav,
      fileName: `${baseName}.${format}`,
      requestedFormat: format,
      actualFormat: format,
      usedWavFallback: false,
    })),
    save: vi.fn(async () => ({ nativePath: "/tmp/x" })),
  } satisfies ReaderDeps;
  let refuseNext = false;
  let failingLoads = 0;
  let loadFailure: LoadFailure = "refusal first";
  const reader = new ContinuousReader({
    ...deps,
    showToast: (message, type) => deps.showToast(renderMessage(message, "en"), type),
  });
  // The state with its status line as drawn in English.
  const state = () => {
    const current = store.getState();
    const status = current.documentStatus;
    return { ...current, documentStatus: status === null ? null : renderMessage(status as Message, "en") };
  };
  return {
    store,
    backend,
    players,
    ticks,
    revoked,
    deps,
    reader,
    state,
    waits,
    setLocale: (next: Locale) => (locale = next),
    // The pauses before new attempts last until a stop.
    holdPauses: () => (heldPauses = true),
    statuses: () => state().segments.map((segment) => segment.status),
    current: () => players[players.length - 1],
    refuseNextPlay: () => (refuseNext = true),
    failLoads: (count: number, order: LoadFailure = "refusal first") => {
      failingLoads = count;
      loadFailure = order;
    },
  };
}

describe("exportBatches and exportBaseName", () => {
  it.each([
    [0, []],
    [1, [[0, 0, 1]]],
    [
      7,
      [
        [0, 2, 3],
        [3, 5, 3],
        [6, 6, 1],
      ],
    ],
  ])("%i segments give batches %j", (count, expected) => {
    const batches = exportBatches(Array.from({ length: count }, () => ({ audio: null })));
    expect(batches.map((batch) => [batch.start, batch.end, batch.total])).toEqual(expected);
  });

  it("counts the ready segments of each batch", () => {
    const audio = new Blob(["x"]);
    const batches = exportBatches([{ audio }, { audio: null }, { audio }, { audio }]);
    expect(batches.map((batch) => batch.ready)).toEqual([2, 1]);
  });

  it.each([
    [3, 5, false, "kiv_ai_lecture_document_blocs_004-006"],
    [0, 2, false, "kiv_ai_lecture_document_blocs_001-003"],
    [999, 999, false, "kiv_ai_lecture_document_blocs_1000-1000"],
    [0, 999, true, "kiv_ai_lecture_document"],
  ])("segments %i-%i (whole %s) are saved as %s", (start, end, whole, name) => {
    expect(exportBaseName(start, end, whole)).toBe(name);
  });

  it("the last of 1,000 segments' batches covers segment 1000 alone", () => {
    const last = exportBatches(Array.from({ length: 1_000 }, () => ({ audio: null }))).at(-1)!;
    expect(exportBaseName(last.start, last.end, false)).toBe("kiv_ai_lecture_document_blocs_1000-1000");
  });
});

describe("continuous reading", () => {
  let t: ReturnType<typeof setup>;

  it("plays after two segments at 1.1x, keeps two ahead, one request at a time", async () => {
    t = setup(5);
    await t.reader.startContinuousReading();
    expect(t.backend.requested().slice(0, 2)).toEqual([0, 1]);
    expect(t.current().url).toBe(t.state().segments[0].audioUrl);
    expect(t.current().rate).toBe(1.1);
    expect(t.current().playing).toBe(true);
    await settle();
    await settle();
    // Segment 0 plays; 1 and 2 are ready, 3 waits for segment 1's turn.
    expect(t.backend.requested()).toEqual([0, 1, 2]);
    expect(t.statuses()).toEqual(["playing", "ready", "ready", "pending", "pending"]);
    expect(t.state().readerState).toBe("playing");

    for (let index = 0; index < 5; index += 1) {
      t.current().end();
      await settle();
      await settle();
    }
    expect(t.backend.requested()).toEqual([0, 1, 2, 3, 4]);
    expect(t.backend.mostRunning).toBe(1);
    expect(t.statuses()).toEqual(["done", "done", "done", "done", "done"]);
    expect(t.state().readerState).toBe("completed");
    expect(t.state().documentStatus).toBe(en.messages.readingFinished);
  });

  it("when generation is slower than playback, read-ahead and an export wait for the running request", async () => {
    t = setup(6);
    t.backend.auto = false;
    const start = t.reader.startContinuousReading();
    for (let answered = 0; answered < 2; answered += 1) {
      await settle();
      t.backend.pending()[0].answer();
    }
    await start;
    await settle();
    expect(t.backend.pending().map((call) => call.segment)).toEqual([2]);
    // Segment 1 starts while 2 is still being made; its read-ahead wants 3,
    // the export wants 3 and 4: none of them is sent yet.
    t.current().end();
    const exported = t.reader.exportSegments(3, 4, false);
    await settle();
    expect(t.backend.pending().map((call) => call.segment)).toEqual([2]);
    while (t.backend.pending().length > 0) {
      t.backend.pending()[0].answer();
      await settle();
    }
    await exported;
    expect(t.backend.requested()).toEqual([0, 1, 2, 3, 4]);
    expect(t.backend.mostRunning).toBe(1);
    expect(t.deps.save).toHaveBeenCalledWith(expect.any(Blob), "kiv_ai_lecture_document_blocs_004-005.wav");
  });

  it("the first segment's player loads while the second is made, and is the one that plays", async () => {
    t = setup(3);
    t.backend.auto = false;
    const start = t.reader.startContinuousReading();
    await settle();
    t.backend.pending()[0].answer();
    await settle();
    expect(t.players.map((player) => [player.url, player.playing])).toEqual([[t.state().segments[0].audioUrl, false]]);
    t.players[0].events.onError();
    t.backend.pending()[0].answer();
    await start;
    // The preloaded player failed to load: a new one plays, its failure was no reading error.
    expect(t.players).toHaveLength(2);
    expect(t.current().playing).toBe(true);
    expect(t.state().readerState).toBe("playing");
  });

  it("a preloaded player that loads is played without a second one", async () => {
    t = setup(2);
    await t.reader.startContinuousReading();
    expect(t.players).toHaveLength(1);
    expect(t.players[0].playing).toBe(true);
  });

  it("a single-segment document plays and completes", async () => {
    t = setup(1);
    await t.reader.startContinuousReading();
    expect(t.state().documentStatus).toBe(en.messages.readingSegment(1, 1));
    t.current().end();
    await settle();
    expect(t.state().readerState).toBe("completed");
  });

  it("with the loop on, the second pass replays the audio and asks again only for failed segments", async () => {
    t = setup(3);
    t.store.getState().setLoop(true);
    t.backend.failures.set(2, [new Error(busyText)]);
    await t.reader.startContinuousReading();
    await settle();
    expect(t.statuses()[2]).toBe("error");
    t.current().end();
    await settle();
    await settle();
    // Segment 2 was asked again when playback needed it.
    t.current().end();
    await settle();
    await settle();
    expect(t.backend.requested()).toEqual([0, 1, 2, 2]);
    const firstPass = t.state().segments.map((segment) => segment.audioUrl);
    t.current().end();
    await settle();
    expect(t.current().url).toBe(firstPass[0]);
    expect(t.statuses()).toEqual(["playing", "ready", "ready"]);
    t.current().end();
    await settle();
    t.current().end();
    await settle();
    expect(t.backend.requested()).toEqual([0, 1, 2, 2]);
  });

  it("a read-ahead refused as busy is asked again after a pause while the previous segment plays on", async () => {
    t = setup(4);
    t.backend.failures.set(2, [new BackendError(busyText, "engine_busy", 409)]);
    await t.reader.startContinuousReading();
    for (let turn = 0; turn < 4; turn += 1) await settle();
    expect(t.waits).toEqual([1_000]);
    expect(t.backend.requested()).toEqual([0, 1, 2, 2]);
    expect(t.statuses()).toEqual(["playing", "ready", "ready", "pending"]);
    expect(t.state().readerState).toBe("playing");
    expect(t.current().playing).toBe(true);
  });

  it.each([
    ["unreachable", () => new TypeError("Failed to fetch")],
    ["restarting", () => new BackendError("Le moteur kiv redémarre.", "engine_busy", 409)],
  ])(
    "an engine that is %s while reading: asked again after 1, 2, 4 s, the reading goes on where it was",
    async (_name, failure) => {
      t = setup(6);
      t.backend.failures.set(2, [failure(), failure(), failure()]);
      const seen = new Set<string>();
      const states = new Set<string>();
      t.store.subscribe(() => {
        const { documentStatus, readerState } = t.state();
        if (documentStatus) seen.add(documentStatus);
        states.add(readerState);
      });
      await t.reader.startContinuousReading();
      for (let turn = 0; turn < 10; turn += 1) await settle();
      expect(t.waits).toEqual([1_000, 2_000, 4_000]);
      expect(seen).toContain(en.messages.engineRetry(4));
      // Segment 0 played on meanwhile; nothing failed, nothing earlier was asked again.
      expect(states).not.toContain("error");
      expect(t.backend.requested()).toEqual([0, 1, 2, 2, 2, 2]);
      expect([...seen].some((text) => /fetch|redémarre/i.test(text))).toBe(false);
      t.current().end();
      for (let turn = 0; turn < 3; turn += 1) await settle();
      expect(t.state()).toMatchObject({ readerState: "playing", currentIndex: 1 });
      expect(t.statuses().slice(0, 4)).toEqual(["done", "playing", "ready", "ready"]);
      expect(t.backend.requested()).toEqual([0, 1, 2, 2, 2, 2, 3]);
    },
  );

  it("the pauses between new attempts double up to 60 s", async () => {
    t = setup(2);
    t.backend.failures.set(
      0,
      Array.from({ length: 9 }, () => new TypeError("Failed to fetch")),
    );
    await t.reader.startContinuousReading();
    for (let turn = 0; turn < 12; turn += 1) await settle();
    expect(t.waits).toEqual([1, 2, 4, 8, 16, 32, 60, 60, 60].map((s) => s * 1_000));
    expect(t.state().readerState).toBe("playing");
  });

  it("a stop during the pause before a new attempt sends nothing more", async () => {
    t = setup(3);
    t.backend.failures.set(0, [new TypeError("Failed to fetch")]);
    t.holdPauses();
    const start = t.reader.startContinuousReading();
    await settle();
    expect(t.waits).toEqual([1_000]);
    t.reader.stopReading();
    await start;
    await settle();
    expect(t.backend.requested()).toEqual([0]);
    expect(t.state().readerState).toBe("ready");
  });

  it.each([
    [
      "the engine's own failure",
      new BackendError("Erreur moteur: CUDA out of memory", "engine_error", 500),
      en.messages.generationFailed,
    ],
    ["an unknown code", new BackendError("Voix inconnue : X9.", "voice_unknown", 400), "Voix inconnue : X9."],
  ])(
    "a read-ahead failure (%s) while audio plays leaves the reading playing; it counts when its segment is needed",
    async (_name, failure, shown) => {
      t = setup(4);
      t.backend.failures.set(2, [failure, failure, failure]);
      await t.reader.startContinuousReading();
      await settle();
      // Segment 2 failed ahead: it is marked, the reading plays on, Pause stays.
      expect(t.statuses()).toEqual(["playing", "ready", "error", "pending"]);
      expect(t.state().readerState).toBe("playing");
      expect(t.state().documentStatus).not.toBe(shown);
      t.current().end();
      await settle();
      // Segment 1 plays; its read-ahead asks for segment 2 again (it fails again), then 3 is not reached.
      expect(t.state().readerState).toBe("playing");
      t.current().end();
      for (let turn = 0; turn < 4; turn += 1) await settle();
      // Needed now: asked again, and its failure is the reading's, in the interface's words.
      expect(t.backend.requested()).toEqual([0, 1, 2, 2, 2]);
      expect(t.state()).toMatchObject({ readerState: "error", documentStatus: shown });
    },
  );

  it("pausing while a request runs lets that segment become ready", async () => {
    t = setup(5);
    await t.reader.startContinuousReading();
    t.backend.auto = false;
    t.current().end();
    await settle();
    // Segment 1 plays, segment 2 (made during segment 0) is ready, 3 is being made.
    expect(t.backend.pending().map((call) => call.segment)).toEqual([3]);
    t.reader.pauseReading();
    expect(t.current().playing).toBe(false);
    expect(t.state()).toMatchObject({ readerState: "paused", documentStatus: en.messages.readingPaused });
    t.backend.pending()[0].answer();
    await settle();
    expect(t.statuses()).toEqual(["done", "paused", "ready", "ready", "pending"]);
    expect(t.state().readerState).toBe("paused");
    await t.reader.resumeReading();
    expect(t.current().playing).toBe(true);
    expect(t.state()).toMatchObject({ readerState: "playing", documentStatus: en.messages.readingSegment(2, 5) });
  });

  it("a pause while the next segment is still being made holds it until Resume", async () => {
    t = setup(3);
    t.backend.auto = false;
    const start = t.reader.startContinuousReading();
    for (let answered = 0; answered < 2; answered += 1) {
      await settle();
      t.backend.pending()[0].answer();
    }
    await start;
    await settle();
    t.current().end();
    await settle();
    t.current().end();
    await settle();
    // Segment 2 is not ready yet when the user pauses; a Resume meanwhile
    // does not replay segment 1, a second pause holds segment 2.
    t.reader.pauseReading();
    const ended = t.current();
    await t.reader.resumeReading();
    expect(ended.playing).toBe(false);
    expect(t.state().readerState).toBe("playing");
    t.reader.pauseReading();
    t.backend.pending()[0].answer();
    await settle();
    expect(t.current().url).toBe(t.state().segments[2].audioUrl);
    expect(t.current().playing).toBe(false);
    expect(t.statuses()).toEqual(["done", "done", "paused"]);
    expect(t.state()).toMatchObject({ readerState: "paused", currentIndex: 2 });
    await t.reader.resumeReading();
    expect(t.current().playing).toBe(true);
    expect(t.state()).toMatchObject({ readerState: "playing", documentStatus: en.messages.readingSegment(3, 3) });
  });

  it("Resume after a pause taken while the segment was being made starts its progress and the read-ahead", async () => {
    t = setup(6);
    t.backend.auto = false;
    const start = t.reader.startContinuousReading();
    for (let answered = 0; answered < 2; answered += 1) {
      await settle();
      t.backend.pending()[0].answer();
    }
    await start;
    await settle();
    t.backend.pending()[0].answer(); // segment 2, read ahead from segment 0
    await settle();
    t.current().end(); // segment 1 plays; its read-ahead asks for 3
    await settle();
    t.current().end(); // segment 2 plays; its read-ahead waits for 3, then asks for 4
    await settle();
    t.current().end(); // segment 3 is still being made
    await settle();
    t.reader.pauseReading();
    t.backend.pending()[0].answer(); // 3 is made during the pause: held
    await settle();
    t.backend.pending()[0]?.answer(); // the read-ahead's 4
    await settle();
    expect(t.state()).toMatchObject({ readerState: "paused", currentIndex: 3 });
    const before = t.backend.requested().length;
    await t.reader.resumeReading();
    await settle();
    expect(t.current().playing).toBe(true);
    expect(t.state()).toMatchObject({ readerState: "playing", currentIndex: 3 });
    expect(t.statuses()[3]).toBe("playing");
    // The read-ahead goes on at once: segment 5 is asked for.
    expect(t.backend.requested().slice(before)).toEqual([5]);
    // The block progress follows the resumed player.
    t.current().length = 10;
    t.current().time = 5;
    for (const tick of [...t.ticks]) tick();
    expect(t.state().blockProgress).toBe(50);
  });

  it("after a stop, reading continues at the block it was on, with the segments already made", async () => {
    t = setup(5);
    await t.reader.startContinuousReading();
    await settle();
    t.current().end();
    await settle();
    expect(t.state().currentIndex).toBe(1);
    t.reader.stopReading();
    const made = t.backend.requested();
    await t.reader.continueReading();
    await settle();
    expect(t.state()).toMatchObject({ readerState: "playing", currentIndex: 1 });
    expect(t.current().url).toBe(t.state().segments[1].audioUrl);
    // Nothing already made is asked again, nothing before the current block.
    expect(
      t.backend
        .requested()
        .slice(made.length)
        .every((segment) => segment > 1),
    ).toBe(true);
    expect(t.statuses().slice(0, 2)).toEqual(["done", "playing"]);
  });

  it("the status line follows a language switch", async () => {
    t = setup(3);
    await t.reader.startContinuousReading();
    t.reader.pauseReading();
    t.setLocale("fr");
    const status = t.store.getState().documentStatus as Message;
    expect(renderMessage(status, "fr")).toBe(textsFor("fr").messages.readingPaused);
    expect(renderMessage(status, "en")).toBe(en.messages.readingPaused);
  });

  it("stop aborts the running request, keeps the audio and leaves the reader ready", async () => {
    t = setup(4);
    await t.reader.startContinuousReading();
    t.backend.auto = false;
    await settle();
    t.current().end();
    await settle();
    const running = t.backend.pending()[0];
    expect(running.segment).toBe(3);
    t.reader.stopReading();
    await settle();
    expect(running.signal.aborted).toBe(true);
    expect(t.current().playing).toBe(false);
    expect(t.statuses()).toEqual(["done", "ready", "ready", "pending"]);
    expect(t.state()).toMatchObject({
      readerState: "ready",
      blockProgress: 0,
      documentStatus: en.messages.readingStopped,
    });
    expect(t.revoked).toEqual([]);
    expect(t.deps.showToast).not.toHaveBeenCalled();
  });

  it("a stop while the next segment is still being made is no playback failure", async () => {
    t = setup(3);
    t.backend.auto = false;
    const start = t.reader.startContinuousReading();
    await settle();
    t.backend.pending()[0].answer();
    await settle();
    t.backend.pending()[0].answer();
    await start;
    // Segment 2 is still being made when segment 0 and 1 have played.
    t.current().end();
    await settle();
    t.current().end();
    await settle();
    t.reader.stopReading();
    await settle();
    expect(t.state()).toMatchObject({ readerState: "ready", documentStatus: en.messages.readingStopped });
    expect(t.statuses()).toEqual(["done", "done", "pending"]);
  });

  it("stopping with nothing prepared leaves the content card's state alone", () => {
    t = setup(2);
    t.store.setState({ readerState: "ready", documentStatus: en.app.documentReadyToClean });
    t.reader.stopReading();
    expect(t.state()).toMatchObject({ readerState: "ready", documentStatus: en.app.documentReadyToClean });
  });

  it("the engine's cancel puts the segment being made back to pending", async () => {
    t = setup(4);
    await t.reader.startContinuousReading();
    t.backend.auto = false;
    await settle();
    t.current().end();
    await settle();
    t.reader.abortReader();
    t.reader.settleReaderAfterCancel();
    await settle();
    expect(t.statuses()).toEqual(["done", "playing", "ready", "pending"]);
    expect(t.state()).toMatchObject({
      readerState: "ready",
      documentStatus: en.messages.generationCancelledSegments,
    });
    expect(t.current().playing).toBe(false);
  });

  it.each([
    ["a failure with a text", new Error("Erreur serveur (500)."), "Erreur serveur (500)."],
    [
      "a time-out",
      Object.assign(new Error(en.messages.generationTimedOut), { name: "TimeoutError" }),
      en.messages.generationTimedOut,
    ],
    ["a failure without text", new Error(""), en.messages.continuousReadStartError],
  ])("a start that ends in %s shows it", async (_name, error, shown) => {
    t = setup(3);
    t.backend.failures.set(1, [error]);
    await t.reader.startContinuousReading();
    expect(t.state()).toMatchObject({ readerState: "error", documentStatus: shown });
    expect(t.deps.showToast).toHaveBeenCalledWith(shown, "error");
    expect(t.players.some((player) => player.playing)).toBe(false);
  });

  it.each([
    ["a blank document", "  \n ", en.messages.addDocument],
    ["a document with nothing readable", "12\n\n13\n\n14", en.messages.documentEmpty],
  ])("%s is refused", async (_name, text, message) => {
    t = setup(1);
    t.store.setState({ documentText: text });
    await t.reader.startContinuousReading();
    expect(t.deps.showToast).toHaveBeenCalledWith(message, "error");
    expect(t.backend.calls).toHaveLength(0);
  });

  it("restarting drops the old segments, revokes their audio and cleans the text", async () => {
    t = setup(2);
    await t.reader.startContinuousReading();
    const first = t.state().segments.map((segment) => segment.audioUrl);
    await t.reader.startContinuousReading();
    expect(t.revoked).toEqual(first);
    expect(t.backend.requested()).toEqual([0, 1, 0, 1]);
    expect(t.state().documentText).toBe(documentOf(2));
  });

  it("when the main screen goes away, requests are aborted and every segment's audio is revoked", async () => {
    t = setup(4);
    t.backend.auto = false;
    const start = t.reader.startContinuousReading();
    for (let answered = 0; answered < 2; answered += 1) {
      await settle();
      t.backend.pending()[0].answer();
    }
    await start;
    await settle();
    const urls = t.state().segments.flatMap((segment) => (segment.audioUrl ? [segment.audioUrl] : []));
    const running = t.backend.pending();
    t.reader.dispose();
    expect(running.map((call) => [call.segment, call.signal.aborted])).toEqual([[2, true]]);
    expect(t.revoked).toEqual(urls);
    expect(t.current().playing).toBe(false);
    expect(t.state().segments).toEqual([]);
  });

  it("a player that refuses to start waits for Resume", async () => {
    t = setup(1);
    t.refuseNextPlay();
    await t.reader.startContinuousReading();
    expect(t.state()).toMatchObject({ readerState: "paused", documentStatus: en.messages.segmentReadyResume });
    t.current().refuse = false;
    await t.reader.resumeReading();
    expect(t.state().readerState).toBe("playing");
  });

  it("a player error once the segment was heard stops the chain with the playback message", async () => {
    t = setup(3);
    await t.reader.startContinuousReading();
    t.current().time = 1.5;
    t.current().events.onError();
    expect(t.players).toHaveLength(1);
    expect(t.state().segments[0]).toMatchObject({ status: "error", error: en.messages.audioReadImpossible });
    expect(t.state()).toMatchObject({ readerState: "error", documentStatus: en.messages.cannotReadSegment });
  });

  it.each<LoadFailure>(["refusal first", "error first"])(
    "a segment whose audio fails to load (%s) is played by a fresh player after a pause",
    async (order) => {
      t = setup(3);
      await t.reader.startContinuousReading();
      await settle();
      t.failLoads(2, order);
      t.current().end();
      await settle();
      const url = t.state().segments[1].audioUrl;
      for (const made of [2, 3]) {
        // The failed player is no pause for Resume and no error: a fresh one comes.
        expect(t.players).toHaveLength(made);
        expect(t.state()).toMatchObject({ readerState: "playing", documentStatus: en.messages.readingSegment(2, 3) });
        expect(t.ticks).toHaveLength(1);
        t.ticks[0]();
        await settle();
      }
      expect(t.players.slice(1).map((player) => player.url)).toEqual([url, url, url]);
      expect(t.current().playing).toBe(true);
      expect(t.statuses()).toEqual(["done", "playing", "ready"]);
      // The next segment has its own attempts again.
      t.failLoads(RELOAD_DELAYS_MS.length);
      t.current().end();
      for (let attempt = 0; attempt < RELOAD_DELAYS_MS.length; attempt += 1) {
        await settle();
        t.ticks[0]();
      }
      await settle();
      expect(t.state()).toMatchObject({ readerState: "playing" });
      expect(t.current().playing).toBe(true);
    },
  );

  it("a segment that never loads ends the chain after the last attempt; after a stop no attempt is made", async () => {
    t = setup(2);
    t.failLoads(Infinity);
    await t.reader.startContinuousReading();
    for (let attempt = 0; attempt < RELOAD_DELAYS_MS.length; attempt += 1) {
      await settle();
      t.ticks[0]();
    }
    await settle();
    expect(t.players).toHaveLength(1 + RELOAD_DELAYS_MS.length);
    expect(t.state()).toMatchObject({ readerState: "error", documentStatus: en.messages.cannotReadSegment });
    expect(t.ticks).toHaveLength(0);

    t = setup(2);
    t.failLoads(1);
    await t.reader.startContinuousReading();
    await settle();
    t.reader.stopReading();
    expect(t.ticks).toHaveLength(0);
    expect(t.players).toHaveLength(1);
    expect(t.state().readerState).toBe("ready");
    // A failure reported after the stop changes nothing either.
    t = setup(2);
    await t.reader.startContinuousReading();
    t.reader.stopReading();
    t.current().events.onError();
    expect([t.players.length, t.ticks.length, t.state().readerState]).toEqual([1, 0, "ready"]);
  });

  it("block progress follows the playing segment every tick", async () => {
    t = setup(2);
    await t.reader.startContinuousReading();
    t.ticks.forEach((tick) => tick());
    expect(t.state().blockProgress).toBe(0);
    Object.assign(t.current(), { length: 8, time: 2 });
    t.ticks.forEach((tick) => tick());
    expect(t.state().blockProgress).toBe(25);
    t.current().end();
    await settle();
    expect(t.ticks).toHaveLength(1);
    expect(t.state().blockProgress).toBe(0);
  });
});

describe("exports", () => {
  let t: ReturnType<typeof setup>;
  beforeEach(() => {
    t = setup(10);
  });

  it("a batch with a missing segment is made first, during play the reader stays playing", async () => {
    await t.reader.startContinuousReading();
    await settle();
    await settle();
    const states: string[] = [];
    const unsubscribe = t.store.subscribe((state) => states.push(state.readerState));
    t.store.setState({ selectedBatch: 1, exportFormat: "mp3" });
    await t.reader.exportSelectedBatch();
    unsubscribe();
    expect(new Set(states)).toEqual(new Set(["playing"]));
    expect(t.backend.mostRunning).toBe(1);
    expect(await t.deps.join.mock.results[0].value.then((blob: Blob) => blob.text())).toBe("wav3+wav4+wav5");
    expect(t.deps.save).toHaveBeenCalledWith(expect.any(Blob), "kiv_ai_lecture_document_blocs_004-006.mp3");
    expect(t.state().documentStatus).toBe(en.messages.exportGroupDone(4, 6));
    expect(t.deps.showToast).toHaveBeenCalledWith(en.messages.documentGroupSaved(4, 6), "success");
  });

  it("the whole document after a stop ends ready, with the WAV fallback's toast", async () => {
    await t.reader.startContinuousReading();
    t.reader.stopReading();
    t.store.setState({ exportFormat: "ogg" });
    t.deps.prepare.mockImplementationOnce(async (wav: Blob, baseName: string) => ({
      outputBlob: wav,
      fileName: `${baseName}.wav`,
      requestedFormat: "ogg",
      actualFormat: "wav",
      usedWavFallback: true,
    }));
    await t.reader.exportDocument();
    expect(t.deps.join.mock.calls[0][0]).toHaveLength(10);
    expect(t.deps.save).toHaveBeenCalledWith(expect.any(Blob), "kiv_ai_lecture_document.wav");
    expect(t.state()).toMatchObject({ readerState: "ready", documentStatus: en.messages.exportDone });
    expect(t.deps.showToast).toHaveBeenLastCalledWith(en.messages.audioSavedAsWavFallback("OGG"), "success");
  });

  const failedSave = new MessageError(
    msg("messages.saveFailedCopyDownloaded", "Impossible d'écrire le fichier audio : Permission denied", "/d/x.wav"),
  );
  it.each([
    [
      "the save dialog cancelled",
      () => t.deps.save.mockRejectedValueOnce("save_cancelled"),
      "ready",
      en.messages.exportCancelled,
      false,
      true,
    ],
    [
      "a join past 4 GiB",
      () => t.deps.join.mockRejectedValueOnce(new Error(TOO_LARGE)),
      "error",
      TOO_LARGE,
      true,
      false,
    ],
    ["a segment that fails", () => t.backend.failures.set(9, [new Error(busyText)]), "error", busyText, true, false],
    [
      "a native save that failed: its reason and the copy's place, no success toast",
      () => t.deps.save.mockRejectedValueOnce(failedSave),
      "error",
      en.messages.saveFailedCopyDownloaded("Impossible d'écrire le fichier audio : Permission denied", "/d/x.wav"),
      true,
      true,
    ],
  ])("%s", async (_name, arrange, readerState, status, toasted, saved) => {
    await t.reader.startContinuousReading();
    t.reader.stopReading();
    arrange();
    await t.reader.exportDocument();
    expect(t.state()).toMatchObject({ readerState, documentStatus: status });
    if (toasted) expect(t.deps.showToast).toHaveBeenCalledWith(status, "error");
    else expect(t.deps.showToast).not.toHaveBeenCalled();
    expect(t.deps.save).toHaveBeenCalledTimes(saved ? 1 : 0);
  });

  it("without segments asks to prepare the reading first", async () => {
    await t.reader.exportSelectedBatch();
    expect(t.deps.showToast).toHaveBeenCalledWith(en.messages.prepareDocumentFirst, "error");
  });
});
