// What the page benchmarks share: the built interface served on the
// development origin (the backend accepts the page's requests from it), the
// real backend on 127.0.0.1:47637 running from a runtime folder as installed,
// and Chromium. `startPageBench` brings the three up; `close` ends them.
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "../frontend/node_modules/playwright-core/index.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const dist = join(repo, "frontend", "dist");
export const BACKEND = "http://127.0.0.1:47637";
const PAGE_PORT = 1420;
export const PAGE = `http://127.0.0.1:${PAGE_PORT}/`;
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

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

// `build` holds the preset voices the build made; `browserArgs` are added to
// Chromium's command line.
export async function startPageBench({ build = join(repo, "build"), browserArgs = [] } = {}) {
  if (await backendUp(300)) throw new Error("port 47637 is already taken");
  // This checkout's service next to the clone engine, the preset voices and
  // the reading engine's package, as the installer lays them out.
  const runtime = mkdtempSync(join(tmpdir(), "kiv-bench-runtime-"));
  for (const name of ["main.py", "ai_provenance.py"]) copyFileSync(join(repo, "backend", name), join(runtime, name));
  symlinkSync(join(repo, "runtime", "comfyUI"), join(runtime, "comfyUI"));
  symlinkSync(join(resolve(build), "runtime", "tree", "presets"), join(runtime, "presets"));
  const backend = spawn(join(repo, ".venv/bin/python"), ["-u", "main.py"], {
    cwd: runtime,
    stdio: "ignore",
    env: { ...process.env, PYTHONPATH: join(repo, "runtime", "site-packages") },
  });
  const server = await serveDist();
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", ...browserArgs],
  });
  const close = async () => {
    await browser.close();
    server.close();
    backend.kill("SIGTERM");
    rmSync(runtime, { recursive: true, force: true });
  };
  if (!(await backendUp(60_000))) {
    await close();
    throw new Error("the backend did not start");
  }
  return { browser, close };
}
