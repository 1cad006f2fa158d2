"""Another account's program on the engine's port 47637, under the real Kiv
window: whether it was there before Kiv started or appeared while Kiv was
closed, it gets nothing beyond the probe GET /status?challenge=... (no token,
no text, no voice, no engine-state poll), the engine row names the port as
taken by that account, the generation button does nothing, and "Reset engine"
says the same while it lasts. Once it is gone, a reset finds the user's own
engine. The stand-in listener answers 200 JSON to everything and allows any
origin, so only the page's and the host's own checks stand in the way."""
import contextlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest
from conftest import BUILD, click, installed_home, page_text, pids_running_from, shoot, wait_for, wait_until
from kiv_window import KivWindow
from test_generation import type_text
from test_voice_library import choose_option

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="runs a listener as another account: needs root")

NOBODY = 65534
HARNESS = Path(__file__).resolve().parents[1] / "harness"
ROW = "document.querySelector('[data-testid=engine-status]')"
PROBE = re.compile(r"/status\?challenge=[0-9a-f]{64}")


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    with installed_home(tmp_path_factory.mktemp("kiv-foreign"), "en") as home:
        yield home


class Stranger:
    """The stand-in listener on 127.0.0.1:<port>, run as nobody, and the
    requests it received so far."""

    def __init__(self, port):
        self.folder = Path(tempfile.mkdtemp(prefix="kiv-stranger-"))
        self.folder.chmod(0o777)
        script = self.folder / "listener.py"
        shutil.copy(HARNESS / "stand_in_listener.py", script)
        script.chmod(0o644)
        self.log = self.folder / "requests.jsonl"
        self.process = subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                         "/usr/bin/python3", str(script), str(port), str(self.log)])
        wait_until(lambda: (self.folder / "ready").exists() or self.process.poll() is not None, 10,
                   "the stand-in listener")
        assert self.process.poll() is None, "the stand-in listener ended"

    def requests(self):
        return [json.loads(line) for line in self.log.read_text().splitlines()] if self.log.exists() else []

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


@contextlib.contextmanager
def stranger_on(port):
    stranger = Stranger(port)
    try:
        yield stranger
    finally:
        stranger.stop()
        shutil.rmtree(stranger.folder, ignore_errors=True)


@contextlib.contextmanager
def window_on(home):
    """The window opened on the main screen in English; on leaving, closed
    and its engine (if it started one) ended."""
    with KivWindow(BUILD, home=home) as kiv:
        kiv.wait_for_page()
        wait_for(kiv, "document.querySelector('[data-screen]')?.dataset.screen === 'main'", 90, "the main screen")
        click(kiv, "EN")
        yield kiv
        kiv.close_window()
        wait_until(lambda: not pids_running_from(home), 15, "the window's engine to stop")


def assert_only_probes(requests):
    for request in requests:
        headers = {name.lower() for name in request["headers"]}
        assert request["method"] == "GET" and PROBE.fullmatch(request["path"]), request
        assert request["body_size"] == 0 and "x-kiv-token" not in headers, request


def assert_port_named_as_taken(kiv):
    wait_for(kiv, f"{ROW}?.dataset.state === 'portTaken'", 30, "the engine row to name the port as taken")
    text = page_text(kiv, "[data-testid=engine-status]")
    assert text.startswith("Port 47637 is held by another program (") and "account nobody" in text, text
    assert text.endswith(": the Kiv engine cannot start."), text


def toasts(kiv):
    return kiv.run("return [...document.querySelectorAll('.toast')].map(t => t.textContent)")


def test_a_stranger_appearing_while_kiv_is_closed_is_sent_nothing(home):
    with window_on(home) as kiv:
        wait_for(kiv, f"{ROW}?.dataset.state === 'ready'", 60, "the user's own engine")
    with stranger_on(47637) as stranger:
        with window_on(home) as kiv:
            assert_port_named_as_taken(kiv)
            # A few of the engine row's reading periods.
            time.sleep(7)
            assert kiv.run(f"return {ROW}.dataset.state") == "portTaken"
        assert_only_probes(stranger.requests())


def test_a_stranger_there_before_kiv_gets_no_token_text_or_voice(home):
    with stranger_on(47637) as stranger, window_on(home) as kiv:
        assert_port_named_as_taken(kiv)
        assert kiv.run("return document.querySelector('[data-step=\"3\"]').inert")
        shoot(kiv, "engine-port-taken-en")

        # Everything a generation needs, then its button: nothing happens.
        choose_option(kiv, "select.voice-select", "kiv_en_f_01")
        kiv.run("document.querySelector('#voice-consent-block input[type=checkbox]').click()")
        type_text(kiv, "textarea.input-area", "This text stays on this computer.")
        kiv.run("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Create voice')?.click()")
        time.sleep(5)
        assert not kiv.run("return !!document.querySelector('[data-testid=generation-result]')")
        assert "Full audio ready!" not in toasts(kiv)

        # The reset tries again and says the same.
        click(kiv, "Reset engine")
        wait_for(kiv, "[...document.querySelectorAll('.toast')].some(t => t.textContent.startsWith('Port 47637'))",
                 60, "the reset's answer")
        assert_port_named_as_taken(kiv)
        assert_only_probes(stranger.requests())

        # Once the stranger is gone, a reset finds the user's own engine.
        stranger.stop()
        click(kiv, "Reset engine")
        wait_for(kiv, f"{ROW}?.dataset.state === 'ready'", 60, "the user's own engine")
