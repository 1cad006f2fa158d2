// The continuous reader in real Chromium against the real backend: a
// three-segment document read to its end (the audio elements really play, at
// 1.1x), then a batch and the whole document exported through the host's
// save command, each file probed with ffprobe.
import { spawn, execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const frontend = resolve(here, "..");
const repo = resolve(frontend, "..");
const dist = join(frontend, "dist");
const python = process.env.KIV_PYTHON || join(repo, ".venv/bin/python");
const shots = join(process.env.KIV_BUILD_DIR || join(repo, "build"), "artifacts", "screenshots");
const PAGE = "http://127.0.0.1:1420/";
const BACKEND = "http://127.0.0.1:47637";
const TOKEN = randomBytes(32).toString("hex");
const fakeHostSource = readFileSync(join(here, "fakeHost.js"), "utf8");

// The host's content-security policy: blob: audio may play, never be fetched.
const POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob:",
  "font-src 'self' data:",
  `connect-src 'self' ${BACKEND}`,
  "media-src 'self' blob: data:",
].join("; ");
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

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

let server;
let backend;
let backendLog = "";
let browser;
const pageErrors = [];
const work = mkdtempSync(join(tmpdir(), "kiv-reader-e2e-"));

async function backendUp(ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    try {
      if ((await fetch(`${BACKEND}/status`, { signal: AbortSignal.timeout(1000) })).ok) return true;
    } catch {}
    await new Promise((r) => setTimeout(r, 200));
  }
  return false;
}

function serveDist() {
  return new Promise((ok, fail) => {
    const srv = createServer((req, res) => {
      const path = normalize(decodeURIComponent(new URL(req.url, PAGE).pathname)).replace(/^\/+/, "");
      const file = join(dist, path === "" ? "index.html" : path);
      if (!file.startsWith(dist) || !existsSync(file)) return res.writeHead(404).end();
      res.writeHead(200, { "content-type": TYPES[extname(file)] || "application/octet-stream", "content-security-policy": POLICY });
      res.end(readFileSync(file));
    });
    srv.once("error", fail);
    srv.listen(1420, "127.0.0.1", () => ok(srv));
  });
}

before(async () => {
  assert.ok(existsSync(join(dist, "index.html")), "build the interface first (npm run build)");
  mkdirSync(shots, { recursive: true });
  assert.equal(await backendUp(300), false, "port 47637 is already taken");
  // The reading engine is the runtime's (its stand-in package lives there).
  backend = spawn(python, ["-u", "backend/main.py"], {
    cwd: repo,
    env: { ...process.env, KIV_BACKEND_TOKEN: TOKEN, PYTHONPATH: join(repo, "runtime", "site-packages") },
    stdio: ["ignore", "pipe", "pipe"],
  });
  backend.stdout.on("data", (d) => (backendLog += d));
  backend.stderr.on("data", (d) => (backendLog += d));
  server = await serveDist();
  assert.ok(await backendUp(30_000), `backend did not start:\n${backendLog}`);
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
  if (backend && backend.exitCode === null) {
    backend.kill("SIGTERM");
    await new Promise((r) => {
      const timer = setTimeout(() => {
        backend.kill("SIGKILL");
        r();
      }, 5000);
      backend.once("exit", () => {
        clearTimeout(timer);
        r();
      });
    });
  }
  rmSync(work, { recursive: true, force: true });
  assert.deepEqual(pageErrors, [], "the page reported errors");
});

const HOST = {
  check_runtime: true,
  start_backend: "Backend already running",
  get_backend_token: TOKEN,
  save_audio_file: "/home/user/Music/saved",
};

async function openPage() {
  const context = await browser.newContext({ viewport: { width: 1000, height: 1100 }, locale: "en-US" });
  await context.addInitScript({ content: `${fakeHostSource}(${JSON.stringify(HOST)});\n${AUDIO_PROBE}` });
  const page = await context.newPage();
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  page.on("console", (msg) => {
    if (msg.type() === "error" && /Content Security Policy|Refused to|Unhandled/i.test(msg.text())) pageErrors.push(msg.text());
  });
  await page.goto(PAGE);
  await page.locator('[data-screen="main"]').waitFor();
  return page;
}

// The files handed to save_audio_file, written out for ffprobe.
async function savedFiles(page) {
  const saved = await page.evaluate(() =>
    window.__kivFake.calls
      .filter((call) => call.cmd === "save_audio_file")
      .map(({ args }) => {
        const bytes = args.bytes;
        let binary = "";
        for (let at = 0; at < bytes.length; at += 0x8000) binary += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
        return { fileName: args.fileName, typed: bytes instanceof Uint8Array, base64: btoa(binary) };
      }),
  );
  return saved.map(({ fileName, typed, base64 }, i) => {
    const path = join(work, `${i}-${fileName}`);
    writeFileSync(path, Buffer.from(base64, "base64"));
    return { fileName, typed, path };
  });
}

function probe(path) {
  const out = execFileSync("ffprobe", ["-v", "error", "-show_entries",
    "stream=channels,sample_rate,codec_name:stream_tags:format_tags", "-of", "json", path], { encoding: "utf8" });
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
    await page.getByTestId("reader-current").getByText(/^Block 1\/3 · \d+ words$/).waitFor({ timeout: 60_000 });
    await page.getByTestId("reader-pregen").getByText(/^Pre-generation : [23]\/3 blocks ready$/).waitFor();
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
      assert.ok(heard > (entry.duration / 1.1) * 0.85 && heard < entry.duration, `segment ${i + 1}: ${heard}s of ${entry.duration}s`);
      if (i > 0) assert.ok(entry.playing >= played[i - 1].ended, "one segment after the other");
    }
    const dots = await page.getByTestId("reader-queue").locator(".queue-dot").evaluateAll((nodes) => nodes.map((n) => n.className));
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
    assert.deepEqual(files.map((file) => file.fileName), [
      "kiv_ai_lecture_document_blocs_001-003.mp3",
      "kiv_ai_lecture_document.ogg",
      "kiv_ai_lecture_document_blocs_001-003.wav",
      "kiv_ai_lecture_document.wav",
    ]);
    assert.ok(files.every((file) => file.typed), "the bytes cross the bridge as a typed array");
    const today = new Date().toISOString().slice(0, 10);
    for (const [file, codec] of [[files[0], "mp3"], [files[1], "vorbis"]]) {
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
