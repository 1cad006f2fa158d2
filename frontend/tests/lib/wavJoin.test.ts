// @vitest-environment node
import { readFileSync } from "node:fs";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  buildProvenanceChunk,
  INVALID_SEGMENT,
  mergeWavSegments,
  MIXED_FORMATS,
  NO_SEGMENT,
  ONLY_16_BIT,
  parseWavSegment,
  TOO_LARGE,
} from "../../src/lib/wavJoin";

const GOLDEN = new Uint8Array(
  readFileSync(new URL("../../../testdata/provenance/kiv_info_chunk_nolabel_2026-01-02.bin", import.meta.url)),
);

type Chunk = [id: string, body: Uint8Array<ArrayBuffer>, declaredSize?: number];

const ascii = (text: string) => Uint8Array.from(text, (c) => c.charCodeAt(0));

function fmtBody(rate = 24_000, channels = 1, bits = 16, length = 16): Uint8Array<ArrayBuffer> {
  const view = new DataView(new ArrayBuffer(length));
  if (length >= 16) {
    view.setUint16(0, 1, true);
    view.setUint16(2, channels, true);
    view.setUint32(4, rate, true);
    view.setUint32(8, (rate * channels * bits) / 8, true);
    view.setUint16(12, (channels * bits) / 8, true);
    view.setUint16(14, bits, true);
  }
  return new Uint8Array(view.buffer);
}

const pcm = (values: number[]) => new Uint8Array(Int16Array.from(values).buffer);

// A RIFF/WAVE file of the given chunks, padded to even sizes like a real writer.
function wav(chunks: Chunk[], riff = "RIFF"): Blob {
  const parts: Uint8Array<ArrayBuffer>[] = [ascii(riff), new Uint8Array(4), ascii("WAVE")];
  for (const [id, body, declared] of chunks) {
    const header = new DataView(new ArrayBuffer(8));
    ascii(id).forEach((byte, i) => header.setUint8(i, byte));
    header.setUint32(4, declared ?? body.length, true);
    parts.push(new Uint8Array(header.buffer), body);
    if (body.length % 2) parts.push(new Uint8Array(1));
  }
  return new Blob(parts);
}

const segment = (values: number[], rate = 24_000, trailer: Chunk[] = []) =>
  wav([["fmt ", fmtBody(rate)], ["data", pcm(values)], ...trailer]);

async function bytesOf(blob: Blob): Promise<Uint8Array> {
  return new Uint8Array(await blob.arrayBuffer());
}

async function samplesOf(blob: Blob): Promise<number[]> {
  const bytes = await bytesOf(blob);
  const size = new DataView(bytes.buffer).getUint32(40, true);
  return Array.from(new Int16Array(bytes.buffer.slice(44, 44 + size)));
}

afterEach(() => vi.useRealTimers());

describe("buildProvenanceChunk", () => {
  it("equals the reference chunk for the same UTC day", () => {
    // 23:30 in Paris on 2 January is still 2 January in UTC.
    expect(buildProvenanceChunk(new Date("2026-01-02T22:30:00Z"))).toEqual(GOLDEN);
    expect(buildProvenanceChunk(new Date("2026-01-02T23:59:59+01:00"))).toEqual(GOLDEN);
  });
});

describe("parseWavSegment", () => {
  it("reads the format and samples, skipping chunks before and after", async () => {
    const blob = wav([
      ["LIST", ascii("INFOjunk!")],
      ["fmt ", fmtBody(22_050, 1, 16)],
      ["data", pcm([1, -2, 32767])],
      ["LIST", ascii("xx")],
    ]);
    const parsed = await parseWavSegment(blob);
    expect(parsed).toMatchObject({ sampleRate: 22_050, channels: 1, bitsPerSample: 16 });
    expect(Array.from(parsed.samples)).toEqual([1, -2, 32767]);
  });

  it("takes 24,000 Hz mono 16-bit when no fmt chunk is present", async () => {
    const parsed = await parseWavSegment(wav([["data", pcm([5])]]));
    expect(parsed).toMatchObject({ sampleRate: 24_000, channels: 1, bitsPerSample: 16 });
  });

  it.each([
    ["not RIFF", wav([["data", pcm([1])]], "RIFX"), INVALID_SEGMENT],
    ["too short", new Blob([ascii("RIFF")]), INVALID_SEGMENT],
    [
      "fmt body shorter than 16 bytes",
      wav([
        ["fmt ", fmtBody(24_000, 1, 16, 14)],
        ["data", pcm([1])],
      ]),
      INVALID_SEGMENT,
    ],
    [
      "data size past the end of the file",
      wav([
        ["fmt ", fmtBody()],
        ["data", pcm([1, 2]), 400],
      ]),
      INVALID_SEGMENT,
    ],
    [
      "LIST size past the end of the file",
      wav([
        ["LIST", ascii("INFO"), 1000],
        ["data", pcm([1])],
      ]),
      INVALID_SEGMENT,
    ],
    [
      "odd number of data bytes",
      wav([
        ["fmt ", fmtBody()],
        ["data", new Uint8Array(3)],
      ]),
      INVALID_SEGMENT,
    ],
    [
      "24-bit samples",
      wav([
        ["fmt ", fmtBody(24_000, 1, 24)],
        ["data", new Uint8Array(6)],
      ]),
      ONLY_16_BIT,
    ],
    ["no data chunk", wav([["fmt ", fmtBody()]]), ONLY_16_BIT],
  ])("%s", async (_name, blob, error) => {
    await expect(parseWavSegment(blob)).rejects.toThrow(error);
  });
});

describe("mergeWavSegments", () => {
  it("writes a canonical header, the samples and exactly one provenance chunk", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-01-02T10:00:00Z"));
    const backendMark: Chunk = ["LIST", buildProvenanceChunk().subarray(8)];
    const parts = [segment([1, 2, 3], 24_000, [backendMark]), segment([4, 5]), segment([6], 24_000, [backendMark])];
    const joined = await mergeWavSegments(parts);
    expect(joined.type).toBe("audio/wav");
    const bytes = await bytesOf(joined);
    const view = new DataView(bytes.buffer);
    const fields = {
      riff: String.fromCharCode(...bytes.subarray(0, 4)),
      riffSize: view.getUint32(4, true),
      wave: String.fromCharCode(...bytes.subarray(8, 16)),
      fmtSize: view.getUint32(16, true),
      format: view.getUint16(20, true),
      channels: view.getUint16(22, true),
      rate: view.getUint32(24, true),
      byteRate: view.getUint32(28, true),
      blockAlign: view.getUint16(32, true),
      bits: view.getUint16(34, true),
      data: String.fromCharCode(...bytes.subarray(36, 40)),
      dataSize: view.getUint32(40, true),
    };
    expect(fields).toEqual({
      riff: "RIFF",
      riffSize: 36 + 12 + 256,
      wave: "WAVEfmt ",
      fmtSize: 16,
      format: 1,
      channels: 1,
      rate: 24_000,
      byteRate: 48_000,
      blockAlign: 2,
      bits: 16,
      data: "data",
      dataSize: 12,
    });
    expect(bytes.length).toBe(44 + 12 + 256);
    expect(await samplesOf(joined)).toEqual([1, 2, 3, 4, 5, 6]);
    expect(bytes.subarray(56)).toEqual(GOLDEN);
    const text = new TextDecoder("latin1").decode(bytes);
    expect(text.split("genere-par-IA").length - 1).toBe(1);
  });

  it.each([
    ["32,767 comes out as 32,766", 32_767, 32_766],
    ["16,384 stays", 16_384, 16_384],
    ["-16,384 rounds half upward", -16_384, -16_383],
    ["-32,768 stays at the floor", -32_768, -32_767],
  ])("unfaded sample: %s", async (_name, input, expected) => {
    const values = Array(20).fill(input);
    expect(await samplesOf(await mergeWavSegments([segment(values)]))).toEqual(Array(20).fill(expected));
  });

  it("fades 1,000 values over 250 at each end", async () => {
    const out = await samplesOf(await mergeWavSegments([segment(Array(1000).fill(16_000))]));
    const level = Math.round((16_000 / 32_768) * 32_767);
    expect([out[0], out[999]]).toEqual([0, 0]);
    expect([out[249], out[750]]).toEqual([level, level]);
    expect(out[125]).toBe(Math.round(Math.fround((16_000 / 32_768) * (125 / 249)) * 32_767));
    expect(out[874]).toBe(out[125]);
    expect(out.slice(250, 750).every((v) => v === level)).toBe(true);
    expect(out.slice(0, 250).every((v, i) => i === 0 || v >= out[i - 1])).toBe(true);
  });

  it("fades over 15 ms of a long segment, joined without gaps", async () => {
    const long = Array(24_000).fill(1000);
    const out = await samplesOf(await mergeWavSegments([segment(long), segment(long)]));
    expect(out.length).toBe(48_000);
    // 360 values of fade at 24 kHz: the 360th from each end keeps its level.
    expect([out[358] < 1000, out[359], out[23_640], out[23_641] < 1000, out[23_999], out[24_000]]).toEqual([
      true,
      1000,
      1000,
      true,
      0,
      0,
    ]);
  });

  it.each([
    ["empty list", [], NO_SEGMENT],
    ["22,050 Hz among 24,000 Hz", [segment([1]), segment([1], 22_050)], MIXED_FORMATS],
    [
      "24-bit segment",
      [
        segment([1]),
        wav([
          ["fmt ", fmtBody(24_000, 1, 24)],
          ["data", new Uint8Array(6)],
        ]),
      ],
      ONLY_16_BIT,
    ],
    ["damaged segment", [segment([1]), wav([["data", pcm([1]), 50]])], INVALID_SEGMENT],
  ])("refuses: %s", async (_name, parts, error) => {
    await expect(mergeWavSegments(parts)).rejects.toThrow(error);
  });

  // The output is composed of slices of the segments and rewritten pieces;
  // it must equal, byte for byte, every value converted one by one.
  it("equals the value-by-value conversion for quiet, loud and mixed segments", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-01-02T10:00:00Z"));
    let seed = 7;
    const random = () => (seed = (seed * 1_103_515_245 + 12_345) % 2 ** 31) / 2 ** 31;
    const quiet = (n: number) => Array.from({ length: n }, () => Math.floor(random() * 32_767) - 16_383);
    const loud = (n: number) => Array.from({ length: n }, () => Math.floor(random() * 65_536) - 32_768);
    // Quiet speech with short loud bursts, some closer together than a kept run.
    const bursts = (n: number) =>
      quiet(n).map((v, i) => (i % 1_500 < 40 || i % 700 === 3 ? (v < 0 ? -30_000 : 30_000) : v));
    const edges = [16_384, 16_385, -16_383, -16_384, 32_767, -32_768, 0, -1];
    const segments = [
      quiet(24_000),
      loud(3_000),
      bursts(50_000),
      quiet(20),
      loud(31),
      Array(600).fill(16_384).concat(edges),
      bursts(1_000),
    ];
    const reference = (values: number[]) => {
      const fade = Math.min(360, Math.floor(values.length / 4));
      return values.map((v, i) => {
        let value = v / 32_768;
        const fromEdge = Math.min(i, values.length - 1 - i);
        if (fade >= 8 && fromEdge < fade) value = Math.fround(value * (fromEdge / (fade - 1)));
        return Math.round(Math.max(-1, Math.min(1, value)) * 32_767);
      });
    };
    const joined = await bytesOf(await mergeWavSegments(segments.map((values) => segment(values))));
    const expected = segments.flatMap(reference);
    expect(joined.length).toBe(44 + expected.length * 2 + 256);
    const samples = new Int16Array(joined.slice(44, 44 + expected.length * 2).buffer);
    expect(samples.findIndex((v, i) => v !== expected[i])).toBe(-1);
    expect(joined.subarray(44 + expected.length * 2)).toEqual(GOLDEN);
  });

  it("refuses an output past 4 GiB before reading any sample", async () => {
    // Two segments declaring 2 GiB of samples each, without the bytes: only
    // their headers are read, so nothing of that size is ever allocated.
    const huge = { size: 44 + 2 ** 31 } as Blob;
    const header = new Uint8Array(44);
    header.set(await bytesOf(segment([])));
    new DataView(header.buffer).setUint32(40, 2 ** 31, true);
    Object.assign(huge, {
      slice: (start: number, end: number) => new Blob([header.slice(start, Math.min(end, 44))]),
    });
    await expect(mergeWavSegments([huge, huge])).rejects.toThrow(TOO_LARGE);
  });
});
