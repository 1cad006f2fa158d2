"""Continuous reading in the real Kiv window, with the real backend and its
reading engine: a PDF imported through the document panel is read aloud until its
second segment plays, and the whole document is exported as WAV through the
native save dialog (the portal stand-in answers it) while reading goes on.
Closing the window leaves no backend behind."""
import base64
import re
import struct

import pytest
from conftest import click, installed_home, main_window, page_text, shoot, wait_for

# Three pages, three blocks: a short one (reading reaches the second block
# after a few seconds), one that leaves no room for a neighbour within 900
# characters, and a short last one. Each page carries the book's running head.
SENTENCE = "Voici la phrase numero {} de ce chapitre, lue a voix haute par le lecteur continu."
MIDDLE = " ".join(SENTENCE.format(i + 1) for i in range(10)) + \
    " Le recit se poursuit ainsi, sans interruption, jusqu'au tout dernier bloc."
PAGES = ["Premier bloc du livre.", MIDDLE, "Dernier bloc, fin du livre."]


def lines_of(text, width=70):
    lines, line = [], ""
    for word in text.split():
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}".strip()
    return lines + [line]


def pdf(pages):
    """A minimal PDF: Helvetica, one content stream per page, text lines top to bottom."""
    objects = [None, None, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for number, text in enumerate(pages, 1):
        body = "\n".join(f"{'72 700 Td' if i == 0 else '0 -16 Td'} ({line}) Tj"
                         for i, line in enumerate(lines_of(text)))
        content = f"BT /F1 9 Tf 72 800 Td (Le livre du lecteur) Tj ET\nBT /F1 12 Tf\n{body}\nET\n" \
                  f"BT /F1 9 Tf 290 40 Td ({number}) Tj ET".encode("latin-1")
        objects.append(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content))
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
                       b"/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % (len(objects)))
        kids.append(len(objects))
    objects[0] = b"<< /Type /Catalog /Pages 2 0 R >>"
    objects[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), len(kids))
    out = b"%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (i, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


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
  const started = play.call(this);
  const entry = this.__kivEntry;
  started.catch((error) => { entry.refused = `${error.name}: ${error.message}`; });
  return started;
};
"""


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    with installed_home(tmp_path_factory.mktemp("kiv-reader"), "en") as home:
        yield home


def test_an_imported_document_is_read_and_exported_whole_as_wav(home, tmp_path):
    with main_window(home) as kiv:
        click(kiv, "EN")
        click(kiv, "Book / document")
        choose_document(kiv, "livre.pdf", "application/pdf", pdf(PAGES))
        wait_for(kiv, "document.querySelector('.document-status-line')?.textContent === "
                 "'Document extracted and cleaned. You can start continuous reading.'", 30, "the import")
        kiv.run(AUDIO_PROBE)

        click(kiv, "Prepare reading")
        wait_for(kiv, "document.querySelector('[data-testid=reader-current]')?.textContent.startsWith('Block 2/3')"
                 " && window.__kivAudio.at(-1)?.playing", 90, "the second block playing")
        # Two players played, at 1.1x. Any other one failed to load before a
        # sound (a busy machine's media loader) and was replaced.
        started = kiv.run("return window.__kivAudio")
        played = [entry for entry in started if entry["playing"]]
        assert [(entry["rate"], entry["error"]) for entry in played] == [(1.1, None), (1.1, None)], started
        assert all(entry["error"] is not None for entry in started if not entry["playing"]), started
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


def choose_document(kiv, name, mime, data):
    kiv.run("const [name, type, b64] = arguments;"
            "const bytes = Uint8Array.from(atob(b64), c => c.charCodeAt(0));"
            "const transfer = new DataTransfer();"
            "transfer.items.add(new File([bytes], name, {type}));"
            "const input = document.querySelector('[data-testid=document-file-input]');"
            "input.files = transfer.files;"
            "input.dispatchEvent(new Event('change', {bubbles: true}));",
            name, mime, base64.b64encode(data).decode())
