// The reader of the main screen, made with the page's real parts: the backend
// request with the reading style, an HTML audio element per segment, the
// window's timers and the export steps. It lives as long as the main screen,
// so switching content modes keeps the segments and their audio; the engine
// control's cancel and reset, the content card and the direct generation
// reach it through the page-work registry.
import { useEffect, useRef } from "react";
import type { ShowToast } from "../../lib/hooks/useToast";
import type { Locale } from "../../lib/i18n/texts";
import { registerPageWork } from "../../lib/pageWork";
import { appStore } from "../../store";
import { mergeWavSegments } from "../../lib/wavJoin";
import { prepareExport, saveAudio } from "../../lib/export";
import { generationContext } from "../../lib/generationContext";
import { requestGeneration } from "../../lib/generationRequest";
import { ContinuousReader, type PlayerFactory, type ReaderClock } from "./reader";

export const htmlAudioPlayer: PlayerFactory = (url, rate, events) => {
  const audio = new Audio(url);
  // The default rate too: loading the source resets the rate to it.
  audio.defaultPlaybackRate = rate;
  audio.playbackRate = rate;
  audio.addEventListener("ended", events.onEnded);
  audio.addEventListener("error", events.onError);
  return {
    play: () => audio.play(),
    pause: () => audio.pause(),
    position: () => audio.currentTime,
    duration: () => audio.duration,
  };
};

export const windowClock: ReaderClock = {
  every(ms, tick) {
    const timer = setInterval(tick, ms);
    return () => clearInterval(timer);
  },
};

export function windowPause(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    const stopped = () => {
      clearTimeout(timer);
      reject(new DOMException("The wait was aborted.", "AbortError"));
    };
    const timer = setTimeout(() => {
      signal.removeEventListener("abort", stopped);
      resolve();
    }, ms);
    if (signal.aborted) return stopped();
    signal.addEventListener("abort", stopped, { once: true });
  });
}

export function useContinuousReader(locale: Locale, showToast: ShowToast): ContinuousReader {
  const localeRef = useRef(locale);
  localeRef.current = locale;
  const toastRef = useRef(showToast);
  toastRef.current = showToast;
  const readerRef = useRef<ContinuousReader | null>(null);
  if (!readerRef.current) {
    readerRef.current = new ContinuousReader({
      store: appStore,
      locale: () => localeRef.current,
      showToast: (message, type) => toastRef.current(message, type),
      generate: (text, timeoutMs, signal) =>
        requestGeneration(text, timeoutMs, signal, "reading", generationContext(localeRef.current)),
      makePlayer: htmlAudioPlayer,
      clock: windowClock,
      pause: windowPause,
      urls: { create: (blob) => URL.createObjectURL(blob), revoke: (url) => URL.revokeObjectURL(url) },
      join: mergeWavSegments,
      prepare: prepareExport,
      save: saveAudio,
    });
  }
  const reader = readerRef.current;

  useEffect(() => {
    const unregister = registerPageWork({
      abortReader: () => reader.abortReader(),
      settleReaderAfterCancel: () => reader.settleReaderAfterCancel(),
      stopReading: () => reader.stopReading(),
      resetReader: () => reader.resetReader(),
    });
    return () => {
      unregister();
      reader.dispose();
    };
  }, [reader]);

  return reader;
}
