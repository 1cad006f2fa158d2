// The continuous reader in real Chromium against the real backend: a
// three-segment document read to its end (the audio elements really play, at
// 1.1x), then a batch and the whole document exported through the host's
// save command, each file probed with ffprobe.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { HOST_DEFAULTS, openPage as openHarnessPage, shots, useBrowserHarness } from "./harness.mjs";

// Every audio element the page starts: when it began playing, at what rate,
// when it ended.
const AUDIO_PROBE = `(() => {
  const played = [];
  window.__kivAudio = played;
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    if (!this.__kivEntry) {
      const entry = { src: this.src, rate: 0, playing: 0, ended: 0, duration: 0 };
      this.__kivEntry = entry;
      played.push(entry);
      this.addEventListener("playing", () => { entry.rate = this.playbackRate; entry.playing = entry.playing || performance.now(); });
      this.addEventListener("ended", () => { entry.ended = performance.now(); entry.duration = this.duration; });
    }
    return play.call(this);
  };
})();`;

// Three paragraphs that the chunker keeps apart: the middle one leaves no
// room for a neighbour within 900 characters.
const sentence = (i) => `Voici la phrase numéro ${i} de ce chapitre, lue à voix haute par le lecteur continu.`;
const middle = `${Array.from({ length: 10 }, (_, i) => sentence(i + 1)).join(" ")} Le récit se poursuit ainsi, sans interruption, jusqu'au tout dernier bloc.`;
const DOCUMENT = `Premier bloc du livre.\n\n${middle}\n\nDernier bloc, fin du livre.`;

const work = mkdtempSync(join(tmpdir(), "kiv-reader-e2e-"));

useBrowserHarness();
after(() => rmSync(work, { recursive: true, force: true }));

const { check_runtime, start_backend, get_backend_token } = HOST_DEFAULTS;
const HOST = { check_runtime, start_backend, get_backend_token, save_audio_url: "/home/user/Music/saved" };

async function openPage() {
  const page = await openHarnessPage({
    locale: "en",
    host: HOST,
    init: AUDIO_PROBE,
    viewport: { width: 1000, height: 1100 },
  });
  await page.locator('[data-screen="main"]').waitFor();
  return page;
}

// The files named by save_audio_url, written out for ffprobe.
async function savedFiles(page) {
  const saved = await page.evaluate(() =>
    window.__kivFake.calls
      .filter((call) => call.cmd === "save_audio_url")
      .map(({ args }) => {
        const bytes = args.bytes;
        let binary = "";
        for (let at = 0; at < bytes.length; at += 0x8000)
          binary += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
        return {
          fileName: args.fileName,
          addressed: args.url.startsWith("blob:") && args.size === bytes.length,
          base64: btoa(binary),
        };
      }),
  );
  return saved.map(({ fileName, addressed, base64 }, i) => {
    const path = join(work, `${i}-${fileName}`);
    writeFileSync(path, Buffer.from(base64, "base64"));
    return { fileName, addressed, path };
  });
}

function probe(path) {
  const out = execFileSync(
    "ffprobe",
    [
      "-v",
      "error",
      "-show_entries",
      "stream=channels,sample_rate,codec_name:stream_tags:format_tags",
      "-of",
      "json",
      path,
    ],
    { encoding: "utf8" },
  );
  const info = JSON.parse(out);
  const stream = info.streams[0];
  const tags = { ...(info.format?.tags ?? {}), ...(stream.tags ?? {}) };
  return { stream, tags: Object.fromEntries(Object.entries(tags).map(([k, v]) => [k.toLowerCase(), v])) };
}

describe("continuous reader in Chromium", () => {
  it("reads a three-segment document to its end at 1.1x, then exports a batch and the whole document", async () => {
    const page = await openPage();
    await page.getByRole("button", { name: "Book / document", exact: true }).click();
    await page.getByRole("textbox", { name: "Book / document" }).fill(DOCUMENT);
    const status = page.locator(".document-status-line");
    // Before preparing, the estimate (characters / 900); then the real count.
    await page.getByTestId("reader-pregen").getByText("Pre-generation : 0/2 blocks ready").waitFor();

    await page.getByRole("button", { name: "Prepare reading" }).click();
    // Playing: the status line moves on to the segments made ahead meanwhile.
    await page
      .getByTestId("reader-current")
      .getByText(/^Block 1\/3 · \d+ words$/)
      .waitFor({ timeout: 60_000 });
    await page
      .getByTestId("reader-pregen")
      .getByText(/^Pre-generation : [23]\/3 blocks ready$/)
      .waitFor();
    await page.getByRole("button", { name: "Pause", exact: true }).waitFor();
    await page.waitForTimeout(400);
    await page.screenshot({ path: join(shots, "reader-playing-en.png") });
    await status.getByText("Reading finished. Enable loop to restart automatically.").waitFor({ timeout: 120_000 });

    const played = await page.evaluate(() => window.__kivAudio);
    assert.equal(played.length, 3);
    for (const [i, entry] of played.entries()) {
      assert.equal(entry.rate, 1.1, `segment ${i + 1} rate`);
      assert.ok(entry.playing > 0 && entry.ended > entry.playing, `segment ${i + 1} played to its end`);
      // Real playback: as long as the audio at 1.1x, give or take the start.
      const heard = (entry.ended - entry.playing) / 1000;
      assert.ok(
        heard > (entry.duration / 1.1) * 0.85 && heard < entry.duration,
        `segment ${i + 1}: ${heard}s of ${entry.duration}s`,
      );
      if (i > 0) assert.ok(entry.playing >= played[i - 1].ended, "one segment after the other");
    }
    const dots = await page
      .getByTestId("reader-queue")
      .locator(".queue-dot")
      .evaluateAll((nodes) => nodes.map((n) => n.className));
    assert.deepEqual(dots, ["queue-dot done", "queue-dot done", "queue-dot done"]);
    await page.getByTestId("reader-generation").getByText("100%").waitFor();

    // The direct mode and back: the segments and their audio are still there.
    await page.getByRole("button", { name: "Direct text", exact: true }).click();
    await page.getByRole("button", { name: "Book / document", exact: true }).click();
    await page.getByTestId("reader-pregen").getByText("Pre-generation : 3/3 blocks ready").waitFor();

    // Exports: the batch as MP3, the whole document as OGG, then both as WAV.
    const format = page.getByTestId("reader-export-format");
    const exportAs = async (value, button, done) => {
      await format.selectOption(value);
      await page.getByRole("button", { name: button, exact: true }).click();
      await status.getByText(done).waitFor({ timeout: 60_000 });
    };
    await exportAs("mp3", "Export batch", "Blocks 1-3 export complete.");
    await page.locator(".toast").getByText("Blocks 1-3 audio saved.").waitFor();
    await exportAs("ogg", "Export full", "Full export complete. All ready segments were assembled.");
    await page.locator(".toast").getByText("Full document audio saved.").waitFor();
    await exportAs("wav", "Export batch", "Blocks 1-3 export complete.");
    await exportAs("wav", "Export full", "Full export complete. All ready segments were assembled.");
    assert.equal(await page.locator(".document-status-pill").getAttribute("data-state"), "ready");
    await page.screenshot({ path: join(shots, "reader-exported-en.png") });

    const files = await savedFiles(page);
    assert.deepEqual(
      files.map((file) => file.fileName),
      [
        "kiv_ai_lecture_document_blocs_001-003.mp3",
        "kiv_ai_lecture_document.ogg",
        "kiv_ai_lecture_document_blocs_001-003.wav",
        "kiv_ai_lecture_document.wav",
      ],
    );
    assert.ok(
      files.every((file) => file.addressed),
      "the host is handed each Blob's address and size",
    );
    const today = new Date().toISOString().slice(0, 10);
    for (const [file, codec] of [
      [files[0], "mp3"],
      [files[1], "vorbis"],
    ]) {
      const { stream, tags } = probe(file.path);
      assert.deepEqual([stream.codec_name, stream.channels, stream.sample_rate], [codec, 1, "24000"], file.fileName);
      assert.match(tags.comment, /\[genere-par-IA\]/);
      assert.deepEqual([tags.software, tags.artist, tags.genre, tags.date], ["Kiv", "Kiv", "AI Generated", today]);
    }
    for (const file of files.slice(2)) {
      const bytes = readFileSync(file.path);
      const { stream } = probe(file.path);
      assert.deepEqual([stream.codec_name, stream.channels], ["pcm_s16le", 1], file.fileName);
      assert.equal(bytes.toString("latin1").match(/LIST[\s\S]{4}INFO/g)?.length, 1, `${file.fileName}: one marker`);
    }
    // The batch of all three segments is the whole document, byte for byte but the date.
    assert.equal(readFileSync(files[2].path).length, readFileSync(files[3].path).length);
    await page.context().close();
  });
});
