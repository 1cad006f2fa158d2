// Accessibility in real Chromium at the window's size: axe-core over every
// screen and overlay in both languages, the keyboard road, and a screenshot of
// each state for a look.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { HOST_DEFAULTS, emit, frontend, openPage, shot, useBrowserHarness } from "./harness.mjs";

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
    yesDelete: "Oui, supprimer",
    clear: "Vider",
    document: "Livre / document",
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
    yesDelete: "Yes, delete",
    clear: "Clear",
    document: "Book / document",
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
      violation.nodes.map(
        (node) => `${violation.id} (${violation.impact}) at ${node.target.join(" ")}: ${node.failureSummary}`,
      ),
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

// The controls a keyboard should reach in `scope`: shown, enabled, not inert.
// Each is tagged with its index so that the Tab walk can say which it met.
function tagControls(page, scope) {
  return page.evaluate((selector) => {
    const root = document.querySelector(selector);
    const all = [...root.querySelectorAll("button, select, input, textarea, a[href], [tabindex]:not([tabindex='-1'])")];
    const shown = all.filter(
      (el) =>
        !el.disabled &&
        !el.closest("[inert]") &&
        !el.hidden &&
        el.getClientRects().length > 0 &&
        getComputedStyle(el).visibility !== "hidden",
    );
    shown.forEach((el, index) => (el.__kbdIndex = index));
    return shown.map((el) => el.outerHTML.slice(0, 120));
  }, scope);
}

// What has the focus: its tag index, whether a ring is drawn around it (for a
// switch, around its track), whether it sits in a dimmed card, and its role
// and accessible name as assistive technology gets them.
async function focused(page) {
  const state = await page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    const drawn = el.matches(".switch input") ? el.nextElementSibling : el;
    const style = getComputedStyle(drawn);
    const ring =
      style.outlineStyle !== "none" &&
      parseFloat(style.outlineWidth) >= 1 &&
      !/rgba\(.*, 0\)$/.test(style.outlineColor);
    return { index: el.__kbdIndex ?? null, ring, dimmed: el.closest(".disabled-step") !== null };
  });
  if (!state) return null;
  const line = (await page.locator(":focus").ariaSnapshot()).split("\n")[0];
  const [, role, name = ""] = line.match(/^- (\w+)(?: "(.*?)")?/) ?? [null, "?", ""];
  return { ...state, role, name };
}

// Presses Tab until the focus comes back to where it started; the stops met.
async function tabRound(page) {
  const stops = [];
  for (let press = 0; press < 120; press += 1) {
    await page.keyboard.press("Tab");
    const stop = await focused(page);
    if (!stop) continue;
    if (stops.length > 0 && stop.index === stops[0].index) return stops;
    stops.push(stop);
  }
  return stops;
}

describe("accessibility in Chromium", () => {
  for (const locale of ["fr", "en"]) {
    it(`starting and setup screens have no accessibility violation (${locale})`, async () => {
      const walk = walker(locale);
      let page = await openPage({
        locale,
        host: { ...HOST_DEFAULTS, start_backend: { gate: "start", value: "Backend started" } },
      });
      await page.locator('[data-screen="starting"]').waitFor();
      await walk.check(page, "starting");
      await page.context().close();

      page = await openPage({ locale, host: { ...HOST_DEFAULTS, check_runtime: false } });
      await page.locator('[data-screen="setup"]').waitFor();
      await walk.check(page, "setup-welcome");
      await page.getByRole("button", { name: T[locale].configure }).click();
      await emit(
        page,
        "install-status",
        locale === "fr" ? "Téléchargement du moteur (partie 2/5)..." : "Downloading the engine (part 2/5)...",
      );
      await emit(page, "install-progress", 42);
      await page.getByTestId("setup-percent").getByText("42%").waitFor();
      await walk.check(page, "setup-downloading");
      await emit(
        page,
        "install-error",
        "Part kiv-runtime.zip.003 failed its SHA-256 check: /home/user/.local/share/kiv/kiv-runtime.zip.003",
      );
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
      await page
        .getByTestId("engine-status")
        .getByText(locale === "fr" ? "Moteur prêt" : "Engine ready")
        .waitFor();
      await walk.checkTall(page, "main-direct");

      // The host reports its backend's end: the engine row says unreachable
      // (until the next good read) beside the still dimmed third card.
      await emit(page, "backend-exited", { code: null, signal: 9, last_log_line: "" });
      await page.locator('[data-testid="engine-status"][data-state="unreachable"]').waitFor();
      await walk.check(page, "engine-unreachable");

      // The update line and its toasts, available then failed.
      await page.getByRole("button", { name: t.update }).click();
      await page.locator('.toast[data-type="success"]').waitFor();
      await page.locator(".update-status.available").waitFor();
      await walk.check(page, "toast-success");
      await page.evaluate(() => (window.__kivFake.commands.get_update_manifest = { reject: "offline" }));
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
      await page
        .locator('[data-testid="voice-file-input"]')
        .setInputFiles({ name: "interview.wav", mimeType: "audio/wav", buffer: Buffer.alloc(1024, 7) });
      await page.getByRole("button", { name: t.saveAs }).click();
      await page.locator(".save-voice-form").waitFor();
      await walk.checkTall(page, "voice-save-form");

      // A preset voice and a long text: the third card comes alive, and
      // clearing the text asks first.
      await page.locator("select.voice-select").selectOption(locale === "fr" ? "kiv_fr_f_01" : "kiv_en_f_01");
      await page.locator("textarea.input-area").fill("a".repeat(800));
      await page.locator('.step-card[data-step="3"]:not(.disabled-step)').waitFor();
      await walk.checkTall(page, "main-direct-ready");
      await page.getByRole("button", { name: t.clear, exact: true }).click();
      await page.locator('[data-overlay="clearConfirmation"]').waitFor();
      await walk.check(page, "panel-clearConfirmation");
      await page.keyboard.press("Escape");
      await page.locator('[data-overlay="clearConfirmation"]').waitFor({ state: "detached" });

      // The document mode, empty and then with an imported book.
      await page.getByRole("button", { name: t.document, exact: true }).click();
      await page.locator(".document-panel").waitFor();
      await walk.checkTall(page, "main-document-empty");
      await page
        .locator('.document-panel input[type="file"]')
        .setInputFiles(join(frontend, "tests", "fixtures", "book.pdf"));
      await page.locator(".document-status-pill.ready").waitFor({ timeout: 20_000 });
      await walk.checkTall(page, "main-document");
      await page.context().close();
      assert.deepEqual(walk.findings, []);
    });
  }
  it("the main screen and its panels go by keyboard alone: every control reached, named in the language, its focus drawn", async () => {
    const names = {};
    for (const locale of ["fr", "en"]) {
      const t = T[locale];
      const page = await openPage({ locale });
      await page.locator('[data-screen="main"]').waitFor();
      const problems = [];
      const walk = async (scope, where) => {
        const controls = await tagControls(page, scope);
        const stops = await tabRound(page);
        for (const stop of stops) {
          const what = `${where}: ${stop.role} "${stop.name}"`;
          if (stop.index === null) problems.push(`${what} is outside ${scope}`);
          if (stop.name.trim() === "") problems.push(`${what} has no accessible name`);
          if (!stop.ring) problems.push(`${what} shows no focus ring`);
          if (stop.dimmed) problems.push(`${what} is inside a dimmed card`);
        }
        const reached = new Set(stops.map((stop) => stop.index));
        controls.forEach(
          (html, index) => reached.has(index) || problems.push(`${where}: never reached by Tab: ${html}`),
        );
        return stops.map((stop) => stop.name);
      };
      names[locale] = await walk("main", "main screen");

      // Each panel opens from the keyboard (Enter, then Space), starts on its
      // close button, keeps Tab inside itself, and gives the focus back to its
      // opener when Escape closes it.
      for (const [index, [opener, overlay]] of [
        [t.legal, "legal"],
        [t.localApi, "localApi"],
        [t.learnMore, "consent"],
      ].entries()) {
        await page.getByRole("button", { name: opener, exact: true }).focus();
        await page.keyboard.press(index % 2 === 0 ? "Enter" : "Space");
        await page.locator(`[data-overlay="${overlay}"]`).waitFor();
        const first = await focused(page);
        assert.deepEqual(
          [first?.role, first?.name],
          ["button", t.cancel],
          `${overlay}: focus starts on the close button`,
        );
        names[locale].push(...(await walk('[role="dialog"]', `panel ${overlay}`)));
        await page.keyboard.press("Escape");
        await page.locator(`[data-overlay="${overlay}"]`).waitFor({ state: "detached" });
        assert.equal((await focused(page))?.name, opener, `${overlay}: focus back on its opener`);
      }

      // With a voice and a text, then in the document mode with a book, the
      // third card's controls join the round.
      await page.locator("select.voice-select").selectOption("kiv_fr_f_01");
      await page.getByRole("checkbox").check();
      await page.locator("textarea.input-area").fill("Bonjour.");
      await page.locator('.step-card[data-step="3"]:not(.disabled-step)').waitFor();
      names[locale].push(...(await walk("main", "direct mode with a text")));
      await page.getByRole("button", { name: t.document, exact: true }).click();
      await page
        .locator('.document-panel input[type="file"]')
        .setInputFiles(join(frontend, "tests", "fixtures", "book.pdf"));
      await page.locator(".document-status-pill.ready").waitFor({ timeout: 20_000 });
      names[locale].push(...(await walk("main", "document mode")));
      assert.deepEqual(problems, []);
      await page.context().close();
    }
    // A name that stays the same in both languages was not translated.
    assert.equal(names.fr.length, names.en.length);
    const untranslated = names.fr.filter((name, index) => name === names.en[index] && !["FR", "EN"].includes(name));
    assert.deepEqual(untranslated, []);
  });

  it("keys act on the controls: language, consent, and a voice deletion asked, cancelled and confirmed", async () => {
    const t = T.fr;
    const page = await openPage({
      locale: "fr",
      init: withSavedVoice,
      host: { ...HOST_DEFAULTS, delete_custom_voice: "Voice deleted" },
    });
    await page.locator('[data-screen="main"]').waitFor();
    await page.getByRole("button", { name: "EN", exact: true }).focus();
    await page.keyboard.press("Space");
    await page.getByText("Local voice reading and cloning").waitFor();
    await page.getByRole("button", { name: "FR", exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.getByText("Lecture et clonage vocal local").waitFor();

    // The consent panel's own button ticks the box and hands the focus back.
    await page.getByRole("button", { name: t.learnMore, exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: t.agree }).focus();
    await page.keyboard.press("Space");
    await page.locator('[data-overlay="consent"]').waitFor({ state: "detached" });
    assert.equal(await page.getByRole("checkbox").isChecked(), true);
    assert.equal((await focused(page))?.name, t.learnMore);
    await page.getByRole("checkbox").focus();
    await page.keyboard.press("Space");
    assert.equal(await page.getByRole("checkbox").isChecked(), false);

    // Asked: the focus waits on the harmless answer; Escape puts it back on
    // the delete button; confirmed, it lands on the voice list.
    await page.locator("select.voice-select").selectOption(`custom_${SAVED_VOICE.id}`);
    await page.getByRole("button", { name: t.deleteVoice }).focus();
    await page.keyboard.press("Enter");
    assert.equal((await focused(page))?.name, t.cancel);
    await page.keyboard.press("Escape");
    await page.locator(".voice-delete-confirm").waitFor({ state: "detached" });
    assert.equal((await focused(page))?.name, t.deleteVoice);
    await page.keyboard.press("Space");
    await page.keyboard.press("Shift+Tab");
    assert.equal((await focused(page))?.name, t.yesDelete);
    await page.keyboard.press("Enter");
    await page.locator(".toast").getByText(`La voix "${SAVED_VOICE.name}" a été supprimée.`).waitFor();
    assert.equal((await focused(page))?.role, "combobox");
    await page.context().close();
  });
});
