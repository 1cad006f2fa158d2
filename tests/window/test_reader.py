"""Continuous reading in the real Kiv window, with the real backend and its
reading engine: a document imported from a file is read aloud until its
second segment plays, and the whole document is exported as WAV through the
native save dialog (the portal stand-in answers it) while reading goes on.
Closing the window leaves no backend behind."""
import contextlib
import os
import re
import signal
import struct

import pytest

from conftest import BUILD, KivWindow
from test_user_journey import (click, finish_installation, page_text, pids_running_from, port_busy,
                               record_install_events, shoot, wait_for)
from test_voice_library import choose_file, main_window

# Three blocks: a short one (reading reaches the second block after a few
# seconds), one that leaves no room for a neighbour within 900 characters,
# and a short last one.
SENTENCE = "Voici la phrase numéro {} de ce chapitre, lue à voix haute par le lecteur continu."
MIDDLE = " ".join(SENTENCE.format(i + 1) for i in range(10)) + \
    " Le récit se poursuit ainsi, sans interruption, jusqu'au tout dernier bloc."
DOCUMENT = f"Premier bloc.\n\n{MIDDLE}\n\nDernier bloc, fin du livre.\n"

# Every audio element the page starts: its rate and whether it is playing.
AUDIO_PROBE = """
window.__kivAudio = [];
const play = HTMLMediaElement.prototype.play;
HTMLMediaElement.prototype.play = function () {
  if (!this.__kivEntry) {
    const entry = { rate: 0, playing: false, error: null };
    this.__kivEntry = entry;
    window.__kivAudio.push(entry);
    this.addEventListener('playing', () => { entry.rate = this.playbackRate; entry.playing = true; });
    this.addEventListener('error', () => { entry.error = String(this.error && this.error.message); });
  }
  return play.call(this);
};
"""


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    assert not port_busy(47637), "port 47637 is already taken"
    home = tmp_path_factory.mktemp("kiv-reader")
    yield home
    for pid in pids_running_from(home):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def test_an_imported_document_is_read_and_exported_whole_as_wav(home, tmp_path):
    with KivWindow(BUILD, home=home) as kiv:
        kiv.wait_for_page()
        wait_for(kiv, "document.querySelector('[data-screen]')?.dataset.screen === 'setup'", 30, "setup screen")
        record_install_events(kiv)
        assert kiv.invoke("install_runtime", {"locale": "en"})["ok"]
        events = finish_installation(kiv)
        assert events[-1][0] == "install-success", events

    with main_window(home) as kiv:
        click(kiv, "EN")
        click(kiv, "Book / document")
        choose_file(kiv, "livre.txt", "text/plain", DOCUMENT.encode())
        wait_for(kiv, "document.querySelector('.document-status-line')?.textContent === "
                 "'Document extracted and cleaned. You can start continuous reading.'", 15, "the import")
        kiv.run(AUDIO_PROBE)

        click(kiv, "Prepare reading")
        wait_for(kiv, "document.querySelector('[data-testid=reader-current]')?.textContent.startsWith('Block 2/3')"
                 " && window.__kivAudio.length === 2 && window.__kivAudio[1].playing", 90, "the second block playing")
        played = kiv.run("return window.__kivAudio")
        assert [(entry["rate"], entry["error"]) for entry in played] == [(1.1, None), (1.1, None)]
        assert page_text(kiv, "[data-testid=reader-pregen]") == "Pre-generation : 3/3 blocks ready"
        shoot(kiv, "reader-second-block-en")

        # The whole document as WAV while the reading goes on.
        target = tmp_path / "lecture.wav"
        kiv.set_save_answer(target)
        click(kiv, "Export full")
        wait_for(kiv, "document.querySelector('.toast')?.textContent === 'Full document audio saved.'", 60,
                 "the saved document")
        assert kiv.run("return document.querySelector('.document-status-pill').dataset.state") == "playing"
        saves = [call for call in kiv.portal_calls() if call["method"] == "SaveFile"]
        assert len(saves) == 1
        assert "kiv_ai_lecture_document.wav" in str(saves[0]["options"])

        data = target.read_bytes()
        assert data[:4] == b"RIFF" and data[8:16] == b"WAVEfmt "
        assert struct.unpack_from("<I", data, 4)[0] == len(data) - 8
        channels, rate = struct.unpack_from("<HI", data, 22)
        data_size = struct.unpack_from("<I", data, 40)[0]
        assert (channels, data[36:40], 44 + data_size + 256) == (1, b"data", len(data))
        # Three blocks of speech, the last short: well over ten seconds of audio.
        assert data_size / (2 * rate) > 10
        assert len(re.findall(rb"LIST.{4}INFO", data, re.S)) == 1
        assert b"[genere-par-IA]" in data[44 + data_size:]
