// Joins the 16-bit PCM WAV segments that the backend returns into one WAV
// file, each segment faded in and out over 15 ms so the joints do not click,
// and marks the result as AI-generated with one RIFF LIST/INFO chunk.
//
// Memory: the output is not a copy of the document. It is a Blob composed of
// the header, slices of the segments' own Blobs wherever the output bytes
// equal the input's, and new bytes only where they differ: the faded edges,
// and the samples that scaling by 32,767 / 32,768 changes (those beyond half
// of full scale). The segments are read one at a time to find those places.

export const INVALID_SEGMENT = "Un des segments audio n'est pas un WAV valide.";
export const ONLY_16_BIT = "Seuls les segments WAV PCM 16 bits peuvent être assemblés.";
export const NO_SEGMENT = "Aucun segment audio à exporter.";
export const MIXED_FORMATS = "Les segments audio n'ont pas tous le même format.";
export const TOO_LARGE = "L'audio assemblé dépasserait la taille maximale d'un fichier WAV (4 Go).";

export interface ParsedSegment {
  sampleRate: number;
  channels: number;
  bitsPerSample: number;
  samples: Int16Array;
}

interface SegmentLayout {
  sampleRate: number;
  channels: number;
  bitsPerSample: number;
  dataOffset: number;
  dataSize: number;
}

const HEADER_SIZE = 44;
const FADE_MS = 15;
const MIN_FADE = 8;
const MAX_RIFF_SIZE = 0xffffffff;
// Most WAV headers fit in the first few kilobytes; chunks beyond are read one
// by one.
const HEAD_WINDOW = 4096;

function fourCC(bytes: Uint8Array, at: number): string {
  return String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
}

async function readBytes(blob: Blob, offset: number, length: number): Promise<Uint8Array> {
  return new Uint8Array(await blob.slice(offset, offset + length).arrayBuffer());
}

// Walks the chunks of a WAV blob up to its "data" chunk without reading the
// samples. A chunk that runs past the end of the file, a "fmt " body too short
// to hold its fields, or sample bytes that are odd in number make the segment
// invalid: reading on would produce garbled samples.
async function readLayout(blob: Blob): Promise<SegmentLayout> {
  const size = blob.size;
  const head = await readBytes(blob, 0, Math.min(size, HEAD_WINDOW));
  const bytesAt = async (offset: number, length: number) =>
    offset + length <= head.length ? head.subarray(offset, offset + length) : readBytes(blob, offset, length);

  if (size < 12 || fourCC(head, 0) !== "RIFF" || fourCC(head, 8) !== "WAVE") throw new Error(INVALID_SEGMENT);
  const layout: SegmentLayout = { sampleRate: 24_000, channels: 1, bitsPerSample: 16, dataOffset: 0, dataSize: -1 };
  let offset = 12;
  while (size - offset >= 8) {
    const header = await bytesAt(offset, 8);
    const id = fourCC(header, 0);
    const chunkSize = new DataView(header.buffer, header.byteOffset, 8).getUint32(4, true);
    const body = offset + 8;
    if (body + chunkSize > size) throw new Error(INVALID_SEGMENT);
    if (id === "fmt ") {
      if (chunkSize < 16) throw new Error(INVALID_SEGMENT);
      const fmt = await bytesAt(body, 16);
      const view = new DataView(fmt.buffer, fmt.byteOffset, 16);
      layout.channels = view.getUint16(2, true);
      layout.sampleRate = view.getUint32(4, true);
      layout.bitsPerSample = view.getUint16(14, true);
    } else if (id === "data") {
      layout.dataOffset = body;
      layout.dataSize = chunkSize;
      break;
    }
    offset = body + chunkSize + (chunkSize % 2);
  }
  if (layout.dataSize < 0 || layout.bitsPerSample !== 16) throw new Error(ONLY_16_BIT);
  if (layout.dataSize % 2 !== 0) throw new Error(INVALID_SEGMENT);
  return layout;
}

function readSamples(blob: Blob, layout: SegmentLayout): Promise<ArrayBuffer> {
  return blob.slice(layout.dataOffset, layout.dataOffset + layout.dataSize).arrayBuffer();
}

const LITTLE_ENDIAN = new Uint8Array(Uint16Array.of(1).buffer)[0] === 1;

// The 16-bit little-endian values of a data chunk's bytes.
function littleEndianValues(bytes: ArrayBuffer): Int16Array {
  if (LITTLE_ENDIAN) return new Int16Array(bytes);
  const view = new DataView(bytes);
  return Int16Array.from({ length: bytes.byteLength / 2 }, (_, i) => view.getInt16(i * 2, true));
}

export async function parseWavSegment(blob: Blob): Promise<ParsedSegment> {
  const layout = await readLayout(blob);
  const samples = littleEndianValues(await readSamples(blob, layout));
  return { sampleRate: layout.sampleRate, channels: layout.channels, bitsPerSample: layout.bitsPerSample, samples };
}

// The provenance chunk's texts, in the order they are written.
const PROVENANCE_FIELDS = (date: string): [string, string][] => [
  ["ISFT", "Kiv"],
  ["IART", "Kiv"],
  [
    "ICMT",
    "Audio genere par intelligence artificielle (Kiv). Contenu synthetique devant etre signale conformement " +
      "a l'article 50 du reglement UE 2024/1689 (AI Act). [genere-par-IA]",
  ],
  ["ICRD", date],
  ["IGNR", "AI Generated"],
];

// The LIST/INFO chunk that marks the file as AI-generated, dated with the
// UTC day of `now`.
export function buildProvenanceChunk(now: Date = new Date()): Uint8Array<ArrayBuffer> {
  const fields = PROVENANCE_FIELDS(now.toISOString().slice(0, 10));
  const padded = (length: number) => length + (length % 2);
  const listSize = 4 + fields.reduce((sum, [, text]) => sum + 8 + padded(text.length + 1), 0);
  const bytes = new Uint8Array(8 + listSize);
  const view = new DataView(bytes.buffer);
  const writeText = (at: number, text: string) => {
    for (let i = 0; i < text.length; i += 1) bytes[at + i] = text.charCodeAt(i) & 0xff;
  };
  writeText(0, "LIST");
  view.setUint32(4, listSize, true);
  writeText(8, "INFO");
  let at = 12;
  for (const [id, text] of fields) {
    writeText(at, id);
    view.setUint32(at + 4, text.length + 1, true);
    writeText(at + 8, text);
    // The terminating zero and the padding byte are already zero.
    at += 8 + padded(text.length + 1);
  }
  return bytes;
}

function writeHeader(view: DataView, layout: SegmentLayout, dataSize: number, trailerSize: number): void {
  const text = (at: number, value: string) => {
    for (let i = 0; i < 4; i += 1) view.setUint8(at + i, value.charCodeAt(i));
  };
  text(0, "RIFF");
  view.setUint32(4, 36 + dataSize + trailerSize, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, layout.channels, true);
  view.setUint32(24, layout.sampleRate, true);
  view.setUint32(28, layout.sampleRate * layout.channels * 2, true);
  view.setUint16(32, layout.channels * 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, dataSize, true);
}

const FULL_SCALE = 32_768;
const OUTPUT_SCALE = 32_767;

// A value written back: clamped to [-1, 1], scaled by 32,767 and rounded,
// halves upward.
const toOutput = (value: number) => Math.round((value < -1 ? -1 : value > 1 ? 1 : value) * OUTPUT_SCALE);

// The output of every unfaded 16-bit value, indexed by the value + 32,768.
let unfadedOutputs: Int16Array | null = null;
function unfadedOutput(): Int16Array {
  if (!unfadedOutputs) {
    unfadedOutputs = new Int16Array(65_536);
    for (let v = -FULL_SCALE; v < FULL_SCALE; v += 1) unfadedOutputs[v + FULL_SCALE] = toOutput(v / FULL_SCALE);
  }
  return unfadedOutputs;
}

// Runs of unchanged values shorter than this (in values) between two changed
// ones are rewritten too: the output stays a few thousand pieces, not millions.
const KEEP_RUN_MIN = 512;

// One segment's part of the output: slices of its Blob where its values come
// out unchanged, new bytes elsewhere. Each value is scaled to [-1, 1) as a
// number, faded linearly over `fade` values at both ends (when the segment
// allows at least 8, as a 32-bit float), and written back.
function segmentPieces(blob: Blob, layout: SegmentLayout, input: ArrayBuffer, fadeLength: number): BlobPart[] {
  const values = littleEndianValues(input);
  const n = values.length;
  const fade = Math.min(fadeLength, Math.floor(n / 4));
  const edge = fade >= MIN_FADE ? fade : 0;
  const table = unfadedOutput();
  const outputAt = (i: number) => {
    const value = values[i];
    const fromEdge = i < edge ? i : n - 1 - i;
    if (fromEdge < edge) return toOutput(Math.fround((value / FULL_SCALE) * (fromEdge / (edge - 1))));
    return table[value + FULL_SCALE];
  };
  const changed = (i: number) => i < edge || i >= n - edge || table[values[i] + FULL_SCALE] !== values[i];

  const pieces: BlobPart[] = [];
  const rewrite = (from: number, to: number) => {
    const bytes = new DataView(new ArrayBuffer((to - from) * 2));
    for (let i = from; i < to; i += 1) bytes.setInt16((i - from) * 2, outputAt(i), true);
    pieces.push(bytes.buffer);
  };
  const keep = (from: number, to: number) =>
    pieces.push(blob.slice(layout.dataOffset + from * 2, layout.dataOffset + to * 2));

  // [start, end): the rewritten run being grown; `kept` is where copying resumes.
  let start = -1;
  let end = -1;
  let kept = 0;
  for (let i = 0; i < n; i += 1) {
    if (!changed(i)) continue;
    if (start >= 0 && i - end < KEEP_RUN_MIN) {
      end = i + 1;
      continue;
    }
    if (start >= 0) {
      rewrite(start, end);
      kept = end;
    }
    if (i > kept) keep(kept, i);
    start = i;
    end = i + 1;
  }
  if (start >= 0) {
    rewrite(start, end);
    kept = end;
  }
  if (n > kept) keep(kept, n);
  return pieces;
}

// Detaches a buffer no longer read, which frees its bytes (engines without
// ArrayBuffer.prototype.transfer leave it to the collector).
function release(buffer: ArrayBuffer): void {
  (buffer as { transfer?: (length: number) => ArrayBuffer }).transfer?.(0);
}

// Turns of the event loop, each a new task. A message channel rather than a
// timer: no clamping of nested timers, and fake timers do not hold it. One
// channel per join (making one per segment costs more than the wait), closed
// at its end so that it keeps nothing alive.
function taskTurns(): { next: () => Promise<void>; close: () => void } {
  const channel = new MessageChannel();
  const waiting: (() => void)[] = [];
  channel.port1.onmessage = () => waiting.shift()?.();
  return {
    next: () =>
      new Promise((resolve) => {
        waiting.push(resolve);
        channel.port2.postMessage(null);
      }),
    close: () => channel.port1.close(),
  };
}

export async function mergeWavSegments(segments: readonly Blob[]): Promise<Blob> {
  if (segments.length === 0) throw new Error(NO_SEGMENT);
  const layouts = await Promise.all(segments.map(readLayout));
  const first = layouts[0];
  if (
    layouts.some(
      (layout) =>
        layout.sampleRate !== first.sampleRate ||
        layout.channels !== first.channels ||
        layout.bitsPerSample !== first.bitsPerSample,
    )
  ) {
    throw new Error(MIXED_FORMATS);
  }
  const provenance = buildProvenanceChunk();
  const dataSize = layouts.reduce((sum, layout) => sum + layout.dataSize, 0);
  if (36 + dataSize + provenance.length > MAX_RIFF_SIZE) throw new Error(TOO_LARGE);

  const header = new ArrayBuffer(HEADER_SIZE);
  writeHeader(new DataView(header), first, dataSize, provenance.length);
  const parts: BlobPart[] = [header];
  const fadeLength = Math.floor((FADE_MS * first.sampleRate) / 1000);
  const turns = taskTurns();
  try {
    for (let i = 0; i < segments.length; i += 1) {
      const input = await readSamples(segments[i], layouts[i]);
      // One Blob per segment at once: its new bytes and slices are handed to
      // the engine's Blob store now, so the page's own copies are garbage.
      parts.push(new Blob(segmentPieces(segments[i], layouts[i], input, fadeLength)));
      // The read buffer is done with: detached, its bytes go at once where
      // the engine can (rather than at some later collection), and a turn of
      // the event loop lets the engine's collector reclaim what reading left
      // (without both a long export keeps most of its reads until the end).
      release(input);
      await turns.next();
    }
  } finally {
    turns.close();
  }
  parts.push(provenance);
  return new Blob(parts, { type: "audio/wav" });
}
