// Times the page's text pipeline and its WAV join against plain baselines
// measured in the same run, and prints the ratios.
//   text: cleanText + splitIntoChunks of a 1 MB and a 10 MB book; the 10 MB
//         time against the 1 MB one (linear: at most 12x) and the 1 MB time
//         against one plain regular-expression pass (at most 10x).
//   join: mergeWavSegments of 400 segments of 9 s, 24 kHz mono, against
//         reading the same bytes into one Blob (time at most 3x); the join's
//         peak memory against the output's size (at most 2.5x).
//   export: a whole-document export of two hours of speech (the reading
//         engine's voice, peak-normalised as the backend does): the growth of
//         the process's peak memory from the segments made (as the reading
//         makes them before any export) to the joined file ready to save,
//         against the output's size (at most 1.2x).
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { splitIntoChunks } from "../frontend/src/lib/chunk";
import { cleanText } from "../frontend/src/lib/clean";
import { mergeWavSegments } from "../frontend/src/lib/wavJoin";

const MB = 1024 * 1024;
const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const verdict = (ratio: number, limit: number, of = "") =>
  `${ratio.toFixed(2)}x${of} (aim: ${limit}x or less, ${ratio <= limit ? "met" : "NOT met"})`;

// The processor time (all of the process's threads, the collector's
// included) of one run, in milliseconds. On a shared machine the wall time
// also counts the waits for a processor, which have nothing to do with the
// code measured.
function timeOnce(run: () => void): number {
  (globalThis as { gc?: () => void }).gc?.();
  const started = process.cpuUsage();
  run();
  const used = process.cpuUsage(started);
  return (used.user + used.system) / 1000;
}

// A book as a paged text gives it: pages of 40 lines apart by form feeds,
// lines wrapped near 70 characters, some words hyphenated at the line end, a
// running header that carries the page number and a page number at the foot
// of every page, paragraphs apart.
function book(size: number, seed = 7): string {
  // mulberry32: a period long enough that no two wrapped lines repeat by chance.
  let state = seed;
  const random = () => {
    state = (state + 0x6d2b79f5) | 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const words = ["le", "la", "voyageur", "regardait", "longtemps", "l'horizon", "où", "disparaissait", "peut-être",
    "navire", "était", "déjà", "loin", "et", "mer", "calme", "sous", "ciel", "gris", "Fogg", "Passepartout",
    "répondit", "qu'il", "fallait", "attendre", "jour", "suivant", "3.14", "M.", "Aouda", "train", "Bombay"];
  const lines: string[] = [];
  let length = 0;
  let line = "";
  let page = 1;
  let sentence = 0;
  while (length < size) {
    if (lines.length % 42 === 0) lines.push(`${lines.length === 0 ? "" : "\f"}LE TOUR DU MONDE — ${page}`);
    let word = words[Math.floor(random() * words.length)];
    sentence += 1;
    if (sentence > 8 + random() * 12) {
      word += random() < 0.8 ? "." : "!";
      sentence = 0;
    }
    if (line.length + word.length > 70) {
      if (word.length > 6 && random() < 0.3) {
        lines.push(`${line} ${word.slice(0, 3)}-`);
        line = word.slice(3);
      } else {
        lines.push(line);
        line = word;
      }
      if (lines.length % 42 === 41) lines.push(String(page++));
      if (sentence === 0 && random() < 0.3) lines.push("");
    } else {
      line = line === "" ? word : `${line} ${word}`;
    }
    length += word.length + 1;
  }
  lines.push(line);
  return lines.join("\n");
}

function textBench(): void {
  const small = book(MB);
  const large = book(10 * MB);
  // splitIntoChunks cleans its input first: this is the whole path a book takes.
  const pipeline = (text: string) => () => void splitIntoChunks(text);
  const regex = () => void small.replace(/[ \t]+/g, " ");
  // Interleaved rounds, so that a change in the machine's load weighs on the
  // three measures alike; each figure is the median round.
  const times = { small: [] as number[], large: [] as number[], regex: [] as number[] };
  timeOnce(pipeline(small));
  timeOnce(regex);
  for (let round = 0; round < 11; round += 1) {
    times.small.push(timeOnce(pipeline(small)));
    times.regex.push(timeOnce(regex));
    if (round % 2 === 0) times.large.push(timeOnce(pipeline(large)));
  }
  const [oneMb, tenMb, pass] = [median(times.small), median(times.large), median(times.regex)];
  const chunks = splitIntoChunks(small).length;
  console.log(`cleanText + splitIntoChunks (processor time): 1 MB ${oneMb.toFixed(1)} ms (${chunks} chunks), 10 MB ${tenMb.toFixed(1)} ms, ` +
    `one regex pass over 1 MB ${pass.toFixed(2)} ms`);
  console.log(`  10 MB / 1 MB: ${verdict(tenMb / oneMb, 12)}`);
  console.log(`  1 MB / one regex pass: ${verdict(oneMb / pass, 10)}`);
  console.log(`  of which cleanText alone: ${median([0, 1, 2, 3, 4].map(() => timeOnce(() => void cleanText(small)))).toFixed(1)} ms (no aim: part of the figure above)`);
}

const SEGMENTS = 400;
const RATE = 24_000;
const SECONDS = 9;

// One segment's bytes; every segment is a copy (each Blob holds its own).
function segmentBytes(): Uint8Array {
  const samples = RATE * SECONDS;
  const bytes = new Uint8Array(44 + samples * 2 + 256);
  const view = new DataView(bytes.buffer);
  const text = (at: number, value: string) => [...value].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  view.setUint32(4, bytes.length - 8, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, RATE, true);
  view.setUint32(28, RATE * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, samples * 2, true);
  for (let i = 0; i < samples; i += 1) view.setInt16(44 + i * 2, Math.round(8000 * Math.sin(i / 9)), true);
  // The backend's own provenance chunk behind the data.
  text(44 + samples * 2, "LIST");
  view.setUint32(48 + samples * 2, 248, true);
  return bytes;
}

function maxRssBytes(): number {
  return process.resourceUsage().maxRSS * 1024;
}

// One measured run in this process: prints its time and its peak memory above
// the memory held once the segments exist.
async function joinRun(kind: string): Promise<void> {
  const bytes = segmentBytes();
  const segments = Array.from({ length: SEGMENTS }, () => new Blob([bytes]));
  (globalThis as { gc?: () => void }).gc?.();
  // The peak is measured from here: the segments exist, as in the page.
  const before = Math.max(process.memoryUsage().rss, maxRssBytes());
  const started = performance.now();
  let size: number;
  if (kind === "merge") {
    size = (await mergeWavSegments(segments)).size;
  } else {
    size = new Blob(await Promise.all(segments.map((s) => s.arrayBuffer())), { type: "audio/wav" }).size;
  }
  const elapsed = performance.now() - started;
  console.log(JSON.stringify({ elapsed, peak: maxRssBytes() - before, size }));
}

function joinBench(): void {
  const runs = (kind: string) =>
    Array.from({ length: 3 }, () =>
      JSON.parse(execFileSync(process.execPath, ["--expose-gc", process.argv[1], "join-run", kind], { encoding: "utf8" })),
    ) as { elapsed: number; peak: number; size: number }[];
  const merge = runs("merge");
  const plain = runs("plain");
  const mergeTime = median(merge.map((r) => r.elapsed));
  const plainTime = median(plain.map((r) => r.elapsed));
  const output = merge[0].size;
  const peak = median(merge.map((r) => r.peak));
  console.log(`WAV join of ${SEGMENTS} segments of ${SECONDS} s at ${RATE} Hz (output ${(output / MB).toFixed(1)} MB): ` +
    `join ${mergeTime.toFixed(0)} ms, one Blob of the same bytes ${plainTime.toFixed(0)} ms; join peak ${(peak / MB).toFixed(0)} MB`);
  console.log(`  join / plain concatenation: ${verdict(mergeTime / plainTime, 3)}`);
  console.log(`  join peak memory / output: ${verdict(peak / output, 2.5)}`);
}

// One segment of real speech as the backend hands it out: espeak-ng's voice,
// brought to a peak of 0.94 (the backend's limit), 16-bit mono, with the
// backend's provenance chunk behind the data.
function speechSegment(): Uint8Array {
  const dir = mkdtempSync(join(tmpdir(), "kiv-bench-speech-"));
  try {
    const file = join(dir, "speech.wav");
    const text =
      "The reader turns each block of the document into speech, one segment after the other, and the export " +
      "joins every segment into one file that the user keeps. Long vowels, plosives and pauses all occur here.";
    execFileSync("espeak-ng", ["-v", "en-us+f3", "-w", file, text]);
    const wav = readFileSync(file);
    const view = new DataView(wav.buffer, wav.byteOffset, wav.byteLength);
    let at = 12;
    while (wav.toString("latin1", at, at + 4) !== "data") at += 8 + view.getUint32(at + 4, true);
    const samples = new Int16Array(wav.buffer.slice(wav.byteOffset + at + 8, wav.byteOffset + at + 8 + view.getUint32(at + 4, true)));
    const peak = samples.reduce((max, v) => Math.max(max, Math.abs(v)), 1);
    const scaled = samples.map((v) => Math.round((v / peak) * 0.94 * 32_767));
    const rate = view.getUint32(24, true);
    const bytes = new Uint8Array(44 + scaled.length * 2 + 256);
    const out = new DataView(bytes.buffer);
    const text4 = (pos: number, value: string) => [...value].forEach((c, i) => out.setUint8(pos + i, c.charCodeAt(0)));
    text4(0, "RIFF");
    out.setUint32(4, bytes.length - 8, true);
    text4(8, "WAVEfmt ");
    out.setUint32(16, 16, true);
    out.setUint16(20, 1, true);
    out.setUint16(22, 1, true);
    out.setUint32(24, rate, true);
    out.setUint32(28, rate * 2, true);
    out.setUint16(32, 2, true);
    out.setUint16(34, 16, true);
    text4(36, "data");
    out.setUint32(40, scaled.length * 2, true);
    bytes.set(new Uint8Array(scaled.buffer), 44);
    text4(44 + scaled.length * 2, "LIST");
    out.setUint32(48 + scaled.length * 2, 248, true);
    return bytes;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const EXPORT_SECONDS = 2 * 3600;

async function exportRun(): Promise<void> {
  const speech = speechSegment();
  const rate = new DataView(speech.buffer).getUint32(24, true);
  const count = Math.ceil(EXPORT_SECONDS / ((speech.length - 300) / 2 / rate));
  // Each segment is a Blob of its own, as the page receives them; they exist
  // before the export (the reading made them), so the peak is measured from
  // here, as in the join's run.
  const segments = Array.from({ length: count }, () => new Blob([speech]));
  (globalThis as { gc?: () => void }).gc?.();
  const held = process.memoryUsage().rss;
  const before = Math.max(held, maxRssBytes());
  const joined = await mergeWavSegments(segments);
  (globalThis as { gc?: () => void }).gc?.();
  console.log(JSON.stringify({ growth: maxRssBytes() - before, settled: process.memoryUsage().rss - held, size: joined.size, count }));
}

function exportBench(): void {
  const runs = Array.from({ length: 3 }, () =>
    JSON.parse(execFileSync(process.execPath, ["--expose-gc", process.argv[1], "export-run"], { encoding: "utf8" })),
  ) as { growth: number; settled: number; size: number; count: number }[];
  const growth = median(runs.map((r) => r.growth));
  const settled = median(runs.map((r) => r.settled));
  const size = runs[0].size;
  // The peak counts the join's new bytes and the read buffers the collector
  // has not yet freed; once collected, what stays.
  console.log(`whole export 2 h (${runs[0].count} segments of speech, output ${(size / MB).toFixed(0)} MB): ` +
    `${(settled / MB).toFixed(0)} MB once collected (${(settled / size).toFixed(2)}x); ` +
    `memory growth ${(growth / MB).toFixed(0)} MB at its peak, ${verdict(growth / size, 1.2, " the output")}`);
}

const mode = process.argv[2];
if (mode === "text") textBench();
else if (mode === "join") joinBench();
else if (mode === "join-run") await joinRun(process.argv[3]);
else if (mode === "export") exportBench();
else if (mode === "export-run") await exportRun();
else throw new Error(`unknown mode ${mode}`);
