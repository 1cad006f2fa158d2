"""Saves through the host in the real window: a large Blob made in the same
task as the call reaches the chosen file, a full disk is named as the
reason, a close during a save lets it finish and leaves no temporary file,
and a download the page starts itself goes to the download folder beside,
never over, a file of the same name, whatever name the page gave it, the
page staying in place."""
import contextlib
import os
import signal
import subprocess
import time
import uuid
from pathlib import Path

import pytest
from conftest import wait_until
from test_window_faults import children
from test_window_instance import kiv_pid

# A Blob of `size` fresh bytes, made in the same task as the save: every
# 4096th byte counts the 4 KiB blocks, the rest are zeros.
SAVE = """const [size, name, done] = arguments;
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i += 4096) bytes[i] = (i / 4096) & 255;
    const url = URL.createObjectURL(new Blob([bytes], {type: 'audio/wav'}));
    const saving = window.__KIV_HOST__.invoke('save_audio_url', {fileName: name, url, size})
        .then(path => ({path}), error => ({error}))
        .finally(() => URL.revokeObjectURL(url));
    if (done) saving.then(done); else saving.then(r => window.__saved = r);"""


def written_as_made(path, size):
    data = path.read_bytes()
    return len(data) == size and data[::4096] == bytes(i & 255 for i in range((size + 4095) // 4096))


def leftovers(folder):
    return [p.name for p in folder.iterdir() if p.name.startswith(".kiv-")]


def start_saving_over_an_old_file(kiv, size, written=-1):
    """A save of `size` fresh bytes over a file holding "the old book", once its
    temporary file holds more than `written` bytes."""
    target = kiv.home / "book" / "book.wav"
    target.parent.mkdir()
    target.write_bytes(b"the old book")
    kiv.set_save_answer(target)
    kiv.run(SAVE, size, "book.wav")
    wait_until(lambda: any(p.stat().st_size > written for p in target.parent.glob(".kiv-*")), 60,
               "the save to write")
    return target


# First: windows of their own, before the module's window opens (one Kiv per session bus).
def test_a_close_during_a_save_lets_it_finish(fresh_kiv):
    kiv = fresh_kiv
    pid = kiv_pid(kiv)
    size = 350 * 1000 * 1000
    target = start_saving_over_an_old_file(kiv, size)
    kiv.close_window()
    wait_until(lambda: process_ended(pid), 60, "the application to end after its window closed")
    assert written_as_made(target, size)
    assert leftovers(target.parent) == []


def process_ended(pid):
    with contextlib.suppress(OSError):
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    return True


def test_a_save_whose_engine_process_ends_fails_and_leaves_nothing(fresh_kiv):
    # The engine says nothing more of a download whose network process has
    # ended: the host sees the process go, fails the save and removes its
    # temporary file. (The page goes down with that process, and the window
    # with it here.)
    kiv = fresh_kiv
    pid = kiv_pid(kiv)
    try:
        target = start_saving_over_an_old_file(kiv, 600 * 1000 * 1000, written=10_000_000)
        for child in children(pid):
            if Path(f"/proc/{child}/comm").read_text().strip() == "WebKitNetworkPr":
                os.kill(child, signal.SIGKILL)
        wait_until(lambda: not leftovers(target.parent), 10, "the temporary file to go")
        assert target.read_bytes() == b"the old book"
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def test_a_large_blob_made_in_the_same_task_is_saved(kiv):
    target = kiv.home / "large" / "export.mp3"
    kiv.set_save_answer(target)
    size = 200 * 1000 * 1000
    assert kiv.run_async(SAVE, size, "export.mp3", timeout=120) == {"path": str(target)}
    assert written_as_made(target, size)
    assert leftovers(target.parent) == []


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MB file system of its own (mount needs root: skipped otherwise)."""
    mount = tmp_path / "small"
    mount.mkdir()
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mount)], capture_output=True)
    if made.returncode != 0:
        pytest.skip(f"mounting a small file system is not permitted here: {made.stderr.decode().strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


def test_a_full_disk_is_the_reason(kiv, small_disk):
    target = small_disk / "take.wav"
    target.write_bytes(b"old take")
    # Fill the file system but 100 KB.
    with open(small_disk / "filler", "wb") as f:
        free = os.statvfs(small_disk).f_bavail * os.statvfs(small_disk).f_frsize
        f.write(b"\0" * (free - 100_000))
    kiv.set_save_answer(target)
    result = kiv.run_async(SAVE, 1_000_000, "take.wav")
    assert result == {"error": "Impossible d'écrire le fichier audio : Espace disque insuffisant : "
                               f"il faut 0,1 Go libres dans {small_disk}."}
    assert target.read_bytes() == b"old take"
    assert leftovers(small_disk) == []


def test_an_unknown_blob_address_is_named(kiv):
    kiv.set_save_answer(kiv.home / "gone" / "take.wav")
    url = f"blob:kiv://localhost/{uuid.uuid4()}"
    assert kiv.invoke("save_audio_url", {"fileName": "take.wav", "url": url, "size": 10}) == {
        "ok": False, "type": "string",
        "error": "Impossible d'écrire le fichier audio : l'audio n'est plus disponible dans la page "
                 "(adresse blob: inconnue ou révoquée)"}
    assert list((kiv.home / "gone").iterdir()) == []


# A download the page starts itself, as its fallback does: an <a download> of a Blob.
PAGE_DOWNLOAD = """const [text, name, done] = arguments;
    const url = URL.createObjectURL(new Blob([text], {type: 'audio/wav'}));
    const ended = e => { if (e.payload.url === url) done([e.event, e.payload]); };
    Promise.all(['download-finished', 'download-failed'].map(n => window.__KIV_HOST__.listen(n, ended))).then(() => {
        const link = document.createElement('a');
        link.href = url;
        link.download = name;
        document.body.append(link);
        link.click();
        link.remove();
    });"""


def test_a_page_download_never_replaces_a_file(kiv):
    downloads = kiv.home / "Downloads"
    downloads.mkdir(exist_ok=True)
    mine = downloads / "kiv_ai_cloned_voice.wav"
    mine.write_bytes(b"my own voice")
    for n, text in ((1, "first copy"), (2, "second copy")):
        event, payload = kiv.run_async(PAGE_DOWNLOAD, text, "kiv_ai_cloned_voice.wav")
        copy = downloads / f"kiv_ai_cloned_voice ({n}).wav"
        assert (event, payload["path"]) == ("download-finished", str(copy))
        assert copy.read_bytes() == text.encode()
    assert mine.read_bytes() == b"my own voice"
    assert leftovers(downloads) == []


@pytest.mark.parametrize("name", ["a\nb.wav", "take\r\n2.wav", "../../etc/é\tz.wav"])
def test_a_page_download_of_any_name_leaves_the_page_in_place(kiv, name):
    # A name the web engine cannot use (a line break) once made it show the
    # Blob in place of the page, its bridge gone. The host downloads it as
    # any page download, under a safe name in the download folder.
    event, payload = kiv.run_async(PAGE_DOWNLOAD, "copy", name)
    assert event == "download-finished", payload
    path = Path(payload["path"])
    assert path.parent == kiv.home / "Downloads" and path.read_bytes() == b"copy"
    assert not any(c in path.name for c in "\r\n\t/")
    assert kiv.url() == "kiv://localhost/"
    assert kiv.run("return !!window.__KIV_HOST__ && document.readyState === 'complete'")


def test_a_page_download_that_cannot_be_written_says_why(kiv):
    blocked = kiv.home / "Downloads"
    if blocked.exists():
        for p in blocked.iterdir():
            p.unlink()
        blocked.rmdir()
    blocked.write_bytes(b"a file where the folder should be")
    try:
        event, payload = kiv.run_async(PAGE_DOWNLOAD, "x", "take.wav")
        assert (event, payload["reason"]) == (
            "download-failed", "Impossible de créer le dossier de sauvegarde : Not a directory")
    finally:
        blocked.unlink()
    time.sleep(0.2)
