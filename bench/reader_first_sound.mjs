// Time to first sound of continuous reading. The built interface in Chromium
// (served as the host serves it) reads a document of full 900-character
// blocks: from the click on "Prepare reading" to the first audio element
// playing. Against it, the backend's own time for the same two requests: the
// page's two request bodies posted again with curl, one after the other.
// Runs interleaved on one backend; prints the medians and their ratio.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BACKEND, PAGE, median, startPageBench } from "./page_bench.mjs";

const RUNS = 9;

// Four paragraphs of about 760 characters: each is one block of the reader.
const sentence = (p, i) => `Dans le paragraphe ${p}, la phrase ${i} raconte la suite du récit avec calme et précision.`;
const DOCUMENT = Array.from({ length: 4 }, (_, p) => Array.from({ length: 9 }, (_, i) => sentence(p + 1, i + 1)).join(" ")).join("\n\n");

// The click's own time stamp starts the clock; the first audio element that
// starts playing stops it.
const AUDIO_PROBE = `(() => {
  window.__firstSound = 0;
  document.addEventListener("click", (event) => { window.__clickedAt = event.timeStamp; }, true);
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    this.addEventListener("playing", () => { window.__firstSound = window.__firstSound || performance.now(); }, { once: true });
    return play.call(this);
  };
})();`;

const work = mkdtempSync(join(tmpdir(), "kiv-bench-reader-"));

// The same request the page sent, posted by curl.
function curlOnce(request, index) {
  const body = join(work, `body-${index}`);
  writeFileSync(body, request.body);
  const started = performance.now();
  execFileSync("curl", ["-sf", "-o", "/dev/null", "-X", "POST", `${BACKEND}/generate_voice`,
    "-H", `Content-Type: ${request.type}`, "--data-binary", `@${body}`]);
  return performance.now() - started;
}

async function pageOnce(page, requests) {
  requests.length = 0;
  const stop = page.getByRole("button", { name: "Stop", exact: true });
  if (await stop.isEnabled()) await stop.click();
  const start = page.getByRole("button", { name: /^(Prepare reading|Restart reading)$/ });
  await page.evaluate(() => (window.__firstSound = 0));
  await start.click();
  await page.waitForFunction(() => window.__firstSound > 0, null, { timeout: 300_000 });
  const [clicked, heard] = await page.evaluate(() => [window.__clickedAt, window.__firstSound]);
  await page.getByRole("button", { name: "Stop", exact: true }).click();
  // The stop aborts the page's read-ahead request; the backend finishes its job.
  await engineIdle();
  return heard - clicked;
}

async function engineIdle() {
  for (;;) {
    const state = await (await fetch(`${BACKEND}/engine/state`)).json();
    if (state.status === "idle") return;
    await new Promise((r) => setTimeout(r, 50));
  }
}

const { browser, close } = await startPageBench({ browserArgs: ["--autoplay-policy=no-user-gesture-required"] });
try {
  const context = await browser.newContext({ locale: "en-US" });
  await context.addInitScript({ content: AUDIO_PROBE });
  const page = await context.newPage();
  const requests = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/generate_voice")) {
      requests.push({ body: request.postDataBuffer(), type: request.headers()["content-type"] });
    }
  });
  await page.goto(PAGE);
  await page.getByRole("button", { name: "Book / document", exact: true }).click();
  await page.getByRole("textbox", { name: "Book / document" }).fill(DOCUMENT);
  await pageOnce(page, requests); // warm-up of both
  const firstTwo = requests.slice(0, 2);
  firstTwo.forEach(curlOnce);
  const ours = [];
  const theirs = [];
  for (let i = 0; i < RUNS; i += 1) {
    ours.push(await pageOnce(page, requests));
    theirs.push(firstTwo.reduce((sum, request, index) => sum + curlOnce(request, index), 0));
  }
  const o = median(ours);
  const c = median(theirs);
  console.log(`continuous reading, first sound: page ${o.toFixed(0)} ms (click event to first audio playing), ` +
    `backend ${c.toFixed(0)} ms (its first two segments, curl); ratio ${(o / c).toFixed(2)}x (aim: 1.1x or less, ${o / c <= 1.1 ? "met" : "NOT met"})`);
} finally {
  await close();
  rmSync(work, { recursive: true, force: true });
}
