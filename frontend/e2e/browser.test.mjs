// The built interface in real Chromium against the real backend (see harness.mjs).
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import {
  BACKEND,
  HOST_DEFAULTS,
  TOKEN,
  calls,
  emit,
  frontend,
  openPage,
  shot,
  shots,
  useBrowserHarness,
} from "./harness.mjs";

useBrowserHarness();

describe("interface in Chromium", () => {
  for (const locale of ["fr", "en"]) {
    it(`boots through the starting screen to the main screen (${locale})`, async () => {
      const page = await openPage({
        locale,
        host: { ...HOST_DEFAULTS, start_backend: { gate: "start", value: "Backend started" } },
      });
      await page.locator('[data-screen="starting"]').waitFor();
      const starting =
        locale === "fr"
          ? "Démarrage d'Kiv... (peut prendre quelques minutes)"
          : "Starting Kiv... (may take a few minutes)";
      await page.getByText(starting).waitFor();
      await page.waitForTimeout(300);
      await shot(page, `starting-${locale}`);
      await page.evaluate(() => window.__kivFake.release("start"));
      await page.locator('[data-screen="main"]').waitFor();
      // The engine state comes from the real backend.
      await page
        .getByTestId("engine-status")
        .getByText(locale === "fr" ? "Moteur prêt" : "Engine ready")
        .waitFor();
      assert.deepEqual((await page.evaluate(() => window.__kivFake.calls)).map((c) => c.cmd).slice(0, 2), [
        "check_runtime",
        "start_backend",
      ]);
      assert.equal(await page.evaluate(() => document.documentElement.lang), locale);
      await shot(page, `main-${locale}`);
      await page.context().close();
    });
  }

  it("installs through the setup screen driven by host events, then launches", async () => {
    const page = await openPage({ locale: "fr", host: { ...HOST_DEFAULTS, check_runtime: false } });
    await page.locator('[data-screen="setup"]').waitFor();
    await page.waitForTimeout(700);
    await shot(page, "setup-welcome-fr");
    assert.equal(await page.evaluate(() => window.__kivFake.listeners("install-error")), 1);
    await page.getByRole("button", { name: "EN", exact: true }).click();
    await page.getByText("Configure your local Kiv engine").waitFor();
    await page.waitForTimeout(300);
    await shot(page, "setup-welcome-en");
    await page.getByRole("button", { name: "FR", exact: true }).click();
    await page.getByRole("button", { name: /Configurer le moteur Kiv/ }).click();
    assert.deepEqual((await calls(page, "install_runtime"))[0].args, { locale: "fr" });

    await emit(page, "install-status", "Téléchargement du moteur (partie 2/5)...");
    await emit(page, "install-progress", 42.4);
    await page.getByTestId("setup-percent").getByText("42%").waitFor();
    await page.waitForTimeout(400);
    await shot(page, "setup-downloading-fr");
    // Language switch mid-install: fixed texts change, the host's line stays, events still arrive.
    await page.getByRole("button", { name: "EN", exact: true }).click();
    await page.getByText("Installing your Kiv engine").waitFor();
    await page.getByText("Téléchargement du moteur (partie 2/5)...").waitFor();
    await emit(page, "install-progress", 91);
    await page.getByTestId("setup-percent").getByText("91%").waitFor();
    await page.waitForTimeout(400);
    await shot(page, "setup-downloading-en");

    await emit(
      page,
      "install-error",
      "Part kiv-runtime.zip.003 failed its SHA-256 check: /home/user/.local/share/kiv/kiv-runtime.zip.003",
    );
    await page.getByText("An error occurred").waitFor();
    await shot(page, "setup-error-en");
    await page.getByRole("button", { name: "Retry" }).click();
    await page.getByTestId("setup-percent").getByText("91%").waitFor();
    await emit(page, "install-success", "Runtime installed");
    await page.getByText("Configuration complete!").waitFor();
    await shot(page, "setup-success-en");
    await page.getByRole("button", { name: "FR", exact: true }).click();
    await page.getByText("Configuration réussie !").waitFor();
    await page.waitForTimeout(300);
    await shot(page, "setup-success-fr");
    await page.getByRole("button", { name: /Lancer Kiv/ }).click();
    await page.locator('[data-screen="main"]').waitFor();
    // The language chosen during setup carries over.
    await page.getByText("Lecture et clonage vocal local").waitFor();
    await page.context().close();
  });

  it("switches FR/EN, shows toasts, panels and the update line; Escape closes one overlay at a time", async () => {
    const page = await openPage({ locale: "en" });
    await page.locator('[data-screen="main"]').waitFor();
    await page.getByRole("button", { name: "FR", exact: true }).click();
    await page.getByText("Génération & Qualité").waitFor();
    await page.getByRole("button", { name: "EN", exact: true }).click();
    await page.getByText("Generation & Quality").waitFor();

    // Update check through the host's command.
    await page.getByRole("button", { name: "Check for update" }).click();
    await page.locator(".toast").getByText("Update 2.3.0 is available.", { exact: true }).waitFor();
    await page.getByTestId("update-status").getByText("Update 2.3.0 is available. Faster start.").waitFor();
    await page.getByRole("button", { name: "Get the update" }).click();
    assert.deepEqual(await page.evaluate(() => window.__kivFake.opened), ["https://example.org/kiv-2.3.0.deb"]);
    await page.waitForTimeout(400);
    await shot(page, "main-update-en");

    // Local API panel: the engine passed its check at the start with the
    // host's token, so the examples carry it (masked on screen).
    await page.getByRole("button", { name: "Local API" }).click();
    const example = page.locator('[data-example="reading"]');
    assert.equal(
      await example.textContent(),
      'curl -X POST "http://127.0.0.1:47637/generate_voice" -H "X-Kiv-Token: ••••••••" -F "text=Hello, this is a Kiv generation from a local workflow." -F "input_mode=text" -F "style=reading" -F "reading_voice=M2" -F "quality_mode=moyen" --output "/tmp/kiv-output.wav"',
    );
    await page.keyboard.press("Escape");
    await page.locator('[data-overlay="localApi"]').waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Local API" }).click();
    await page.getByTestId("local-api-status").getByText("Engine ready").waitFor();
    await page.getByRole("button", { name: "Copy", exact: true }).first().click();
    await page.locator(".toast").getByText("Copied.").waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "http://127.0.0.1:47637");
    await shot(page, "local-api-en");
    await page.keyboard.press("Escape");
    await page.locator('[data-overlay="localApi"]').waitFor({ state: "detached" });

    // Legal panel: backdrop click closes, a click inside does not; a second Escape does nothing more.
    await page.getByRole("button", { name: "Terms of use and licenses" }).click();
    await page.getByRole("dialog").getByText("AI transparency — AI Act, Article 50").click();
    await page.locator('[data-overlay="legal"]').waitFor();
    await shot(page, "legal-en");
    await page.keyboard.press("Escape");
    await page.locator('[data-overlay="legal"]').waitFor({ state: "detached" });
    await page.keyboard.press("Escape");
    await page.locator('[data-screen="main"]').waitFor();
    await page.context().close();
  });

  it("outside the host goes straight to the main screen and talks to the backend without a token", async () => {
    const page = await openPage({ locale: "fr", inHost: false });
    await page.locator('[data-screen="main"]').waitFor();
    await page.getByText("Moteur prêt").waitFor();
    await page.context().close();
  });
});

describe("voice card in Chromium", () => {
  const voiceSelect = (page) => page.locator("select.voice-select");
  const storedVoices = (page) =>
    page.evaluate(() => ({
      list: JSON.parse(localStorage.getItem("custom_voices_metadata") || "[]"),
      data: Object.keys(localStorage)
        .filter((key) => key.startsWith("custom_voice_data_"))
        .map((key) => [key, localStorage.getItem(key)]),
    }));

  it("records from the microphone, saves the recording as a voice that survives a reload, and deletes it", async () => {
    const page = await openPage({ locale: "fr", inHost: false });
    await page.locator('[data-screen="main"]').waitFor();
    await page.getByRole("button", { name: "Micro", exact: true }).click();
    const prompt = page.locator(".recording-prompt-card.open");
    await prompt.getByText(/^Pour activer mon clone de voix avec succès/).waitFor();
    await prompt.locator(".recording-time").getByText("00:02").waitFor();
    await shot(page, "voice-recording-fr");
    await page.getByRole("button", { name: "Enregistrement...", exact: true }).click();
    await page.locator(".recording-prompt-card.open").waitFor({ state: "detached" });
    await page.locator(".source-btn").getByText("Voix Micro Enregistrée").waitFor();

    // The name is shown as typed, never interpreted as markup.
    const name = "Ma <b>voix</b> & co";
    await page.getByRole("button", { name: "Sauvegarder comme voix personnalisée..." }).click();
    await page.getByPlaceholder("Nom de la voix (ex: Ma Voix Studio)").fill(name);
    await page.locator(".save-voice-form select").first().selectOption("Femme");
    await page.getByRole("button", { name: "Sauvegarder", exact: true }).click();
    await page.locator(".toast").getByText(`La voix "${name}" a été sauvegardée avec succès !`).waitFor();
    const stored = await storedVoices(page);
    assert.equal(stored.list.length, 1);
    assert.deepEqual(stored.list[0], { id: stored.list[0].id, name, lang: "FR", gender: "Femme" });
    assert.match(stored.list[0].id, /^[a-z0-9]{9,11}$/);
    assert.equal(stored.data.length, 1);
    assert.match(stored.data[0][1], /^data:audio\/webm;codecs=opus;base64,.{200}/);
    assert.equal(await voiceSelect(page).inputValue(), `custom_${stored.list[0].id}`);
    assert.equal(await page.locator("select.voice-select b").count(), 0);

    await page.reload();
    await page.locator('[data-screen="main"]').waitFor();
    const option = voiceSelect(page).locator(`option[value="custom_${stored.list[0].id}"]`);
    assert.equal(await option.textContent(), `\u{1F399}\u{FE0F} ${name} (Femme - FR)`);
    await voiceSelect(page).selectOption(`custom_${stored.list[0].id}`);
    await page.getByRole("checkbox").check();
    await page.waitForTimeout(300);
    await shot(page, "voice-direct-custom-fr");

    // Escape cancels the confirmation; the confirmed deletion removes record and bytes.
    await page.getByRole("button", { name: "Supprimer cette voix personnalisée" }).click();
    await page.getByText("Supprimer définitivement la voix ?").waitFor();
    await page.keyboard.press("Escape");
    await page.getByText("Supprimer définitivement la voix ?").waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Supprimer cette voix personnalisée" }).click();
    await page.getByRole("button", { name: "Oui, supprimer" }).click();
    await page.locator(".toast").getByText(`La voix "${name}" a été supprimée.`).waitFor();
    assert.deepEqual(await storedVoices(page), { list: [], data: [] });
    assert.equal(await voiceSelect(page).inputValue(), "");
    assert.equal(await option.count(), 0);
    await page.context().close();
  });

  for (const [locale, direct, book, reading, reference] of [
    ["fr", "Texte direct", "Livre / document", "Voix de lecture", "Voix de référence"],
    ["en", "Direct text", "Book / document", "Reading voice", "Reference voice"],
  ]) {
    it(`shows the voice card in both modes (${locale})`, async () => {
      const page = await openPage({ locale, inHost: false });
      const card = page.locator('section[data-step="1"]');
      await card.getByText(reference, { exact: true }).waitFor();
      await page.waitForTimeout(300);
      await card.screenshot({ path: join(shots, `voice-card-direct-${locale}.png`) });

      await page.getByRole("button", { name: book, exact: true }).click();
      await card.getByText(reading, { exact: true }).first().waitFor();
      const options = await card.locator("select.reading-voice-select option").allTextContents();
      assert.equal(options.length, 10);
      assert.ok(
        options.every((label) => label.endsWith(" FR)")),
        options.join(", "),
      );
      await page.waitForTimeout(300);
      await card.screenshot({ path: join(shots, `voice-card-document-${locale}.png`) });
      await page.getByRole("button", { name: direct, exact: true }).click();
      await card.getByText(reference, { exact: true }).waitFor();
      await page.context().close();
    });
  }

  it("lists the presets, keeps the consent per source, and refuses a file over 200 MB", async () => {
    const page = await openPage({ locale: "en", inHost: false });
    await page.locator('[data-screen="main"]').waitFor();
    const groups = await voiceSelect(page)
      .locator("optgroup")
      .evaluateAll((nodes) => nodes.map((group) => [group.label, group.querySelectorAll("option").length]));
    assert.deepEqual(groups, [
      ["French Voices (FR) - Women", 6],
      ["French Voices (FR) - Men", 6],
      ["English Voices (EN) - Women", 6],
      ["English Voices (EN) - Men", 6],
    ]);
    await page.waitForTimeout(300);
    await shot(page, "voice-direct-empty-en");

    await page.locator('[data-testid="voice-file-input"]').setInputFiles({
      name: "interview.mp4",
      mimeType: "video/mp4",
      buffer: Buffer.alloc(1024, 7),
    });
    await page.locator(".source-btn").getByText("interview.mp4").waitFor();
    await page.getByRole("checkbox").check();
    await page.getByRole("button", { name: "Save as custom voice..." }).click();
    await page.waitForTimeout(300);
    await shot(page, "voice-direct-upload-en");

    await voiceSelect(page).selectOption("kiv_en_f_04");
    assert.equal(await page.getByRole("checkbox").isChecked(), false);
    assert.equal(await page.locator(".source-row").count(), 0);
    await voiceSelect(page).selectOption("");
    await page.locator(".source-btn").getByText("Audio/Video File").waitFor();

    // The size is checked before anything is read: a sparse file of 200 MB + 1 byte.
    const big = await page.evaluateHandle(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(200 * 1024 * 1024 + 1)], "huge.wav", { type: "audio/wav" }));
      return transfer.files;
    });
    await page.locator('[data-testid="voice-file-input"]').evaluate((input, files) => {
      input.files = files;
      input.dispatchEvent(new Event("change", { bubbles: true }));
    }, big);
    await page.locator(".toast").getByText("This file is larger than 200 MB. Choose a shorter excerpt.").waitFor();
    await page.locator(".source-btn").getByText("Audio/Video File").waitFor();
    await page.context().close();
  });
});

// The RIFF chunks of a WAV file: [id, list type or null] in file order.
function wavChunks(bytes) {
  assert.equal(bytes.toString("latin1", 0, 4), "RIFF");
  assert.equal(bytes.toString("latin1", 8, 12), "WAVE");
  const chunks = [];
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = bytes.toString("latin1", at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    chunks.push([id, id === "LIST" ? bytes.toString("latin1", at + 8, at + 12) : null]);
    at += 8 + size + (size % 2);
  }
  return chunks;
}

// Stream and tags of an audio file as ffprobe reads them.
function probe(bytes, name) {
  const path = join(mkdtempSync(join(tmpdir(), "kiv-e2e-")), name);
  writeFileSync(path, bytes);
  const out = spawnSync(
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
  assert.equal(out.status, 0, out.stderr);
  const info = JSON.parse(out.stdout);
  const stream = info.streams[0];
  const tags = Object.fromEntries(
    Object.entries({ ...info.format?.tags, ...stream.tags }).map(([k, v]) => [k.toLowerCase(), v]),
  );
  return { codec: stream.codec_name, channels: stream.channels, rate: stream.sample_rate, tags };
}

describe("direct generation and export in Chromium", () => {
  const voiceSelect = (page) => page.locator("select.voice-select");
  const directText = (page) =>
    page.getByPlaceholder("Tapez le texte que vous souhaitez faire prononcer à votre clone...");
  const consent = (page) => page.locator("#voice-consent-block input[type=checkbox]");
  const toast = (page, text) => page.locator(".toast").getByText(text, { exact: true });

  // The file the last save_audio_url call named, as the host would write it.
  async function lastSaved(page) {
    const saved = await page.evaluate(() => {
      const call = window.__kivFake.calls.filter((c) => c.cmd === "save_audio_url").at(-1);
      const bytes = call.args.bytes;
      let binary = "";
      for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return { fileName: call.args.fileName, url: call.args.url, size: call.args.size, base64: btoa(binary) };
    });
    return { ...saved, bytes: Buffer.from(saved.base64, "base64") };
  }

  // Sends the generation and waits for its result; answers the forms of the
  // /generate_voice requests as the page sent them (files by name, type and size).
  async function create(page) {
    await page.evaluate((url) => {
      window.__kivForms = [];
      const send = window.fetch;
      window.fetch = function (input, init) {
        if (String(input) === url && init?.body instanceof FormData) {
          window.__kivForms.push(
            [...init.body.entries()].map(([key, value]) => [
              key,
              typeof value === "string" ? value : { name: value.name, type: value.type, size: value.size },
            ]),
          );
        }
        return send.call(this, input, init);
      };
    }, `${BACKEND}/generate_voice`);
    await page.getByRole("button", { name: "Créer la voix", exact: true }).click();
    await page.getByTestId("generation-result").waitFor({ timeout: 180_000 });
    await toast(page, "Audio complet prêt !").waitFor();
    return page.evaluate(() => window.__kivForms);
  }

  it("creates a voice from a preset, in chunks joined into one WAV, plays it and saves WAV, MP3 and OGG", async () => {
    const page = await openPage({
      locale: "fr",
      host: { ...HOST_DEFAULTS, save_audio_url: "/home/user/kiv_ai_cloned_voice" },
    });
    await page.locator('[data-screen="main"]').waitFor();
    await voiceSelect(page).selectOption("kiv_fr_f_01");
    await consent(page).check();
    // Two paragraphs over 600 characters: two requests, one after the other, joined in the page.
    const paragraph = (word) => `${Array.from({ length: 45 }, (_, i) => `${word} ${i + 1}`).join(", ")}.`;
    await directText(page).fill(`${paragraph("Bonjour")}\n\n${paragraph("Merci")}`);
    const tokens = [];
    page.on("request", (r) => r.url() === `${BACKEND}/generate_voice` && tokens.push(r.headers()["x-kiv-token"]));
    const forms = await create(page);
    assert.deepEqual(tokens, [TOKEN, TOKEN]);
    assert.deepEqual(
      forms.map((form) => Object.fromEntries(form).preset_voice),
      ["kiv_fr_f_01", "kiv_fr_f_01"],
    );
    assert.deepEqual(
      forms.map((form) => Object.fromEntries(form).text),
      [paragraph("Bonjour"), paragraph("Merci")],
    );
    await page.waitForTimeout(300);
    await shot(page, "generation-result-fr");

    // Listen: the player really advances through the audio and the visualiser
    // shows meanwhile; Pause stops both.
    await page.evaluate(() => {
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function () {
        window.__kivPlayed = this;
        return play.call(this);
      };
    });
    await page.getByRole("button", { name: "Écouter", exact: true }).click();
    await page.locator(".audio-visualizer").waitFor();
    await page.waitForFunction(() => window.__kivPlayed?.currentTime > 0.5 && !window.__kivPlayed.paused);
    await page.getByRole("button", { name: "Pause", exact: true }).click();
    await page.locator(".audio-visualizer").waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => window.__kivPlayed.paused), true);

    const wav = await lastSavedAfter(page, "wav");
    assert.equal(wav.fileName, "kiv_ai_cloned_voice.wav");
    assert.ok(
      wav.url.startsWith("blob:") && wav.size === wav.bytes.length,
      "the host is handed the Blob's address and size",
    );
    const chunks = wavChunks(wav.bytes);
    assert.deepEqual(
      chunks.filter(([id]) => id === "LIST"),
      [["LIST", "INFO"]],
    );
    assert.ok(wav.bytes.includes(Buffer.from("genere-par-IA")));

    for (const [format, codec] of [
      ["mp3", "mp3"],
      ["ogg", "vorbis"],
    ]) {
      const saved = await lastSavedAfter(page, format);
      assert.equal(saved.fileName, `kiv_ai_cloned_voice.${format}`);
      const info = probe(saved.bytes, saved.fileName);
      assert.deepEqual([info.codec, info.channels, info.rate], [codec, 1, "24000"]);
      assert.match(info.tags.comment, /\[genere-par-IA\]/);
      assert.deepEqual([info.tags.software, info.tags.artist, info.tags.genre], ["Kiv", "Kiv", "AI Generated"]);
    }
    await page.context().close();
  });

  // Picks the format, downloads, waits for the saved toast and answers the file.
  async function lastSavedAfter(page, format) {
    const before = (await calls(page, "save_audio_url")).length;
    await page.getByTestId("export-format").selectOption(format);
    await page.getByRole("button", { name: "Télécharger", exact: true }).click();
    await page.waitForFunction(
      (n) => window.__kivFake.calls.filter((c) => c.cmd === "save_audio_url").length > n,
      before,
      { timeout: 60_000 },
    );
    await toast(page, "Audio enregistré.").first().waitFor();
    return lastSaved(page);
  }

  it("creates a voice from a microphone recording sent under the recording's name", async () => {
    const page = await openPage({ locale: "fr" });
    await page.locator('[data-screen="main"]').waitFor();
    await page.getByRole("button", { name: "Micro", exact: true }).click();
    await page.locator(".recording-prompt-card.open .recording-time").getByText("00:05").waitFor();
    await page.getByRole("button", { name: "Enregistrement...", exact: true }).click();
    await page.locator(".source-btn").getByText("Voix Micro Enregistrée").waitFor();
    await consent(page).check();
    await directText(page).fill("Ceci est ma propre voix, enregistrée au micro.");
    const [form] = await create(page);
    const fields = Object.fromEntries(form);
    assert.equal(fields.preset_voice, undefined);
    assert.equal(fields.reference_audio.name, "recorded_reference.webm");
    assert.match(fields.reference_audio.type, /^audio\/webm/);
    assert.ok(
      fields.reference_audio.size > 10_000,
      `a recording of five seconds: ${fields.reference_audio.size} bytes`,
    );
    await page.context().close();
  });
});

describe("document import in Chromium", () => {
  const fixtures = join(frontend, "tests", "fixtures");
  const BOOK =
    "Le matin se levait sur la ville endormie, et les rues étaient encore vides. Un homme marchait d'un pas magnifique vers la gare." +
    "\n\nLe train partit à l'heure. Personne ne remarqua son départ.\n\nFin.";
  const MANUAL =
    "Getting started\n\nDaily use\n\nGetting started.\n" +
    "The installer puts everything in place. Run make-install once; the make-install step needs no network.\n\n" +
    "Daily use:\nopen a file and press the read button. Reading starts at once.\nYes.";
  const README =
    "Kiv.\n\nKiv reads your documents aloud, on your own machine. See the user guide & the notes.\n\n" +
    "A screenshot of the reading panel\n\nInstall.\n\nDownload the archive.\n\nRun make build.\n\nOn Linux, install ffmpeg first.\n\n" +
    "Command, What it does.\n\nmake build, Builds everything.\n\nmake test, Runs the tests.\n\n" +
    "Note: nothing leaves your machine.\nNot even a word.\n\nMade with care \u2014 2026\n\nLicence: MIT";

  async function documentPanel(locale) {
    const page = await openPage({ locale });
    const workerNotes = [];
    page.on("console", (msg) => {
      if (/fake worker/i.test(msg.text())) workerNotes.push(msg.text());
    });
    await page.locator('[data-screen="main"]').waitFor();
    await page.getByRole("button", { name: locale === "fr" ? "Livre / document" : "Book / document" }).click();
    return { page, workerNotes };
  }
  const area = (page) => page.locator("textarea.document-textarea");
  const statusLine = (page) => page.locator(".document-status-line");
  const figures = (page) => page.locator(".document-stat dd").allTextContents();

  it("imports each kind of file through the panel's file input", async () => {
    const { page, workerNotes } = await documentPanel("fr");
    const input = page.locator('input[type="file"]');
    assert.equal(
      await input.getAttribute("accept"),
      ".pdf,.txt,.md,.markdown,.csv,.srt,.vtt,.log,.docx,.epub,text/plain,application/pdf,application/vnd.openxmlformats-officedocument.wordprocessingml.document,application/epub+zip",
    );
    const ready = "Document extrait et nettoyé. Vous pouvez lancer la lecture continue.";
    const cases = [
      // file, status line, pill state, document text afterwards (null: unchanged), figures
      ["book.pdf", ready, "ready", BOOK, ["34", "1", "~1 min", "194"]],
      ["manual.pdf", ready, "ready", MANUAL, null],
      // Read with the fonts and glyphs of pdf.js's operator list.
      [
        "ligatures.pdf",
        ready,
        "ready",
        "Le fichier, l'effet, définir, fleur, efficace, raffle.\nSans ligature: fichier.",
        null,
      ],
      [
        "accents.pdf",
        ready,
        "ready",
        "Préface.\nLe projet a démarré en 2004 à bas coût;\nil fut conçu pour être naïf, sûr et même drôle.\n" +
          "À l'École, Ève lit Čapek, Ångström et señor Muñoz.\nPOUR ÔTER L'HÔTEL OÙ ÇA SE PASSE, GARÇON. Ça va.",
        null,
      ],
      ["readme.md", ready, "ready", README, null],
      [
        "lettre.docx",
        ready,
        "ready",
        "Chapitre premier\n\nIl était une fois une lettre écrite à la main.\n\nElle disait: reviens vite!",
        null,
      ],
      [
        "roman.epub",
        ready,
        "ready",
        "Introduction\n\nAu commencement.\n\nChapitre neuf\n\nNeuf lignes\n\net la suite\n\nChapitre dix\n\nUn\n\nDeux\n\nDernier mot",
        null,
      ],
      ["ancien.txt", ready, "ready", "Été à Noël.\nLigne deux coupée en fin.", ["8", "1", "~1 min", "37"]],
      ["table.xlsx", "Format non supporté. Utilisez PDF, DOCX, EPUB, TXT ou Markdown.", "error", null, null],
      ["damaged.pdf", "Impossible d'importer ce PDF : le fichier est endommagé ou incomplet.", "error", null, null],
      [
        "locked.pdf",
        "Ce PDF est protégé par un mot de passe. Retirez la protection puis importez-le à nouveau.",
        "error",
        null,
        null,
      ],
      [
        "scan.pdf",
        "Ce PDF ne contient pas de texte lisible (pages scannées ou images). Utilisez un PDF avec une couche de texte.",
        "error",
        null,
        null,
      ],
    ];
    let text = "";
    let chip = "";
    for (const [file, status, state, expected, stats] of cases) {
      await input.setInputFiles(join(fixtures, file));
      await page.locator(`.document-status-pill.${state}`).waitFor({ timeout: 20_000 });
      const line = await statusLine(page).textContent();
      assert.equal(line, status, file);
      if (state === "error") assert.equal(await page.locator(".toast").textContent(), line, file);
      // A file that cannot be read leaves the last document's name with its text.
      if (state !== "error") chip = file;
      assert.equal(await page.locator(".document-file-chip").textContent(), chip, file);
      if (expected !== null) text = expected;
      assert.equal(await area(page).inputValue(), text, file);
      if (stats) assert.deepEqual(await figures(page), stats, file);
      if (file === "book.pdf") await shot(page, "document-pdf-fr");
    }
    assert.deepEqual(workerNotes, [], "pdf.js ran its worker");
    assert.equal(
      await page.evaluate(() => typeof window.pdfjsWorker),
      "undefined",
      "the worker's code stayed off the page",
    );
    await page.context().close();
  });

  // Files that cannot be read, each with the reason the interface gives.
  const unreadable = (dir) => {
    const book = readFileSync(join(fixtures, "book.pdf"));
    const files = [
      ["livre.epub", Buffer.from("<html><body>Pas un livre.</body></html>")],
      ["coupé.pdf", book.subarray(0, Math.floor(book.length / 3))],
      ["notes.txt", Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7919 + 13) % 256))],
    ];
    return files.map(([name, bytes]) => {
      writeFileSync(join(dir, name), bytes);
      return join(dir, name);
    });
  };
  const REASONS = {
    fr: [
      "Impossible d'importer ce fichier : ce n'est pas un fichier EPUB valide (archive ZIP illisible ou incomplète).",
      "Impossible d'importer ce PDF : le fichier est endommagé ou incomplet.",
      "Impossible d'importer ce fichier : ce n'est pas un fichier texte.",
    ],
    en: [
      "Unable to import this file: it is not a valid EPUB file (unreadable or incomplete ZIP archive).",
      "Unable to import this PDF: the file is damaged or incomplete.",
      "Unable to import this file: it is not a text file.",
    ],
  };

  for (const locale of ["fr", "en"]) {
    it(`a failed import leaves the document, its name, its figures and its reading as they were (${locale})`, async () => {
      const { page } = await documentPanel(locale);
      const input = page.locator('input[type="file"]');
      await input.setInputFiles(join(fixtures, "book.pdf"));
      await page.locator(".document-status-pill.ready").waitFor({ timeout: 20_000 });
      // A reading prepared, then stopped: it continues at its block.
      await page.getByRole("button", { name: locale === "fr" ? "Préparer la lecture" : "Prepare reading" }).click();
      await page.getByRole("button", { name: "Pause", exact: true }).waitFor({ timeout: 60_000 });
      await page.getByRole("button", { name: locale === "fr" ? "Arrêter" : "Stop", exact: true }).click();
      const resume = page.getByTestId("reader-continue");
      await resume.waitFor();
      const before = {
        chip: await page.locator(".document-file-chip").textContent(),
        text: await area(page).inputValue(),
        figures: await figures(page),
        resume: await resume.textContent(),
      };
      assert.deepEqual([before.chip, before.text], ["book.pdf", BOOK]);
      const dir = mkdtempSync(join(tmpdir(), "kiv-unreadable-"));
      for (const [i, file] of unreadable(dir).entries()) {
        await input.setInputFiles(file);
        await page.locator(".document-status-pill.error").waitFor({ timeout: 20_000 });
        const reason = REASONS[locale][i];
        assert.equal(await statusLine(page).textContent(), reason, file);
        await page.locator(".toast").getByText(reason).waitFor();
        assert.deepEqual(
          {
            chip: await page.locator(".document-file-chip").textContent(),
            text: await area(page).inputValue(),
            figures: await figures(page),
            resume: await resume.textContent(),
          },
          before,
          file,
        );
      }
      rmSync(dir, { recursive: true, force: true });
      await page.context().close();
    });
  }

  it("asks before clearing 800 characters and clears 799 at once", async () => {
    const { page } = await documentPanel("en");
    const clear = page.getByRole("button", { name: "Clear", exact: true });
    await area(page).fill(`  ${"a".repeat(800)}  `);
    await page.getByText("Long text ready to clean and split.").waitFor();
    await clear.click();
    const dialog = page.getByRole("dialog", { name: "This text is long. Do you really want to clear everything?" });
    await dialog.waitFor();
    await page.waitForTimeout(300);
    await shot(page, "clear-confirmation-en");
    await dialog.getByRole("button", { name: "Cancel", exact: true }).last().click();
    await dialog.waitFor({ state: "detached" });
    assert.equal((await area(page).inputValue()).trim().length, 800);
    await clear.click();
    await page.locator('[data-overlay="clearConfirmation"]').click({ position: { x: 5, y: 5 } });
    await dialog.waitFor({ state: "detached" });
    assert.equal((await area(page).inputValue()).trim().length, 800);
    await clear.click();
    await dialog.getByRole("button", { name: "Clear", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(await area(page).inputValue(), "");
    await page.getByText("Add a file or paste long text.").waitFor();

    await area(page).fill("b".repeat(799));
    await clear.click();
    assert.equal(await area(page).inputValue(), "");
    assert.equal(await page.getByRole("dialog").count(), 0);
    await page.context().close();
  });

  for (const locale of ["fr", "en"]) {
    it(`shows the content card in both modes (${locale})`, async () => {
      const page = await openPage({ locale });
      await page.locator('[data-screen="main"]').waitFor();
      const card = page.locator('.step-card[data-step="2"]');
      await card.locator(".content-mode-selector").waitFor();
      await card.screenshot({ path: join(shots, `content-direct-${locale}.png`) });
      await page.getByRole("button", { name: locale === "fr" ? "Livre / document" : "Book / document" }).click();
      await page.locator('input[type="file"]').setInputFiles(join(fixtures, "book.pdf"));
      await page.locator(".document-status-pill.ready").waitFor({ timeout: 20_000 });
      await page.waitForTimeout(300);
      await card.screenshot({ path: join(shots, `content-document-${locale}.png`) });
      await page.context().close();
    });
  }
});
