// Accessibility in real Chromium at the window's size: axe-core over every
// screen and overlay in both languages, the keyboard road, and a screenshot of
// each state for a look.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { HOST_DEFAULTS, emit, openPage, shot, useBrowserHarness } from "./harness.mjs";

useBrowserHarness();

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// Per language, the few texts the walk presses.
const T = {
  fr: {
    configure: /Configurer le moteur Kiv/,
    retry: "Réessayer",
    legal: "Conditions d'utilisation et licences",
    localApi: "API locale",
    update: "Rechercher une mise à jour",
    learnMore: "En savoir plus",
    agree: "J'ai lu et je comprends mes obligations",
    deleteVoice: "Supprimer cette voix personnalisée",
    cancel: "Annuler",
    saveAs: "Sauvegarder comme voix personnalisée...",
  },
  en: {
    configure: /Configure the Kiv engine/,
    retry: "Retry",
    legal: "Terms of use and licenses",
    localApi: "Local API",
    update: "Check for update",
    learnMore: "Learn more",
    agree: "I have read and understand my obligations",
    deleteVoice: "Delete this custom voice",
    cancel: "Cancel",
    saveAs: "Save as custom voice...",
  },
};

// A saved voice in the page's list, so that its deletion can be asked for.
const SAVED_VOICE = { id: "a11yvoice1", name: "Studio", lang: "FR", gender: "Femme" };
const withSavedVoice = `localStorage.setItem("custom_voices_metadata", ${JSON.stringify(JSON.stringify([SAVED_VOICE]))});`;

// Finite animations (panel and toast entrances) are let finish so that colours
// are measured as they end up.
async function settle(page) {
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((animation) => animation.effect?.getComputedTiming().endTime !== Infinity)
        .map((animation) => animation.finished.catch(() => {})),
    ),
  );
}

// axe-core's findings that matter (every impact but "minor"), as readable lines.
async function audit(page) {
  await settle(page);
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  const { violations } = await page.evaluate(() => window.axe.run(document));
  return violations
    .filter((violation) => violation.impact !== "minor")
    .flatMap((violation) =>
      violation.nodes.map((node) => `${violation.id} (${violation.impact}) at ${node.target.join(" ")}: ${node.failureSummary}`),
    );
}

// Audits the page as it stands and keeps a screenshot of it; a main screen is
// also shot at its whole height so that what lies below the fold is seen too.
function walker(locale) {
  const findings = [];
  return {
    findings,
    async check(page, state) {
      for (const line of await audit(page)) findings.push(`${state}-${locale}: ${line}`);
      await shot(page, `${state}-${locale}`);
    },
    async checkTall(page, state) {
      await this.check(page, state);
      const height = await page.locator(".container").evaluate((element) => element.scrollHeight);
      const viewport = page.viewportSize();
      await page.setViewportSize({ width: viewport.width, height: Math.max(height, viewport.height) });
      await shot(page, `${state}-${locale}-full`);
      await page.setViewportSize(viewport);
    },
  };
}

describe("accessibility in Chromium", () => {
  for (const locale of ["fr", "en"]) {
    it(`starting and setup screens have no accessibility violation (${locale})`, async () => {
      const walk = walker(locale);
      let page = await openPage({ locale, host: { ...HOST_DEFAULTS, start_backend: { gate: "start", value: "Backend started" } } });
      await page.locator('[data-screen="starting"]').waitFor();
      await walk.check(page, "starting");
      await page.context().close();

      page = await openPage({ locale, host: { ...HOST_DEFAULTS, check_runtime: false } });
      await page.locator('[data-screen="setup"]').waitFor();
      await walk.check(page, "setup-welcome");
      await page.getByRole("button", { name: T[locale].configure }).click();
      await emit(page, "install-status", locale === "fr" ? "Téléchargement du moteur (partie 2/5)..." : "Downloading the engine (part 2/5)...");
      await emit(page, "install-progress", 42);
      await page.getByTestId("setup-percent").getByText("42%").waitFor();
      await walk.check(page, "setup-downloading");
      await emit(page, "install-error", "Part kiv-runtime.zip.003 failed its SHA-256 check: /home/user/.local/share/kiv/kiv-runtime.zip.003");
      await page.locator('[data-step="error"]').waitFor();
      await walk.check(page, "setup-error");
      await page.getByRole("button", { name: T[locale].retry }).click();
      await emit(page, "install-success", "Runtime installed");
      await page.locator('[data-step="success"]').waitFor();
      await walk.check(page, "setup-success");
      await page.context().close();
      assert.deepEqual(walk.findings, []);
    });

    it(`main screen, its panels and toasts have no accessibility violation (${locale})`, async () => {
      const walk = walker(locale);
      const t = T[locale];
      const page = await openPage({ locale, init: withSavedVoice });
      await page.locator('[data-screen="main"]').waitFor();
      await page.getByTestId("engine-status").getByText(locale === "fr" ? "Moteur prêt" : "Engine ready").waitFor();
      await walk.checkTall(page, "main-direct");

      // The update line and its toasts, available then failed.
      await page.getByRole("button", { name: t.update }).click();
      await page.locator('.toast[data-type="success"]').waitFor();
      await page.locator(".update-status.available").waitFor();
      await walk.check(page, "toast-success");
      await page.evaluate(() => (window.__kivFake.config.get_update_manifest = { reject: "offline" }));
      await page.getByRole("button", { name: t.update }).click();
      await page.locator('.toast[data-type="error"]').waitFor();
      await page.locator(".update-status.error").waitFor();
      await walk.check(page, "toast-error");

      for (const [name, overlay] of [
        [t.legal, "legal"],
        [t.localApi, "localApi"],
        [t.learnMore, "consent"],
      ]) {
        await page.getByRole("button", { name, exact: true }).click();
        await page.locator(`[data-overlay="${overlay}"]`).waitFor();
        await walk.check(page, `panel-${overlay}`);
        await page.keyboard.press("Escape");
        await page.locator(`[data-overlay="${overlay}"]`).waitFor({ state: "detached" });
      }

      // A saved voice waiting for its deletion to be confirmed.
      await page.locator("select.voice-select").selectOption(`custom_${SAVED_VOICE.id}`);
      await page.getByRole("button", { name: t.deleteVoice }).click();
      await page.locator(".voice-delete-confirm").waitFor();
      await walk.check(page, "voice-delete-confirm");
      await page.keyboard.press("Escape");

      // An uploaded reference with the form that saves it as a voice.
      await page.locator("select.voice-select").selectOption("");
      await page.locator('[data-testid="voice-file-input"]').setInputFiles({ name: "interview.wav", mimeType: "audio/wav", buffer: Buffer.alloc(1024, 7) });
      await page.getByRole("button", { name: t.saveAs }).click();
      await page.locator(".save-voice-form").waitFor();
      await walk.checkTall(page, "voice-save-form");
      await page.context().close();
      assert.deepEqual(walk.findings, []);
    });
  }
});
