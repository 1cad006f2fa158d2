// What every browser test file shares: the built interface in real Chromium,
// served like the host serves it (same content-security policy), against the
// real backend on 127.0.0.1:47637, with a fake host bridge of the host's exact
// shape. The files run one after the other (they share the two ports).
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:http";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { after, before } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { transformWithEsbuild } from "vite";

const here = dirname(fileURLToPath(import.meta.url));
export const frontend = resolve(here, "..");
const repo = resolve(frontend, "..");
const dist = join(frontend, "dist");
const python = process.env.KIV_PYTHON || join(repo, ".venv/bin/python");
const build = process.env.KIV_BUILD_DIR || join(repo, "build");
export const shots = join(build, "artifacts", "screenshots");
export const PAGE = "http://127.0.0.1:1420/";
export const BACKEND = "http://127.0.0.1:47637";
export const TOKEN = randomBytes(32).toString("hex");
// The fake host bridge the unit tests use, compiled for the page: a script
// that defines `kivFakeHost` (the module's exports), run before the page's own.
const fakeHostFile = join(frontend, "tests", "fakeHostBridge.ts");
const fakeHostScript = (
  await transformWithEsbuild(readFileSync(fakeHostFile, "utf8"), fakeHostFile, {
    loader: "ts",
    format: "iife",
    globalName: "kivFakeHost",
    target: "es2020",
  })
).code;

const POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob:",
  "font-src 'self' data:",
  `connect-src 'self' ${BACKEND}`,
  "media-src 'self' blob: data:",
].join("; ");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
};

let server;
let backend;
let backendLog = "";
let browser;
const pageErrors = [];

function serveDist() {
  return new Promise((ok, fail) => {
    const srv = createServer((req, res) => {
      const path = normalize(decodeURIComponent(new URL(req.url, PAGE).pathname)).replace(/^\/+/, "");
      const file = join(dist, path === "" ? "index.html" : path);
      if (!file.startsWith(dist) || !existsSync(file)) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, {
        "content-type": TYPES[extname(file)] || "application/octet-stream",
        "content-security-policy": POLICY,
      });
      res.end(readFileSync(file));
    });
    srv.once("error", fail);
    srv.listen(1420, "127.0.0.1", () => ok(srv));
  });
}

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

// Registers the suite's start (backend, page server, browser) and end.
export function useBrowserHarness() {
  before(async () => {
    assert.ok(existsSync(join(dist, "index.html")), "build the interface first (npm run build)");
    mkdirSync(shots, { recursive: true });
    assert.equal(await backendUp(300), false, "port 47637 is already taken");
    // The backend runs from a runtime folder as installed: this checkout's
    // service next to the clone engine and the preset voices that the build made.
    const runtime = mkdtempSync(join(tmpdir(), "kiv-e2e-runtime-"));
    for (const name of ["main.py", "ai_provenance.py"]) copyFileSync(join(repo, "backend", name), join(runtime, name));
    symlinkSync(join(repo, "runtime", "comfyUI"), join(runtime, "comfyUI"));
    symlinkSync(join(build, "runtime", "tree", "presets"), join(runtime, "presets"));
    // The reading engine's package lives in the runtime's site-packages.
    backend = spawn(python, ["-u", "main.py"], {
      cwd: runtime,
      env: { ...process.env, KIV_BACKEND_TOKEN: TOKEN, PYTHONPATH: join(repo, "runtime", "site-packages") },
      stdio: ["ignore", "pipe", "pipe"],
    });
    backend.stdout.on("data", (d) => (backendLog += d));
    backend.stderr.on("data", (d) => (backendLog += d));
    server = await serveDist();
    // As long as the application itself waits for it; a loaded machine needs it.
    assert.ok(await backendUp(60_000), `backend did not start:\n${backendLog}`);
    browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        // A microphone that plays a test tone, granted without a prompt.
        "--use-fake-device-for-media-stream",
        "--use-fake-ui-for-media-stream",
      ],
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
    assert.deepEqual(pageErrors, [], "the page reported errors");
  });
}

export const HOST_DEFAULTS = {
  check_runtime: true,
  start_backend: "Backend already running",
  get_backend_token: TOKEN,
  install_runtime: "Installation started",
  get_update_manifest: {
    version: "2.3.0",
    url: "https://example.org/kiv-2.3.0.deb",
    notes: "Faster start.",
    pub_date: "2026-12-01",
  },
};

// The window's fixed inner size.
export const WINDOW = { width: 550, height: 780 };

// A fresh page in its own context; `init` is a script run before the page's own.
export async function openPage({
  locale = "fr",
  host = HOST_DEFAULTS,
  inHost = true,
  init = "",
  viewport = WINDOW,
} = {}) {
  const context = await browser.newContext({ viewport, locale: locale === "fr" ? "fr-FR" : "en-US" });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: PAGE });
  if (inHost)
    await context.addInitScript({
      content: `(() => {\n${fakeHostScript}\nkivFakeHost.installFakeHost(${JSON.stringify(host)}, { keepBlobs: true });\n})();`,
    });
  if (init) await context.addInitScript({ content: init });
  const page = await context.newPage();
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  page.on("console", (msg) => {
    if (msg.type() === "error" && /Content Security Policy|Refused to|Unhandled/i.test(msg.text()))
      pageErrors.push(msg.text());
  });
  await page.goto(PAGE);
  return page;
}

export const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });
export const calls = (page, cmd) => page.evaluate((c) => window.__kivFake.callsOf(c), cmd);
export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__kivFake.emit(e, p), [event, payload]);
