"""Endings the host did not choose, under the real window with the engine
running: SIGTERM, SIGINT and SIGHUP close Kiv as its close button does (the
engine and its port gone, then the host); the page's web process killed
brings the page back, working, and killed twice within a minute leaves the
window's message with its reload link instead of a frozen frame."""
import os
import signal
import time
from pathlib import Path

import pytest
from conftest import (
    BUILD,
    KivWindow,
    installed_home,
    listener_pids,
    main_window,
    pids_running_from,
    port_busy,
    wait_for,
    wait_until,
)

MAIN_SCREEN = "document.querySelector('[data-screen]')?.dataset.screen === 'main'"
ENGINE_READY = "document.querySelector('[data-testid=engine-status]')?.dataset.state === 'ready'"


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


def our_backends(home):
    return [pid for pid in listener_pids(47637) if pid in pids_running_from(home)]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_an_ending_signal_stops_the_engine_then_the_host(home, sig):
    with KivWindow(BUILD, home=home) as kiv:
        kiv.wait_for_page()
        wait_for(kiv, MAIN_SCREEN, 90, "the main screen")
        wait_until(lambda: our_backends(home), 60, "the engine listening")
        backend = our_backends(home)
        host = kiv.host_pid()

        os.kill(host, sig)
        wait_until(lambda: not running(host), 45, f"the host to end after {sig.name}")
        assert not port_busy(47637)
        assert not [pid for pid in backend if running(pid)]
        assert not pids_running_from(home)
        log = (home / "kiv.log").read_text(errors="replace")
        assert f"[kiv] {sig.name}: closing the window" in log


def test_the_page_comes_back_after_its_web_process_ends_and_a_second_end_shows_the_message(home):
    with main_window(home) as kiv:
        wait_for(kiv, ENGINE_READY, 60, "the engine ready")
        first = kiv.web_process_pids()
        assert len(first) == 1, first
        os.kill(first[0], signal.SIGKILL)

        # A new web process runs the page again; its start finds the engine.
        wait_until(lambda: kiv.web_process_pids() not in ([], first), 30, "a new web process")
        wait_until(lambda: _page_says(kiv, MAIN_SCREEN), 60, "the main screen again")
        wait_for(kiv, ENGINE_READY, 60, "the engine ready again")
        assert kiv.invoke("get_backend_token")["ok"]
        assert kiv.run_async("const done = arguments[0];"
                             "fetch('http://127.0.0.1:47637/status').then(r => done(r.status), e => done(e.name))") == 200

        # A second end within the minute: the message and its way out.
        second = kiv.web_process_pids()
        os.kill(second[0], signal.SIGKILL)
        wait_until(lambda: "Recharger" in (_page_says(kiv, "document.body.innerText") or ""), 30, "the message")
        text = kiv.run("return document.body.innerText")
        assert "deux fois en moins d'une minute" in text and "twice in less than a minute" in text, text
        assert our_backends(home), "the engine stays up under the message"
        log = (home / "kiv.log").read_text(errors="replace")
        assert "ended (crashed): loading the page again" in log
        assert "ended again (crashed): showing the message" in log

        # Its link loads the page again.
        kiv.run("document.getElementById('reload').click()")
        wait_until(lambda: _page_says(kiv, MAIN_SCREEN), 60, "the main screen after the reload link")
        wait_for(kiv, ENGINE_READY, 60, "the engine ready after the reload link")


def _page_says(kiv, expression):
    """The expression's value in the page, or None while no page answers."""
    try:
        return kiv.run(f"return ({expression})")
    except Exception:
        time.sleep(0.2)
        return None
