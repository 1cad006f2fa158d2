// The continuous reader: cleans the document, cuts it into segments, has the
// backend speak them with the reading style one at a time, plays them one
// after another while the next two are made ahead, loops, pauses, resumes,
// stops, and exports a batch or the whole document as one file.
//
// The backend serves one generation at a time and refuses a second with 409,
// so every request of the reader (playback, read-ahead, export) goes through
// one queue; a segment already requested is never requested twice, a second
// caller waits for the first. A request that fails because the engine does
// not answer (or is restarting) is sent again after 1, 2, 4 ... up to 60 s,
// holding the queue, so the reading goes on where it was once the engine is
// back. A read-ahead failure counts only when its segment is needed.
//
// The reader writes what it does into the store, its status line as messages
// of the text table; the generator, the audio player, the clock and the
// export steps are given to it, so that it runs the same against fakes.
import type { StoreApi } from "zustand";
import type { ShowToast } from "../../lib/hooks/useToast";
import { BackendError, generationErrorMessage, isConnectionFailure } from "../../lib/bridge";
import { MessageError, msg, rawText, renderMessage, type Message } from "../../lib/i18n/message";
import type { Locale } from "../../lib/i18n/texts";
import type { AppState } from "../../store";
import { splitIntoChunks } from "../../lib/chunk";
import { cleanText } from "../../lib/clean";
import { SAVE_CANCELLED, type ExportFormat, type ExportResult, type SaveResult } from "../../lib/export";
import { clampBatch, exportBaseName, exportBatches } from "./batches";
import type { Segment, SegmentStatus } from "./readerSlice";

export const AHEAD_COUNT = 2;
export const PLAYBACK_RATE = 1.1;
export const SEGMENT_TIMEOUT_MS = 900_000;
export const PROGRESS_TICK_MS = 250;
// The pauses before a segment's player is made again when it failed before a
// sound was heard. The web view's media loader can fail to read a segment's
// audio while the machine is busy (it reports the source as unsupported),
// and the same audio loads on a later attempt.
export const RELOAD_DELAYS_MS = [250, 1000, 2000];
// The pause before the n-th new attempt (from 0) of a request the engine
// could not take: 1, 2, 4 ... seconds, at most 60.
export const RETRY_FIRST_MS = 1_000;
export const RETRY_MAX_MS = 60_000;

export function retryDelayMs(attempt: number): number {
  return Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** Math.min(attempt, 16));
}

// The engine did not answer (stopped, restarting) or is busy with another
// job: the same request is worth sending again later.
export function isEngineUnavailable(error: unknown): boolean {
  if (error instanceof BackendError) return error.code === "engine_busy" || error.status === 503;
  return isConnectionFailure(error);
}

export interface ReaderPlayer {
  // Rejects when the platform refuses to start playback.
  play(): Promise<void>;
  pause(): void;
  // Seconds played, and the length (NaN or Infinity while unknown).
  position(): number;
  duration(): number;
}

export interface PlayerEvents {
  onEnded(): void;
  onError(): void;
}

export type PlayerFactory = (url: string, rate: number, events: PlayerEvents) => ReaderPlayer;

export interface ReaderClock {
  // Calls `tick` every `ms` until the returned function is called.
  every(ms: number, tick: () => void): () => void;
}

export interface ObjectUrls {
  create(blob: Blob): string;
  revoke(url: string): void;
}

export interface ReaderDeps {
  store: StoreApi<AppState>;
  locale(): Locale;
  showToast: ShowToast;
  // One reading request: the segment's WAV, or a rejection.
  generate(text: string, timeoutMs: number, signal: AbortSignal): Promise<Blob>;
  makePlayer: PlayerFactory;
  clock: ReaderClock;
  // Resolves after `ms`, or rejects with an abort when the signal fires.
  pause(ms: number, signal: AbortSignal): Promise<void>;
  urls: ObjectUrls;
  join(wavs: Blob[]): Promise<Blob>;
  prepare(wav: Blob, baseName: string, format: ExportFormat, locale: Locale): Promise<ExportResult>;
  save(blob: Blob, fileName: string): Promise<SaveResult>;
}

function abortError(): DOMException {
  return new DOMException("The reading request was aborted.", "AbortError");
}

export function isAbort(error: unknown): boolean {
  if (error instanceof Error || error instanceof DOMException) {
    return error.name === "AbortError" || /abort/i.test(error.message);
  }
  return typeof error === "string" && /abort/i.test(error);
}

// What the user reads about a failed reading step: a generation failure in
// the interface's own words (never a browser's error text), an error that
// carries a message of the table, or the failure's own text; else `fallback`.
function failureMessage(error: unknown, fallback: Message): Message {
  if (error instanceof MessageError) return error.userMessage;
  if (error instanceof BackendError || isConnectionFailure(error)) return generationErrorMessage(error);
  if (error instanceof Error && error.name === "TimeoutError") return generationErrorMessage(error);
  if (error instanceof Error && error.message) return rawText(error.message);
  if (typeof error === "string" && error) return rawText(error);
  return fallback;
}

// What a running or paused segment becomes when the reading stops.
const settled = (segment: Segment): SegmentStatus => (segment.audioUrl ? "ready" : "pending");

export class ContinuousReader {
  private controller: AbortController | null = null;
  // Segments whose request is queued or running, with a promise that settles
  // (never rejects) when it ends.
  private readonly inFlight = new Map<number, Promise<void>>();
  private queue: Promise<unknown> = Promise.resolve();
  private player: ReaderPlayer | null = null;
  // The current player when it was made during a pause and not started yet:
  // Resume starts it like a fresh segment (progress, read-ahead).
  private unstarted: ReaderPlayer | null = null;
  // The segment the current player plays.
  private playerIndex = 0;
  // The first segment's player, made (and its audio loaded) while the second
  // segment is generated, so that reading starts without a loading delay.
  private preloaded: { url: string; player: ReaderPlayer } | null = null;
  private stopTimer: (() => void) | null = null;
  // Players that failed (each failure is handled once), and how many fresh
  // players the current segment has had after one.
  private readonly failed = new WeakSet<ReaderPlayer>();
  private reloads = 0;
  // Counts the segment lists: work begun on a dropped list writes nothing.
  private epoch = 0;

  constructor(private readonly deps: ReaderDeps) {}

  private get state(): AppState {
    return this.deps.store.getState();
  }

  private text(message: Message): string {
    return renderMessage(message, this.deps.locale());
  }

  private set(patch: Partial<AppState>): void {
    this.deps.store.setState(patch);
  }

  private status(documentStatus: Message): void {
    this.set({ documentStatus });
  }

  private patchSegment(index: number, epoch: number, patch: Partial<Segment>): void {
    if (epoch !== this.epoch) return;
    const segments = this.state.segments;
    if (!segments[index]) return;
    const next = segments.slice();
    next[index] = { ...segments[index], ...patch };
    this.set({ segments: next });
  }

  private signal(): AbortSignal {
    if (!this.controller) this.controller = new AbortController();
    return this.controller.signal;
  }

  private clearTimer(): void {
    this.stopTimer?.();
    this.stopTimer = null;
  }

  // Runs one request after the ones queued before it.
  private queued<T>(task: () => Promise<T>): Promise<T> {
    const run = this.queue.then(task);
    this.queue = run.catch(() => undefined);
    return run;
  }

  // Reading from the first block: the document is cleaned and cut again and
  // every segment made anew.
  async startContinuousReading(): Promise<void> {
    const text = this.state.documentText;
    if (text.trim() === "") {
      this.deps.showToast(msg("messages.addDocument"), "error");
      return;
    }
    this.state.clearResult();
    this.resetReader();
    const cleaned = cleanText(text);
    const chunks = splitIntoChunks(cleaned);
    if (chunks.length === 0) {
      this.deps.showToast(msg("messages.documentEmpty"), "error");
      return;
    }
    const epoch = this.epoch;
    const segments: Segment[] = chunks.map((chunk) => ({
      ...chunk,
      status: "pending",
      audio: null,
      audioUrl: null,
      error: null,
    }));
    this.set({
      documentText: cleaned,
      segments,
      readerState: "generating",
      documentStatus: msg("messages.loadingBook", segments.length),
    });
    this.controller = new AbortController();
    try {
      const first = Math.min(AHEAD_COUNT, segments.length);
      let firstUrl = "";
      for (let k = 1; k <= first; k += 1) {
        this.status(msg("messages.loadingBookProgress", k, first));
        const request = this.generateSegment(k - 1);
        if (k === 2 && epoch === this.epoch) this.preloaded = { url: firstUrl, player: this.createPlayer(firstUrl) };
        const url = await request;
        if (k === 1) firstUrl = url;
      }
      await this.playSegment(0);
    } catch (error) {
      this.startFailed(error, epoch);
    }
  }

  // After a stop (or a failure), the reading goes on from the block it was
  // on, with the segments already made; without segments it starts afresh.
  async continueReading(): Promise<void> {
    const segments = this.state.segments;
    if (segments.length === 0) return this.startContinuousReading();
    const epoch = this.epoch;
    const index = Math.min(this.state.currentIndex, segments.length - 1);
    this.controller = new AbortController();
    if (!segments[index].audioUrl) this.set({ readerState: "generating" });
    try {
      await this.playSegment(index);
    } catch (error) {
      this.startFailed(error, epoch);
    }
  }

  private startFailed(error: unknown, epoch: number): void {
    if (isAbort(error) || epoch !== this.epoch) return;
    const shown = failureMessage(error, msg("messages.continuousReadStartError"));
    this.set({ readerState: "error", documentStatus: shown });
    this.deps.showToast(shown, "error");
  }

  // The audio URL of segment `index`, generated when it has none.
  async generateSegment(index: number): Promise<string> {
    for (;;) {
      const segment = this.state.segments[index];
      if (!segment) throw new MessageError(msg("messages.missingSegment"), this.deps.locale());
      if (segment.audioUrl) return segment.audioUrl;
      const running = this.inFlight.get(index);
      if (!running) break;
      await running;
    }
    const epoch = this.epoch;
    const signal = this.signal();
    let release = () => {};
    const done = new Promise<void>((resolve) => (release = resolve));
    this.inFlight.set(index, done);
    try {
      return await this.queued(() => this.request(index, epoch, signal));
    } finally {
      if (this.inFlight.get(index) === done) this.inFlight.delete(index);
      release();
    }
  }

  // One segment's request, sent again while the engine cannot take it. A
  // failure marks the segment; the reading itself fails only where the
  // segment is needed (playback, start, export).
  private async request(index: number, epoch: number, signal: AbortSignal): Promise<string> {
    // Stopped or dropped while waiting in the queue: nothing is sent.
    if (signal.aborted || epoch !== this.epoch) throw abortError();
    const segment = this.state.segments[index];
    const count = this.state.segments.length;
    this.patchSegment(index, epoch, { status: "generating", error: null });
    const readerState = this.state.readerState;
    if (readerState !== "playing" && readerState !== "paused") this.set({ readerState: "generating" });
    this.status(msg("messages.generatingSegment", index + 1, count));
    for (let attempt = 0; ; attempt += 1) {
      try {
        const audio = await this.deps.generate(segment.text, SEGMENT_TIMEOUT_MS, signal);
        if (epoch !== this.epoch) throw abortError();
        const audioUrl = this.deps.urls.create(audio);
        this.patchSegment(index, epoch, { status: "ready", audio, audioUrl });
        this.status(msg("messages.blockReady", index + 1));
        return audioUrl;
      } catch (error) {
        if (epoch !== this.epoch) throw error;
        if (isAbort(error) || signal.aborted) {
          this.patchSegment(index, epoch, { status: "pending" });
          throw isAbort(error) ? error : abortError();
        }
        if (isEngineUnavailable(error)) {
          // The engine is down or restarting: wait, then ask again.
          const delay = retryDelayMs(attempt);
          this.status(msg("messages.engineRetry", delay / 1000));
          try {
            await this.deps.pause(delay, signal);
          } catch (stopped) {
            this.patchSegment(index, epoch, { status: "pending" });
            throw stopped;
          }
          if (epoch !== this.epoch || signal.aborted) throw abortError();
          this.status(msg("messages.generatingSegment", index + 1, this.state.segments.length));
          continue;
        }
        const shown = failureMessage(error, msg("messages.segmentGenerationError"));
        this.patchSegment(index, epoch, { status: "error", error: this.text(shown) });
        throw error;
      }
    }
  }

  // Generates the next `count` segments from `from` that have no audio, in
  // order, up to the first failure. Runs in the background while a segment
  // plays: a failure only marks its segment, which is asked again when it is
  // needed.
  async generateAhead(from: number, count = AHEAD_COUNT): Promise<void> {
    const last = Math.min(this.state.segments.length, from + count);
    for (let index = from; index < last; index += 1) {
      const segment = this.state.segments[index];
      if (!segment || segment.audioUrl || segment.status === "generating") continue;
      try {
        await this.generateSegment(index);
      } catch {
        return;
      }
    }
  }

  async playSegment(index: number): Promise<void> {
    if (!this.state.segments[index]) return;
    const epoch = this.epoch;
    const url = await this.generateSegment(index);
    if (epoch !== this.epoch) return;
    // Paused while this segment was still being made: it waits for Resume.
    const held = this.state.readerState === "paused";
    this.player?.pause();
    this.clearTimer();
    this.set({ currentIndex: index });
    this.patchSegment(index, epoch, { status: held ? "paused" : "playing" });
    const preloaded = this.preloaded;
    this.preloaded = null;
    if (preloaded && preloaded.url !== url) preloaded.player.pause();
    const player = preloaded?.url === url ? preloaded.player : this.createPlayer(url);
    this.player = player;
    this.playerIndex = index;
    this.unstarted = held ? player : null;
    if (held) return;
    await this.startPlayer(index, player);
  }

  // Starts the current player: the sound, the reader's state, the block
  // progress and the read-ahead of the next segments.
  private async startPlayer(index: number, player: ReaderPlayer): Promise<void> {
    this.unstarted = null;
    // Started first: the sound begins while the page updates around it.
    const started = player.play();
    this.patchSegment(index, this.epoch, { status: "playing" });
    this.set({
      readerState: "playing",
      documentStatus: msg("messages.readingSegment", index + 1, this.state.segments.length),
    });
    this.clearTimer();
    this.stopTimer = this.deps.clock.every(PROGRESS_TICK_MS, () => {
      const duration = player.duration();
      if (this.player !== player || !Number.isFinite(duration) || duration <= 0) return;
      this.set({ blockProgress: Math.min(100, (player.position() / duration) * 100) });
    });
    void this.generateAhead(index + 1, AHEAD_COUNT);
    try {
      await started;
    } catch (error) {
      // A source the web view could not load: play() is refused before or
      // after the player's error event, and both are the same failure.
      if (error instanceof Error && error.name === "NotSupportedError") return this.playerFailed(player);
      if (this.player !== player || this.state.readerState !== "playing") return;
      this.set({ readerState: "paused", documentStatus: msg("messages.segmentReadyResume") });
    }
  }

  private createPlayer(url: string): ReaderPlayer {
    const player = this.deps.makePlayer(url, PLAYBACK_RATE, {
      onEnded: () => this.segmentEnded(player),
      onError: () => this.playerFailed(player),
    });
    return player;
  }

  private segmentEnded(player: ReaderPlayer): void {
    if (this.player !== player) return;
    const index = this.playerIndex;
    const epoch = this.epoch;
    this.clearTimer();
    this.reloads = 0;
    this.patchSegment(index, epoch, { status: "done" });
    this.set({ blockProgress: 0 });
    this.playNext(index).catch((error) => this.chainFailed(error, epoch));
  }

  // The reading could not go on to a segment: it could not be made (its
  // generation's text) or played. A stop while the segment was still being
  // made is not a failure.
  private chainFailed(error: unknown, epoch: number): void {
    if (isAbort(error) || epoch !== this.epoch) return;
    const shown = failureMessage(error, msg("messages.segmentGenerationError"));
    this.set({ readerState: "error", documentStatus: shown });
  }

  private playerFailed(player: ReaderPlayer): void {
    if (this.failed.has(player)) return;
    this.failed.add(player);
    // A preloaded player that cannot load is dropped: playback makes a new one.
    if (this.preloaded?.player === player) this.preloaded = null;
    // A stopped reading does not start again, nor turn into an error.
    if (this.player !== player || this.state.readerState === "ready") return;
    const index = this.playerIndex;
    const epoch = this.epoch;
    this.clearTimer();
    const delay = RELOAD_DELAYS_MS[this.reloads];
    if (player.position() === 0 && delay !== undefined) {
      // Nothing was heard yet: the segment starts again with a fresh player.
      // A stop clears the wait and a new reading outdates it; after a pause
      // the fresh player waits for Resume.
      this.reloads += 1;
      this.stopTimer = this.deps.clock.every(delay, () => {
        this.clearTimer();
        if (this.player !== player || epoch !== this.epoch) return;
        this.playSegment(index).catch((error) => this.chainFailed(error, epoch));
      });
      return;
    }
    this.patchSegment(index, epoch, { status: "error", error: this.text(msg("messages.audioReadImpossible")) });
    this.set({ readerState: "error", documentStatus: msg("messages.cannotReadSegment") });
  }

  async playNext(index: number): Promise<void> {
    const segments = this.state.segments;
    if (index + 1 < segments.length) return this.playSegment(index + 1);
    if (this.state.loop && segments.length > 0) {
      // The second pass plays the audio already made; failed segments are asked again.
      this.set({ segments: segments.map((segment) => ({ ...segment, status: settled(segment) })) });
      return this.playSegment(0);
    }
    this.set({ readerState: "completed", documentStatus: msg("messages.readingFinished") });
  }

  pauseReading(): void {
    if (!this.player) return;
    this.player.pause();
    // A segment that already ended (the next one is still being made) stays done.
    const index = this.state.currentIndex;
    if (this.state.segments[index]?.status === "playing") this.patchSegment(index, this.epoch, { status: "paused" });
    this.set({ readerState: "paused", documentStatus: msg("messages.readingPaused") });
  }

  async resumeReading(): Promise<void> {
    const player = this.player;
    if (!player) return;
    const index = this.state.currentIndex;
    // Made during the pause and never started: it starts now, with its
    // progress and the read-ahead.
    if (this.unstarted === player) return this.startPlayer(index, player);
    // Paused after a segment ended while the next was being made: the reading
    // goes on with the next one when it is ready, the ended one is not replayed.
    if (this.state.segments[index]?.status === "done") {
      const documentStatus = msg("messages.readingSegment", index + 1, this.state.segments.length);
      this.set({ readerState: "playing", documentStatus });
      return;
    }
    try {
      await player.play();
    } catch {
      this.deps.showToast(msg("messages.resumeError"), "error");
      return;
    }
    this.patchSegment(index, this.epoch, { status: "playing" });
    this.set({
      readerState: "playing",
      documentStatus: msg("messages.readingSegment", index + 1, this.state.segments.length),
    });
  }

  stopReading(): void {
    this.controller?.abort();
    this.player?.pause();
    this.unstarted = null;
    this.clearTimer();
    this.inFlight.clear();
    const segments = this.state.segments;
    // Nothing was prepared: there is nothing to stop, and the content card's
    // state and status line stay as they are.
    if (segments.length === 0) return;
    const busy: SegmentStatus[] = ["playing", "paused", "generating"];
    this.set({
      segments: segments.map((segment) =>
        busy.includes(segment.status) ? { ...segment, status: settled(segment) } : segment,
      ),
      readerState: "ready",
      blockProgress: 0,
      documentStatus: msg("messages.readingStopped"),
    });
  }

  // Drops every segment and its audio.
  resetReader(): void {
    this.release();
    const blank = this.state.documentText.trim() === "";
    this.set({
      segments: [],
      currentIndex: 0,
      blockProgress: 0,
      readerState: blank ? "idle" : "ready",
      documentStatus: blank ? null : msg("messages.longReadingReady"),
    });
  }

  // The main screen is going away: requests aborted, audio released.
  dispose(): void {
    this.release();
    this.set({ segments: [], currentIndex: 0, blockProgress: 0 });
  }

  private release(): void {
    this.controller?.abort();
    this.controller = null;
    this.player?.pause();
    this.player = null;
    this.unstarted = null;
    this.preloaded?.player.pause();
    this.preloaded = null;
    this.clearTimer();
    this.reloads = 0;
    this.inFlight.clear();
    this.epoch += 1;
    for (const segment of this.state.segments) {
      if (segment.audioUrl) this.deps.urls.revoke(segment.audioUrl);
    }
  }

  // The engine control's cancel: requests aborted, audio paused.
  abortReader(): void {
    this.controller?.abort();
    this.player?.pause();
    this.clearTimer();
  }

  // After a cancel: segments that were being made go back to waiting.
  settleReaderAfterCancel(): void {
    const segments = this.state.segments;
    this.set({
      segments: segments.map((segment) =>
        segment.status === "generating" ? { ...segment, status: settled(segment) } : segment,
      ),
      readerState: segments.length > 0 ? "ready" : "idle",
      documentStatus: msg(
        segments.length > 0 ? "messages.generationCancelledSegments" : "messages.generationCancelled",
      ),
    });
  }

  // The selected batch, or the first when the selection is out of range.
  exportSelectedBatch(): Promise<void> {
    const batches = exportBatches(this.state.segments);
    const batch = batches[clampBatch(this.state.selectedBatch, batches.length)];
    return batch ? this.exportSegments(batch.start, batch.end, false) : this.exportSegments(0, 0, false);
  }

  exportDocument(): Promise<void> {
    return this.exportSegments(0, this.state.segments.length - 1, true);
  }

  async exportSegments(start: number, end: number, whole: boolean): Promise<void> {
    if (this.state.segments.length === 0) {
      this.deps.showToast(msg("messages.prepareDocumentFirst"), "error");
      return;
    }
    const epoch = this.epoch;
    const before = this.state.readerState;
    const reading = before === "playing" || before === "paused";
    if (!this.controller || this.controller.signal.aborted) this.controller = new AbortController();
    if (!reading) this.set({ readerState: "generating" });
    this.status(whole ? msg("messages.exportGenerating") : msg("messages.exportGroupGenerating", start + 1, end + 1));
    // Playing and paused stay as the playing chain leaves them.
    const settle = () => {
      if (!reading) this.set({ readerState: "ready" });
    };
    try {
      for (let index = start; index <= end; index += 1) {
        if (!this.state.segments[index]?.audio) await this.generateSegment(index);
      }
      const range = this.state.segments.slice(start, end + 1);
      const wavs = range.flatMap((segment) => (segment.audio ? [segment.audio] : []));
      if (wavs.length !== end - start + 1) throw new MessageError(msg("messages.exportNotReady"), this.deps.locale());
      const joined = await this.deps.join(wavs);
      const locale = this.deps.locale();
      const prepared = await this.deps.prepare(
        joined,
        exportBaseName(start, end, whole),
        this.state.exportFormat,
        locale,
      );
      await this.deps.save(prepared.outputBlob, prepared.fileName);
      if (epoch !== this.epoch) return;
      settle();
      this.status(whole ? msg("messages.exportDone") : msg("messages.exportGroupDone", start + 1, end + 1));
      let toast = whole ? msg("messages.documentSaved") : msg("messages.documentGroupSaved", start + 1, end + 1);
      if (prepared.usedWavFallback)
        toast = msg("messages.audioSavedAsWavFallback", prepared.requestedFormat.toUpperCase());
      this.deps.showToast(toast, "success");
    } catch (error) {
      if (epoch !== this.epoch) return;
      if (error === SAVE_CANCELLED) {
        settle();
        this.status(msg("messages.exportCancelled"));
        return;
      }
      if (isAbort(error)) {
        this.status(msg("messages.exportCancelled"));
        return;
      }
      const shown = failureMessage(error, msg("messages.documentExportImpossible"));
      this.set({ readerState: "error", documentStatus: shown });
      this.deps.showToast(shown, "error");
    }
  }
}
