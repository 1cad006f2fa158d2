// Joins the 16-bit PCM WAV segments that the backend returns into one WAV
// file, each segment faded in and out over 15 ms so the joints do not click,
// and marks the result as AI-generated with one RIFF LIST/INFO chunk.
//
// Memory: the segments' headers are read first (a few bytes each), the output
// is allocated once at its exact size, and each segment's samples are then
// read and converted straight into it, one segment at a time. Besides the
// input blobs, the join holds the output and one segment's bytes.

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

async function readSamples(blob: Blob, layout: SegmentLayout): Promise<DataView> {
  const bytes = await blob.slice(layout.dataOffset, layout.dataOffset + layout.dataSize).arrayBuffer();
  return new DataView(bytes);
}

export async function parseWavSegment(blob: Blob): Promise<ParsedSegment> {
  const layout = await readLayout(blob);
  const view = await readSamples(blob, layout);
  const samples = new Int16Array(layout.dataSize / 2);
  for (let i = 0; i < samples.length; i += 1) samples[i] = view.getInt16(i * 2, true);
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

// Writes one segment's values into the output from byte `at`: each value is
// scaled to [-1, 1) as a 32-bit float, faded linearly over `fade` values at
// both ends (when the segment allows at least 8), and written back scaled by
// 32,767 and rounded, halves upward.
function convertSegment(input: DataView, output: DataView, at: number, fadeLength: number): void {
  const n = input.byteLength / 2;
  const fade = Math.min(fadeLength, Math.floor(n / 4));
  const faded = fade >= MIN_FADE;
  for (let i = 0; i < n; i += 1) {
    let value = input.getInt16(i * 2, true) / 32_768;
    if (faded) {
      const fromEdge = i < fade ? i : n - 1 - i;
      if (fromEdge < fade) value = Math.fround(value * (fromEdge / (fade - 1)));
    }
    const clamped = value < -1 ? -1 : value > 1 ? 1 : value;
    output.setInt16(at + i * 2, Math.round(clamped * 32_767), true);
  }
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

  const output = new ArrayBuffer(HEADER_SIZE + dataSize);
  const view = new DataView(output);
  writeHeader(view, first, dataSize, provenance.length);
  const fadeLength = Math.floor((FADE_MS * first.sampleRate) / 1000);
  let at = HEADER_SIZE;
  for (let i = 0; i < segments.length; i += 1) {
    const input = await readSamples(segments[i], layouts[i]);
    convertSegment(input, view, at, fadeLength);
    at += layouts[i].dataSize;
  }
  return new Blob([output, provenance], { type: "audio/wav" });
}
