"""Endings the host did not choose, under the real window with the engine
running: SIGTERM, SIGINT and SIGHUP close Kiv as its close button does (the
engine and its port gone, then the host); a close during a generation leaves
nothing of the service or its engines in the temporary folder; a start during
a close opens its own window with a ready engine once the closing Kiv has
ended; the page's web process killed brings the page back, working, and
killed twice within a minute leaves the window's message with its reload
link instead of a frozen frame."""
import contextlib
import os
import shlex
import signal
import subprocess
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest
from conftest import (
    BUILD,
    KivWindow,
    installed_home,
    listener_pids,
    page_text,
    pids_running_from,
    port_busy,
    wait_for,
    wait_until,
)
from kiv_window import children_of, process_name

MAIN_SCREEN = "document.querySelector('[data-screen]')?.dataset.screen === 'main'"


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    with installed_home(tmp_path_factory.mktemp("kiv-endings"), "en") as home:
        yield home


def running(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def backend_log_tail(home):
    log = home / ".local/share/kiv/runtime/logs/backend.log"
    return log.read_text(errors="replace")[-1500:] if log.exists() else "(none)"


def other_kiv_processes(host, home):
    """Pids of the Kiv hosts of this build running on `home`, other than `host`
    (other tests' windows run beside, on homes of their own)."""
    binary = str(BUILD / "kiv").encode()
    home_entry = f"HOME={home}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == host:
            continue
        with contextlib.suppress(OSError):
            if ((entry / "cmdline").read_bytes().split(b"\0")[0] == binary
                    and home_entry in (entry / "environ").read_bytes().split(b"\0")):
                found.append(int(entry.name))
    return found


def thread_names(pid):
    names = []
    with contextlib.suppress(OSError):
        for thread in os.listdir(f"/proc/{pid}/task"):
            with contextlib.suppress(OSError):
                names.append(Path(f"/proc/{pid}/task/{thread}/comm").read_text().strip())
    return names


def our_backends(home):
    return [pid for pid in listener_pids(47637) if pid in pids_running_from(home)]


# Ctrl-C is pressed twice: the second comes during the close, which goes on.
@pytest.mark.parametrize("sig, times", [(signal.SIGTERM, 1), (signal.SIGINT, 2), (signal.SIGHUP, 1)],
                         ids=["SIGTERM", "SIGINT-twice", "SIGHUP"])
def test_an_ending_signal_stops_the_engine_then_the_host(home, sig, times):
    with KivWindow(BUILD, home=home) as kiv:
        kiv.wait_for_page()
        wait_for(kiv, MAIN_SCREEN, 90, "the main screen")
        wait_until(lambda: our_backends(home), 60, "the engine listening",
                   lambda: f"{page_text(kiv, 'body')} listeners: {listener_pids(47637)} "
                           f"log: {backend_log_tail(home)}")
        backend = our_backends(home)
        host = kiv.host_pid()

        for _ in range(times):
            with contextlib.suppress(ProcessLookupError):  # a quick close may be over
                os.kill(host, sig)
            time.sleep(0.05)
        wait_until(lambda: not running(host), 45, f"the host to end after {sig.name}")
        assert not port_busy(47637)
        assert not [pid for pid in backend if running(pid)]
        assert not pids_running_from(home)
        log = (home / "kiv.log").read_text(errors="replace")
        assert f"[kiv] {sig.name}: closing the window" in log


ENGINE_READY = "document.querySelector('[data-testid=engine-status]')?.textContent === 'Engine ready'"


def wait_for_ready_engine(kiv, home):
    wait_for(kiv, MAIN_SCREEN, 90, "the main screen")
    wait_for(kiv, ENGINE_READY, 90, "the engine ready")
    assert our_backends(home)


# A start that comes while the window closes opens its own window once the
# closing Kiv has ended, with its engine: started 0 to 1 s after the close,
# and with its show request handled in the same turn of the closing Kiv's
# main loop as the close (the host held stopped while both arrive).
@pytest.mark.parametrize("delay", [0, 0.1, 0.2, 0.3, 1, "show meets the close"])
def test_a_start_during_a_close_opens_a_window_with_a_ready_engine(home, delay):
    with KivWindow(BUILD, home=home) as first:
        first.wait_for_page()
        wait_for_ready_engine(first, home)
        host = first.host_pid()
        # The second start's own words go to a file of their own.
        second = KivWindow(BUILD, home=home)
        second.binary = home / "kiv-second"
        second.binary.write_text(f'#!/bin/sh\nexec {shlex.quote(str(BUILD / "kiv"))} "$@" 2>{shlex.quote(str(home / "second.err"))}\n')
        second.binary.chmod(0o755)
        second.prepare()
        try:
            if delay == "show meets the close":
                os.kill(host, signal.SIGSTOP)
                os.kill(host, signal.SIGTERM)
                opening = threading.Thread(target=second.open_session)
                opening.start()
                # Resumed once the second start is asking the stopped host to
                # show its window: it asks from a thread of its own over a bus
                # connection whose worker thread ("gdbus") it has then, and
                # waits 2 s for the answer. The close and the request then meet.
                wait_until(lambda: any("gdbus" in thread_names(pid) for pid in other_kiv_processes(host, home)), 60,
                           "the second start asking the running Kiv")
                time.sleep(0.2)
                os.kill(host, signal.SIGCONT)
                opening.join()
            else:
                first.close_window()
                time.sleep(delay)
                second.open_session()
            assert not running(host)
            second.wait_for_page()
            wait_for_ready_engine(second, home)
            assert len(second.window_handles()) == 1
        finally:
            if running(host):
                os.kill(host, signal.SIGCONT)
            second.stop()
    # The request met the close. The closing Kiv answers it with a refusal,
    # or ends before its answer (its main loop stops with the close); the
    # second start then waits for its end, or finds the data folder marked
    # closing or already free, and never refuses to start.
    if delay == "show meets the close":
        assert "opens no window" not in (home / "second.err").read_text()


def test_a_close_during_a_generation_leaves_nothing_in_the_temporary_folder(home):
    # Everything of Kiv's runs with its own temporary folder here: the
    # service's folder, the request's, and the reading engine's pieces must all
    # be gone once the host has ended.
    tmp = home / "tmp"
    tmp.mkdir()
    with KivWindow(BUILD, home=home, env={"TMPDIR": str(tmp)}) as kiv:
        kiv.wait_for_page()
        wait_for_ready_engine(kiv, home)
        backend = our_backends(home)[0]
        token = dict(entry.split("=", 1) for entry in Path(f"/proc/{backend}/environ").read_text().split("\0")
                     if "=" in entry)["KIV_BACKEND_TOKEN"]
        request = urllib.request.Request(
            "http://127.0.0.1:47637/generate_voice", method="POST", headers={"X-Kiv-Token": token},
            data=urllib.parse.urlencode({"text": "A long page read aloud. " * 200, "style": "reading"}).encode())

        def generate():
            with contextlib.suppress(OSError):  # the close cuts it short
                urllib.request.urlopen(request, timeout=120)
        threading.Thread(target=generate, daemon=True).start()
        wait_until(lambda: list(tmp.glob("kiv_service_*/kiv-reading-*")), 60, "the reading engine at work",
                   lambda: str(list(tmp.rglob("*"))))
        host = kiv.host_pid()
        kiv.close_window()
        wait_until(lambda: not running(host), 45, "the host to end after the close")
    left = [p.name for p in tmp.iterdir() if p.name.startswith(("kiv_service_", "kiv_job_", "kiv-reading-"))]
    assert left == [] and not port_busy(47637)


def test_the_page_comes_back_after_its_web_process_ends_and_a_second_end_shows_the_message(home):
    # WebDriver ends its session when the page's process dies: this window runs
    # without it, and the test sees the page through what it does (its start
    # starts the engine, replacing one that runs) and through the screen.
    env = KivWindow(BUILD, home=home).env
    with open(home / "direct.log", "wb") as log:
        host = subprocess.Popen([str(BUILD / "kiv")], env=env, stdout=log, stderr=log)
    try:
        wait_until(lambda: our_backends(home) and _status_answers(), 90, "the page's start to start the engine")
        first = our_backends(home)
        assert not _message_shown()
        _kill_web_process(host.pid)

        # The page loads again, and its start finds the engine as any start does.
        wait_until(lambda: our_backends(home) not in ([], first) and _status_answers(), 90,
                   "the page loaded again to start the engine")
        again = our_backends(home)
        assert "ended (crashed): loading the page again" in (home / "direct.log").read_text()

        # A second end within the minute: the message with its way out, and no start.
        _kill_web_process(host.pid)
        wait_until(_message_shown, 30, "the message on the screen")
        assert "ended again (crashed): showing the message" in (home / "direct.log").read_text()
        assert our_backends(home) == again

        host.send_signal(signal.SIGTERM)
        host.wait(45)
        assert not port_busy(47637)
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()


def _kill_web_process(host):
    todo, found = [host], []
    while todo:
        pid = todo.pop()
        kids = children_of(pid)
        todo += kids
        found += [kid for kid in kids if process_name(kid).startswith("WebKitWebProces")]
    assert len(found) == 1, found
    os.kill(found[0], signal.SIGKILL)


def _status_answers():
    try:
        with urllib.request.urlopen("http://127.0.0.1:47637/status", timeout=2) as response:
            return response.status == 200
    except OSError:
        return False


def _message_shown():
    """True when the screen shows the message's reload button (its colour, #2f5bd3, is not the page's)."""
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    root = Gdk.get_default_root_window()
    shot = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    return shot.get_pixels().count(bytes([0x2F, 0x5B, 0xD3])) > 1000
