// Times the page's generation request against curl for the same request:
// the built interface in Chromium (served as the host serves it) presses
// "Create voice" with a preset and a short text; curl posts the same form.
// Runs interleaved on one backend so both see the same load; prints the
// median of each and their ratio.
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:http";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "../frontend/node_modules/playwright-core/index.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const dist = join(repo, "frontend", "dist");
const BACKEND = "http://127.0.0.1:47637";
// The development server's port: the backend allows the page's requests from its origin.
const PAGE_PORT = 1420;
const RUNS = 7;
const TEXT = "Bonjour, ceci est une mesure du temps de génération de la page.";
const PRESET = "kiv_fr_f_01";
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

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
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x/").pathname)).replace(/^\/+/, "");
    const file = join(dist, path === "" ? "index.html" : path);
    if (!file.startsWith(dist) || !existsSync(file)) return res.writeHead(404).end();
    res.writeHead(200, { "content-type": TYPES[extname(file)] || "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(PAGE_PORT, "127.0.0.1", () => ok(server)));
}

function curlOnce() {
  const started = performance.now();
  execFileSync("curl", ["-sf", "-o", "/dev/null", "-X", "POST", `${BACKEND}/generate_voice`,
    "-F", `text=${TEXT}`, "-F", "input_mode=text", "-F", "quality_mode=moyen", "-F", "preview=false",
    "-F", "style=fidelity", "-F", "reading_voice=M2", "-F", `preset_voice=${PRESET}`]);
  return performance.now() - started;
}

async function pageOnce(page) {
  const create = page.getByRole("button", { name: "Create voice" });
  await create.waitFor();
  const started = performance.now();
  await create.click();
  await page.getByTestId("generation-result").waitFor({ timeout: 120_000 });
  const elapsed = performance.now() - started;
  await page.getByTestId("generation-progress").waitFor({ state: "detached" });
  return elapsed;
}

if (await backendUp(300)) throw new Error("port 47637 is already taken");
// The backend runs from a runtime folder as installed: this checkout's service
// next to the clone engine and the preset voices that the build made.
const build = resolve(process.argv[2] || join(repo, "build"));
const runtime = mkdtempSync(join(tmpdir(), "kiv-bench-runtime-"));
for (const name of ["main.py", "ai_provenance.py"]) copyFileSync(join(repo, "backend", name), join(runtime, name));
symlinkSync(join(repo, "runtime", "comfyUI"), join(runtime, "comfyUI"));
symlinkSync(join(build, "runtime", "tree", "presets"), join(runtime, "presets"));
const backend = spawn(join(repo, ".venv/bin/python"), ["-u", "main.py"], { cwd: runtime, stdio: "ignore" });
const server = await serveDist();
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu", "--no-first-run"] });
try {
  if (!(await backendUp(60_000))) throw new Error("the backend did not start");
  const page = await browser.newPage({ locale: "en-US" });
  await page.goto(`http://127.0.0.1:${PAGE_PORT}/`);
  await page.locator("select.voice-select").selectOption(PRESET);
  await page.locator("#voice-consent-block input[type=checkbox]").check();
  await page.getByPlaceholder("Type the text you want your clone to say...").fill(TEXT);
  await pageOnce(page); // warm-up of both
  curlOnce();
  const ours = [];
  const theirs = [];
  for (let i = 0; i < RUNS; i += 1) {
    ours.push(await pageOnce(page));
    theirs.push(curlOnce());
  }
  const o = median(ours);
  const c = median(theirs);
  console.log(`generation request, preset and ${TEXT.length} characters: page ${o.toFixed(0)} ms (click to playable result), ` +
    `curl ${c.toFixed(0)} ms; ratio ${(o / c).toFixed(2)}x`);
} finally {
  await browser.close();
  server.close();
  backend.kill("SIGTERM");
  rmSync(runtime, { recursive: true, force: true });
}
