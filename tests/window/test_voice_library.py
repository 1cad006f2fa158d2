"""Custom voices in the real Kiv window, over the real host's voice store: an
uploaded file saved as a voice is stored byte for byte, is listed again after
a restart, and its deletion removes the file."""
import base64
import json

import pytest
from conftest import click, installed_home, main_window, shoot, wait_for, wait_until

# Not a real video: the host stores whatever bytes it is given, and so must the page.
UPLOAD = b"\x00\x00\x00\x18ftypmp42" + bytes(range(256)) * 300 + b"\xff\x00end"


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    with installed_home(tmp_path_factory.mktemp("kiv-voices"), "en") as home:
        yield home


def test_a_saved_upload_survives_a_restart_and_its_deletion_removes_the_file(home):
    voices = home / ".local/share/kiv/voices"
    with main_window(home) as kiv:
        click(kiv, "EN")
        choose_file(kiv, "interview.mp4", "video/mp4", UPLOAD)
        wait_for(kiv, "document.querySelector('.source-btn')?.textContent === 'interview.mp4'", 5, "the upload")
        click(kiv, "Save as custom voice...")
        type_into(kiv, ".save-voice-name", "Studio take")
        choose_option(kiv, ".save-voice-form select:last-of-type", "EN")
        click(kiv, "Save")
        wait_for(kiv, "document.querySelector('.toast')?.textContent === 'Voice \"Studio take\" was saved successfully!'",
                 15, "the saved voice")
        listed = stored_list(kiv)
        assert [{k: v for k, v in voice.items() if k != "id"} for voice in listed] == [
            {"name": "Studio take", "lang": "EN", "gender": "Homme"}]
        voice_id = listed[0]["id"]
        assert sorted(p.name for p in voices.iterdir()) == [f"{voice_id}.wav"]
        assert (voices / f"{voice_id}.wav").read_bytes() == UPLOAD
        assert kiv.run("return document.querySelector('select.voice-select').value") == f"custom_{voice_id}"
        shoot(kiv, "voice-saved-en")

    with main_window(home) as kiv:
        click(kiv, "FR")
        option = kiv.run("return [...document.querySelectorAll('select.voice-select option')]"
                         ".find(o => o.value === arguments[0])?.textContent ?? null", f"custom_{voice_id}")
        assert option == "\U0001F399\uFE0F Studio take (Homme - EN)"
        loaded = kiv.run_async("const [id, done] = arguments; window.__KIV_HOST__.invoke('load_custom_voice', {id})"
                               ".then(address => fetch(address)).then(r => r.bytes()).then(u => done(u.toBase64()))",
                               voice_id)
        assert base64.b64decode(loaded) == UPLOAD
        choose_option(kiv, "select.voice-select", f"custom_{voice_id}")
        click(kiv, "Supprimer cette voix personnalisée")
        click(kiv, "Oui, supprimer")
        wait_for(kiv, "document.querySelector('.toast')?.textContent === 'La voix \"Studio take\" a été supprimée.'",
                 15, "the deletion")
        assert stored_list(kiv) == []
        assert list(voices.iterdir()) == []


def stored_list(kiv):
    return json.loads(kiv.run("return localStorage.getItem('custom_voices_metadata') ?? '[]'"))


def choose_file(kiv, name, mime, data):
    kiv.run("const [name, type, b64] = arguments;"
            "const bytes = Uint8Array.from(atob(b64), c => c.charCodeAt(0));"
            "const transfer = new DataTransfer();"
            "transfer.items.add(new File([bytes], name, {type}));"
            "const input = document.querySelector('[data-testid=voice-file-input]');"
            "input.files = transfer.files;"
            "input.dispatchEvent(new Event('change', {bubbles: true}));",
            name, mime, base64.b64encode(data).decode())


def type_into(kiv, selector, text):
    kiv.run("const [selector, text] = arguments; const field = document.querySelector(selector);"
            "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, text);"
            "field.dispatchEvent(new Event('input', {bubbles: true}));", selector, text)


def choose_option(kiv, selector, value):
    # The lists fill in once the backend has answered: the option may come
    # a moment after the screen.
    wait_until(lambda: kiv.run("const [selector, value] = arguments;"
                               "return [...document.querySelector(selector)?.options ?? []]"
                               ".some((option) => option.value === value);", selector, value),
               30, f"the option {value!r} of {selector}")
    kiv.run("const [selector, value] = arguments; const select = document.querySelector(selector);"
            "select.value = value; select.dispatchEvent(new Event('change', {bubbles: true}));", selector, value)
