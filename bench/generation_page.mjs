// Times the page's generation request against curl for the same request:
// the built interface in Chromium (served as the host serves it) presses
// "Create voice" with a preset and a short text; curl posts the same form.
// Runs interleaved on one backend so both see the same load; prints the
// median of each and their ratio.
import { execFileSync } from "node:child_process";
import { BACKEND, PAGE, median, startPageBench } from "./page_bench.mjs";

const RUNS = 7;
const TEXT = "Bonjour, ceci est une mesure du temps de génération de la page.";
const PRESET = "kiv_fr_f_01";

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

const { browser, close } = await startPageBench({ build: process.argv[2] });
try {
  const page = await browser.newPage({ locale: "en-US" });
  await page.goto(PAGE);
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
    `curl ${c.toFixed(0)} ms; ratio ${(o / c).toFixed(2)}x (no aim: reported for comparison)`);
} finally {
  await close();
}
