"""A direct generation in the real Kiv window, over the installed runtime's
backend: the user types a text, picks a preset voice, ticks the consent,
creates the voice, listens to it, and downloads it as MP3 through the native
save dialog (answered by the portal stand-in). The file on disk is an MP3
that carries the AI-provenance tags."""
import json
import subprocess

import pytest
from conftest import click, installed_home, main_window, shoot, wait_for
from test_voice_library import choose_option

TEXT = "Bonjour, voici ma voix de synthèse, créée sur cet ordinateur."


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    with installed_home(tmp_path_factory.mktemp("kiv-generation"), "fr") as home:
        yield home


def test_typed_text_created_in_a_preset_voice_heard_and_saved_as_mp3(home):
    target = home / "Musique" / "ma voix.mp3"
    with main_window(home) as kiv:
        click(kiv, "FR")
        choose_option(kiv, "select.voice-select", "kiv_fr_f_01")
        kiv.run("document.querySelector('#voice-consent-block input[type=checkbox]').click()")
        type_text(kiv, "textarea.input-area", TEXT)
        click(kiv, "Créer la voix")
        wait_for(kiv, "document.querySelector('[data-testid=generation-result]')", 120, "the generated voice")
        wait_for(kiv, "[...document.querySelectorAll('.toast')].some(t => t.textContent === 'Audio complet prêt !')",
                 5, "the ready toast")
        shoot(kiv, "generation-result-fr")

        # Listen: the window's player really advances through the audio.
        kiv.run("const play = HTMLMediaElement.prototype.play;"
                "HTMLMediaElement.prototype.play = function () { window.__kivPlayed = this; return play.call(this); };")
        click(kiv, "Écouter")
        wait_for(kiv, "window.__kivPlayed && !window.__kivPlayed.paused && window.__kivPlayed.currentTime > 0.3",
                 15, "the audio to play")
        assert kiv.run("return !!document.querySelector('.audio-visualizer')")
        click(kiv, "Pause")
        wait_for(kiv, "window.__kivPlayed.paused && !document.querySelector('.audio-visualizer')", 5, "the pause")

        # Download as MP3: the dialog proposes the direct result's name, the
        # file lands where the user chose.
        choose_option(kiv, "[data-testid=export-format]", "mp3")
        kiv.set_save_answer(target)
        click(kiv, "Télécharger")
        wait_for(kiv, "[...document.querySelectorAll('.toast')].some(t => t.textContent === 'Audio enregistré.')",
                 60, "the saved toast")
        save = [c for c in kiv.portal_calls() if c["method"] == "SaveFile"][-1]
        assert save["options"]["current_name"] == "kiv_ai_cloned_voice.mp3"

    stream, tags = probe(target)
    assert (stream["codec_name"], stream["channels"], stream["sample_rate"]) == ("mp3", 1, "24000")
    assert "[genere-par-IA]" in tags["comment"]
    assert (tags["software"], tags["artist"], tags["genre"]) == ("Kiv", "Kiv", "AI Generated")


def type_text(kiv, selector, text):
    kiv.run("const [selector, text] = arguments; const field = document.querySelector(selector);"
            "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, text);"
            "field.dispatchEvent(new Event('input', {bubbles: true}));", selector, text)


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=channels,sample_rate,codec_name:stream_tags:format_tags",
                          "-of", "json", str(path)], capture_output=True, text=True, check=True)
    info = json.loads(out.stdout)
    stream = info["streams"][0]
    tags = {**info.get("format", {}).get("tags", {}), **stream.get("tags", {})}
    return stream, {k.lower(): v for k, v in tags.items()}
