"""The user's whole road in the real Kiv window, on a fresh machine: the setup
screen installs the engine from the runtime archive this build published, the
main screen makes speech from a preset and from an uploaded voice, that voice
is saved, found again after a restart, used and deleted; a PDF and an EPUB
are imported and the book is read aloud segment after segment, paused,
resumed in the other language, stopped and exported; a long generation is
cancelled and the engine reset; the expressive engine is installed from the
build's archive and speaks with two emotions; and the window closes leaving
no process and nothing but Kiv's own files behind.

Every saved file goes through the native save dialog (answered by the portal
stand-in) and must carry the AI-provenance marker. The steps share one HOME
and run in order; each opens the window it needs."""
import base64
import contextlib
import io
import json
import os
import signal
import struct
import subprocess
import urllib.request
import zipfile
from pathlib import Path

import pytest
from conftest import (
    BUILD,
    KivWindow,
    click,
    cmdline,
    listener_pids,
    page_text,
    pids_running_from,
    port_busy,
    wait_for,
    wait_until,
)
from test_voice_library import choose_file, choose_option, stored_list, type_into

BACKEND_PORT, SIDECAR_PORT = 47637, 47638
PRESET_TEXT = "Bonjour, je lis ce texte avec une voix préenregistrée."
CLONE_TEXT = "Et maintenant je parle avec la voix que vous venez de me donner."
# A letter of two PDF pages, and a book of four chapters whose lengths make
# four reading segments (two chapters never fit in one).
LETTER = [["Madame, je vous écris depuis le port de Brest,", "où le navire attend la marée."],
          ["Je reviendrai au printemps et je frapperai trois coups."]]
CHAPTERS = [
    "Chapitre premier. Le phare de l'île se dressait au bout de la jetée, blanc et rouge sous le ciel "
    "d'automne. Chaque soir, la gardienne montait les cent douze marches pour allumer la lanterne, puis "
    "elle s'asseyait près de la vitre et regardait passer les bateaux.",
    "Chapitre deux. Un matin de novembre, une barque sans rameur vint s'échouer sur les galets. Elle "
    "portait un coffre de bois noir, fermé par une serrure de cuivre que le sel avait rongée. La gardienne "
    "le traîna jusqu'à la cuisine, le sécha près du poêle et attendit la nuit pour l'ouvrir. À l'intérieur, "
    "elle trouva des lettres liées par un ruban bleu, toutes adressées à une femme qui portait son nom. "
    "Les plus anciennes dataient d'un siècle. L'écriture était fine et penchée, l'encre presque effacée "
    "par endroits. Elle lut la première à voix haute, lentement, comme on lit une histoire à un enfant, "
    "et le vent qui frappait les volets sembla se taire pour l'écouter jusqu'au bout.",
    "Chapitre trois. Les lettres racontaient un voyage vers le nord, des ports gelés, un navire pris dans "
    "les glaces pendant tout un hiver. L'auteur promettait de revenir au printemps et de frapper trois "
    "coups à la porte du phare.",
    "Chapitre quatre. Le printemps revint sur l'île avec les hirondelles et les premières tempêtes douces. "
    "La gardienne avait rangé les lettres dans le tiroir de la table, sous la carte marine, et chaque "
    "soir elle en relisait une avant de monter allumer la lanterne. Un soir d'avril, alors que la mer "
    "était d'huile et que la lumière tournait déjà au-dessus de la baie, elle entendit trois coups "
    "frappés à la porte d'en bas. Elle descendit les cent douze marches sans se presser, une lampe à la "
    "main, en se disant que ce n'était sans doute que le vent. Sur le seuil se tenait un jeune homme "
    "trempé, un sac de marin sur l'épaule, qui lui demanda si elle connaissait la femme des lettres.",
]


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    assert not port_busy(BACKEND_PORT) and not port_busy(SIDECAR_PORT), "a port of Kiv is already taken"
    home = tmp_path_factory.mktemp("kiv-road")
    yield home
    # Whatever a failed step left running from this HOME.
    for pid in processes_of(home) + pids_running_from(home):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def test_the_road_from_a_fresh_machine(home, tmp_path):
    data = home / ".local/share/kiv"
    saved = tmp_path / "saved"

    # --- Fresh machine: the setup screen installs the engine. ---------------
    with KivWindow(BUILD, home=home) as kiv:
        kiv.wait_for_page()
        wait_for(kiv, "document.querySelector('[data-screen]')?.dataset.screen === 'setup'", 30, "the setup screen")
        assert not data.exists()
        click(kiv, "EN")
        click(kiv, "Configure the Kiv engine")
        shown = set()

        def installed():
            percent = page_text(kiv, "[data-testid=setup-percent]")
            if percent:
                shown.add(int(percent.rstrip("%")))
            return kiv.run("return document.querySelector('main')?.dataset.step") == "success"

        wait_until(installed, 120, "the end of the installation", lambda: page_text(kiv, "body"))
        assert any(0 < p < 100 for p in shown), f"no progress was shown on the way: {sorted(shown)}"
        click(kiv, "Launch Kiv")
        wait_for(kiv, "document.querySelector('[data-screen]')?.dataset.screen === 'main'", 90, "the main screen")
        watch_toasts(kiv)

        # A preset voice: the clone engine speaks with it.
        choose_option(kiv, "select.voice-select", "kiv_fr_f_01")
        tick_consent(kiv)
        set_text(kiv, "textarea[aria-label='Direct text']", PRESET_TEXT)
        preset_wav = create_and_save(kiv, saved / "preset.wav")
        assert info_comment(preset_wav).startswith("[fidelity] ")

        # An uploaded recording as the reference, then kept as a custom voice.
        upload = spoken_wav(tmp_path / "ma_voix.wav", "Voici ma voix, enregistrée chez moi pour que Kiv apprenne "
                                                      "à parler comme moi pendant quelques secondes.")
        choose_option(kiv, "select.voice-select", "")
        choose_file(kiv, "ma_voix.wav", "audio/wav", upload)
        wait_for(kiv, "document.querySelector('.source-btn')?.textContent === 'ma_voix.wav'", 5, "the upload")
        tick_consent(kiv)
        set_text(kiv, "textarea[aria-label='Direct text']", CLONE_TEXT)
        cloned_wav = create_and_save(kiv, saved / "cloned.wav")
        assert info_comment(cloned_wav).startswith("[fidelity] ")
        assert pcm(cloned_wav) != pcm(preset_wav)

        click(kiv, "Save as custom voice...")
        type_into(kiv, ".save-voice-name", "Ma voix")
        choose_option(kiv, ".save-voice-form select:first-of-type", "Femme")
        click(kiv, "Save")
        wait_toast(kiv, 'Voice "Ma voix" was saved successfully!')
        [voice] = stored_list(kiv)
        assert (data / "voices" / f"{voice['id']}.wav").read_bytes() == upload
        close_and_check(kiv, home)

    # --- A restart: the voice is still there; the language changes. ---------
    with KivWindow(BUILD, home=home) as kiv:
        open_main_screen(kiv)
        option = f"custom_{voice['id']}"
        assert voice_option(kiv, option) == "\U0001F399\uFE0F Ma voix (Woman - FR)"
        click(kiv, "FR")
        assert voice_option(kiv, option) == "\U0001F399\uFE0F Ma voix (Femme - FR)"
        choose_option(kiv, "select.voice-select", option)
        tick_consent(kiv)
        set_text(kiv, "textarea[aria-label='Texte direct']", CLONE_TEXT)
        click(kiv, "Créer la voix")
        wait_toast(kiv, "Audio complet prêt !", 120)
        click(kiv, "Supprimer cette voix personnalisée")
        click(kiv, "Oui, supprimer")
        wait_toast(kiv, 'La voix "Ma voix" a été supprimée.')
        assert voice_option(kiv, option) is None
        assert list((data / "voices").iterdir()) == []

        # --- The document mode: a PDF, then an EPUB that replaces it. -------
        click(kiv, "Livre / document")
        import_document(kiv, "lettre.pdf", "application/pdf", pdf_document(LETTER))
        letter = document_text(kiv)
        assert letter.index("Madame, je vous écris") < letter.index("je frapperai trois coups.")
        import_document(kiv, "phare.epub", "application/epub+zip", epub_book(CHAPTERS))
        assert document_text(kiv) == "\n\n".join(CHAPTERS)

        # Read aloud: the segments follow one another with no click.
        click(kiv, "Préparer la lecture")
        wait_until(lambda: "Lecture du segment 3/4." in statuses(kiv), 120, "the third segment",
                   lambda: (statuses(kiv), page_text(kiv, "[data-testid=reader-panel]")))
        click(kiv, "Pause")
        readings = [line for line in statuses(kiv) if line.startswith("Lecture du segment")]
        assert readings[:3] == [f"Lecture du segment {n}/4." for n in (1, 2, 3)], statuses(kiv)
        wait_status(kiv, "Lecture en pause. La génération en avance reste prête.", 5)
        held = kiv.run("return document.querySelector('[data-testid=reader-block]').textContent")
        # The language changes while the book waits: the controls and the
        # status line follow.
        click(kiv, "EN")
        assert page_text(kiv, ".document-status-line") == "Reading paused. Pre-generation remains ready."
        assert page_text(kiv, "[data-testid=reader-block]") == held
        click(kiv, "Resume")
        wait_status(kiv, "Reading segment 3/4.", 5)
        wait_until(lambda: page_text(kiv, "[data-testid=reader-block]") != held, 10, "the segment to play on")
        click(kiv, "Stop")
        wait_status(kiv, "Reading stopped. Already generated segments remain available.", 5)

        # Exports through the save dialog: blocks 1-3 as MP3, the book as OGG.
        choose_option(kiv, "[data-testid=reader-export-format]", "mp3")
        choose_option(kiv, "[data-testid=reader-export-batch]", "0")
        batch = save_through_dialog(kiv, "Export batch", saved / "blocs.mp3",
                                    "kiv_ai_lecture_document_blocs_001-003.mp3", "Blocks 1-3 audio saved.")
        choose_option(kiv, "[data-testid=reader-export-format]", "ogg")
        book = save_through_dialog(kiv, "Export full", saved / "livre.ogg", "kiv_ai_lecture_document.ogg",
                                   "Full document audio saved.")
        assert batch[:3] == b"ID3" and book[:4] == b"OggS"
        batch_seconds = assert_tagged(saved / "blocs.mp3", "mp3")
        book_seconds = assert_tagged(saved / "livre.ogg", "ogg")
        assert 0 < batch_seconds < book_seconds

        # --- A long generation cancelled, then the engine reset. ------------
        click(kiv, "Direct text")
        choose_option(kiv, "select.voice-select", "kiv_fr_m_02")
        tick_consent(kiv)
        set_text(kiv, "textarea[aria-label='Direct text']", " ".join(CHAPTERS * 2))
        click(kiv, "Create voice")
        wait_until(lambda: engine_state()["status"] == "generating", 60, "the backend to generate")
        click(kiv, "Cancel current generation")
        wait_toast(kiv, "Generation cancelled.", 30, tolerate={"Generation cancelled."})
        wait_until(lambda: engine_state()["status"] == "idle", 30, "the backend to drop the job")
        assert kiv.run("return document.querySelector('[data-testid=generation-result]')") is None
        [before] = listener_pids(BACKEND_PORT)
        click(kiv, "Reset engine")
        wait_toast(kiv, "Kiv engine reset. You can launch generation again.", 60)
        [after] = listener_pids(BACKEND_PORT)
        assert after != before and not Path(f"/proc/{before}").exists()
        assert page_text(kiv, "[data-testid=engine-status]") == "Engine ready"

        # --- The expressive engine, installed from the build, with two emotions.
        choose_option(kiv, "select.voice-select", "kiv_en_f_01")
        tick_consent(kiv)
        click(kiv, "Kiv expressive")
        click(kiv, "Install expressive engine")
        wait_for(kiv, "document.querySelector('.expressive-install-card [role=progressbar]')", 30,
                 "the installation's progress")
        wait_for(kiv, "document.querySelector('.emotion-pills')", 600, "the installed engine's emotions")
        assert not list((data / "engines/expressive-poc").glob("kiv-expressive.zip*"))
        # The page starts the sidecar once the installation is done; the
        # interface shows nothing of its start, so the user waits for it.
        wait_until(sidecar_answers, 300, "the expressive sidecar")
        set_text(kiv, "textarea[aria-label='Direct text']", "The keeper climbed the stairs and lit the lamp.")
        spoken = {}
        for emotion in ("Happy", "Sad"):
            click(kiv, emotion)
            spoken[emotion] = create_and_save(kiv, saved / f"{emotion}.wav")
            assert info_comment(spoken[emotion]).startswith("[expressive] ")
        assert pcm(spoken["Happy"]) != pcm(spoken["Sad"])
        close_and_check(kiv, home)

    assert_only_kiv_files(data)


# --- the window -------------------------------------------------------------

def open_main_screen(kiv):
    kiv.wait_for_page()
    wait_for(kiv, "document.querySelector('[data-screen]')?.dataset.screen === 'main'", 90, "the main screen")
    watch_toasts(kiv)


def close_and_check(kiv, home):
    """Closes the window: the backend and the sidecar stop, their ports free,
    and no process of this HOME is left apart from the harness's own."""
    engines = listener_pids(BACKEND_PORT) + listener_pids(SIDECAR_PORT)
    assert engines and set(engines) <= set(processes_of(home)), "the engines are not seen as this HOME's"
    kiv.close_window()
    harness = {kiv.driver.pid, kiv.portal.pid}
    wait_until(lambda: not port_busy(BACKEND_PORT) and not port_busy(SIDECAR_PORT), 20, "the ports to free")
    wait_until(lambda: not set(processes_of(home)) - harness, 20, "every process of the window to end",
               lambda: [cmdline(p) for p in set(processes_of(home)) - harness])


def watch_toasts(kiv):
    """Records every toast and document status line the page shows, so that
    none is missed between two looks."""
    kiv.run("window.__toasts = []; window.__statuses = [];"
            "const seen = new WeakSet();"
            # Held by the page: WebKit may collect an observer that nothing references.
            "window.__watcher = new MutationObserver(() => {"
            "  document.querySelectorAll('.toast').forEach(t => {"
            "    if (!seen.has(t)) { seen.add(t); window.__toasts.push([t.dataset.type, t.textContent]); }"
            "  });"
            "  const line = document.querySelector('.document-status-line')?.textContent;"
            "  if (line && line !== window.__statuses.at(-1)) window.__statuses.push(line);"
            "});"
            "window.__watcher.observe(document.body, {childList: true, subtree: true, characterData: true});")


def wait_toast(kiv, text, timeout=30, tolerate=()):
    """Waits for a success toast with this text; an error toast first fails
    at once, unless its text is one to tolerate."""
    def seen():
        toasts = kiv.run("return window.__toasts.splice(0)")
        for kind, message in toasts:
            assert kind == "success" or message in tolerate, f"error toast while waiting for {text!r}: {message!r}"
            if message == text:
                return True
        return False

    wait_until(seen, timeout, f"the toast {text!r}", lambda: page_text(kiv, "body"))


def statuses(kiv):
    """The document status lines shown since the page was watched, in order."""
    return kiv.run("return window.__statuses")


def wait_status(kiv, text, timeout):
    wait_until(lambda: page_text(kiv, ".document-status-line") == text, timeout, f"the status {text!r}",
               lambda: page_text(kiv, ".document-status-line"))


def import_document(kiv, name, mime, data):
    kiv.run("const [name, type, b64] = arguments;"
            "const bytes = Uint8Array.from(atob(b64), c => c.charCodeAt(0));"
            "const transfer = new DataTransfer();"
            "transfer.items.add(new File([bytes], name, {type}));"
            "const input = document.querySelector('[data-testid=document-file-input]');"
            "input.files = transfer.files;"
            "input.dispatchEvent(new Event('change', {bubbles: true}));",
            name, mime, base64.b64encode(data).decode())
    wait_status(kiv, "Document extrait et nettoyé. Vous pouvez lancer la lecture continue.", 30)
    assert page_text(kiv, ".document-file-chip") == name


def document_text(kiv):
    return kiv.run("return document.querySelector('textarea.document-textarea').value")


def engine_state():
    with urllib.request.urlopen(f"http://127.0.0.1:{BACKEND_PORT}/engine/state", timeout=5) as answer:
        return json.loads(answer.read())


def sidecar_answers():
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{SIDECAR_PORT}/status", timeout=2) as answer:
            return json.loads(answer.read()).get("service") == "kiv-expressive-engine"
    except OSError:
        return False


def tick_consent(kiv):
    kiv.run("const box = document.querySelector('.voice-consent-block input[type=checkbox]');"
            "if (!box.checked) box.click();")


def set_text(kiv, selector, text):
    kiv.run("const [selector, text] = arguments; const area = document.querySelector(selector);"
            "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, text);"
            "area.dispatchEvent(new Event('input', {bubbles: true}));", selector, text)


def voice_option(kiv, value):
    return kiv.run("return [...document.querySelectorAll('select.voice-select option')]"
                   ".find(o => o.value === arguments[0])?.textContent ?? null", value)


def create_and_save(kiv, path):
    """Makes the direct result and saves it as WAV through the save dialog: the saved bytes."""
    click(kiv, "Create voice")
    wait_toast(kiv, "Full audio ready!", 120)
    choose_option(kiv, "[data-testid=export-format]", "wav")
    return save_through_dialog(kiv, "Download", path, "kiv_ai_cloned_voice.wav", "Audio saved.")


def save_through_dialog(kiv, button, path, proposed, toast):
    path.parent.mkdir(parents=True, exist_ok=True)
    kiv.set_save_answer(path)
    asked = len(kiv.portal_calls())
    click(kiv, button)
    wait_toast(kiv, toast, 120)
    call = kiv.portal_calls()[asked]
    assert call["method"] == "SaveFile" and call["options"]["current_name"] == proposed
    return path.read_bytes()


# --- the files --------------------------------------------------------------

def riff_chunks(wav):
    assert wav[:4] == b"RIFF" and wav[8:12] == b"WAVE"
    assert struct.unpack("<I", wav[4:8])[0] == len(wav) - 8
    chunks, at = [], 12
    while at + 8 <= len(wav):
        tag, size = wav[at:at + 4], struct.unpack("<I", wav[at + 4:at + 8])[0]
        chunks.append((tag, wav[at + 8:at + 8 + size]))
        at += 8 + size + (size & 1)
    assert at == len(wav), "the chunks do not end where the file does"
    return chunks


def info_comment(wav):
    """The comment of the file's only LIST/INFO chunk, after checking the rest of the marker."""
    lists = [body for tag, body in riff_chunks(wav) if tag == b"LIST"]
    assert [body[:4] for body in lists] == [b"INFO"], "not exactly one LIST/INFO chunk"
    fields, body, at = {}, lists[0], 4
    while at + 8 <= len(body):
        tag, size = body[at:at + 4].decode(), struct.unpack("<I", body[at + 4:at + 8])[0]
        fields[tag] = body[at + 8:at + 8 + size].rstrip(b"\0").decode("latin-1")
        at += 8 + size + (size & 1)
    assert fields["ISFT"] == fields["IART"] == "Kiv" and fields["IGNR"] == "AI Generated"
    assert fields["ICMT"].endswith("(AI Act). [genere-par-IA]")
    return fields["ICMT"]


def pcm(wav):
    [data] = [body for tag, body in riff_chunks(wav) if tag == b"data"]
    [fmt] = [body for tag, body in riff_chunks(wav) if tag == b"fmt "]
    channels, bits = struct.unpack("<H", fmt[2:4])[0], struct.unpack("<H", fmt[14:16])[0]
    assert (channels, bits) == (1, 16) and len(data) > 0
    return data


def assert_tagged(path, kind):
    """The AI-provenance tags of a converted file (ffprobe); its duration in seconds."""
    probe = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "format=format_name,duration:format_tags:stream_tags",
         "-of", "json", str(path)], check=True, capture_output=True).stdout)
    tags = dict(probe["format"].get("tags", {}))
    for stream in probe.get("streams", []):
        tags.update(stream.get("tags", {}))
    assert probe["format"]["format_name"] == kind
    assert (tags["software"], tags["artist"], tags["genre"]) == ("Kiv", "Kiv", "AI Generated"), tags
    assert tags["comment"].endswith("(AI Act). [genere-par-IA]"), tags
    return float(probe["format"]["duration"])


def pdf_document(pages):
    """A PDF whose pages hold these lines of text (Helvetica, WinAnsi)."""
    def literal(line):
        return line.encode("cp1252").replace(b"\\", b"\\\\").replace(b"(", b"\\(").replace(b")", b"\\)")

    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None,
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"]
    kids = []
    for lines in pages:
        content = b"BT /F1 12 Tf 72 760 Td " + b" 0 -16 Td ".join(b"(" + literal(line) + b") Tj" for line in lines) + b" ET"
        objects.append(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content))
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
                       b"/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % len(objects))
        kids.append(len(objects))
    objects[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), len(kids))
    out, offsets = bytearray(b"%PDF-1.4\n"), []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def epub_book(chapters):
    """An EPUB with one XHTML file per chapter, in its spine's order."""
    names = [f"text/ch{n}.xhtml" for n in range(1, len(chapters) + 1)]
    book = io.BytesIO()
    with zipfile.ZipFile(book, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip")
        z.writestr("META-INF/container.xml",
                   '<?xml version="1.0"?><container version="1.0" '
                   'xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>'
                   '<rootfile full-path="OEBPS/book.opf" media-type="application/oebps-package+xml"/>'
                   '</rootfiles></container>')
        z.writestr("OEBPS/book.opf",
                   '<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0">'
                   '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Le phare</dc:title></metadata>'
                   "<manifest>" + "".join(f'<item id="c{n}" href="{name}" media-type="application/xhtml+xml"/>'
                                          for n, name in enumerate(names)) +
                   "</manifest><spine>" + "".join(f'<itemref idref="c{n}"/>' for n in range(len(names))) +
                   "</spine></package>")
        for name, text in zip(names, chapters):
            z.writestr(f"OEBPS/{name}",
                       '<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml">'
                       f"<head><title>{text.split('.')[0]}</title></head><body><p>{text}</p></body></html>")
    return book.getvalue()


def spoken_wav(path, text):
    subprocess.run(["espeak-ng", "-v", "fr+m3", "-w", str(path), text], check=True)
    return path.read_bytes()


def assert_only_kiv_files(data):
    """The data folder holds the runtime, the voices and the expressive engine, nothing else."""
    assert {p.name for p in data.iterdir()} <= {"runtime", "voices", "engines"}, sorted(os.listdir(data))
    if (data / "engines").exists():
        assert os.listdir(data / "engines") == ["expressive-poc"]


# --- processes --------------------------------------------------------------

def processes_of(home):
    """The processes whose environment names this HOME."""
    mark = f"HOME={home}".encode()
    found = []
    for proc in Path("/proc").iterdir():
        if proc.name.isdigit() and int(proc.name) != os.getpid():
            try:
                if mark in (proc / "environ").read_bytes().split(b"\0"):
                    found.append(int(proc.name))
            except OSError:
                continue
    return found
