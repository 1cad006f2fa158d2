"""The user's whole road in the real Kiv window, on a fresh machine: the setup
screen installs the engine from the runtime archive this build published, the
main screen makes speech from a preset and from an uploaded voice, that voice
is saved, found again after a restart, used and deleted, and the window
closes leaving no process and nothing but Kiv's own files behind.

Every saved file goes through the native save dialog (answered by the portal
stand-in) and must carry the AI-provenance marker. The steps share one HOME
and run in order; each opens the window it needs."""
import contextlib
import json
import os
import signal
import struct
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD, KivWindow
from test_user_journey import click, listener_pids, page_text, pids_running_from, port_busy, wait_for, wait_until
from test_voice_library import choose_file, choose_option, stored_list, type_into

BACKEND_PORT, SIDECAR_PORT = 47637, 47638
PRESET_TEXT = "Bonjour, je lis ce texte avec une voix préenregistrée."
CLONE_TEXT = "Et maintenant je parle avec la voix que vous venez de me donner."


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
    """Records every toast the page shows, so that none is missed between two looks."""
    kiv.run("window.__toasts = [];"
            "const seen = new WeakSet();"
            "new MutationObserver(() => document.querySelectorAll('.toast').forEach(t => {"
            "  if (!seen.has(t)) { seen.add(t); window.__toasts.push([t.dataset.type, t.textContent]); }"
            "})).observe(document.body, {childList: true, subtree: true});")


def wait_toast(kiv, text, timeout=30):
    """Waits for a success toast with this text; an error toast first fails at once."""
    def seen():
        toasts = kiv.run("return window.__toasts.splice(0)")
        for kind, message in toasts:
            assert kind == "success", f"error toast while waiting for {text!r}: {message!r}"
            if message == text:
                return True
        return False

    wait_until(seen, timeout, f"the toast {text!r}", lambda: page_text(kiv, "body"))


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


def spoken_wav(path, text):
    subprocess.run(["espeak-ng", "-v", "fr+m3", "-w", str(path), text], check=True)
    return path.read_bytes()


def assert_only_kiv_files(data):
    """The data folder holds the runtime, the voices and the expressive engine, nothing else."""
    assert {p.name for p in data.iterdir()} <= {"runtime", "voices", "engines"}, sorted(os.listdir(data))


# --- processes --------------------------------------------------------------

def cmdline(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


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
