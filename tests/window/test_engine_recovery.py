"""The engine killed under the real Kiv window: while idle, the engine row
says unreachable within five seconds and the host reports its backend's end;
during a continuous reading, the read-ahead request that fails meanwhile is
asked again until the host has restarted the backend, and the reading goes
on block after block, without an error and without a browser's error text on
the page."""
import os
import signal
import time

import pytest
from conftest import (
    click,
    installed_home,
    listener_pids,
    main_window,
    page_text,
    pids_running_from,
    wait_for,
    wait_until,
)
from test_reader import AUDIO_PROBE, SENTENCE
from test_road import set_text

# Four paragraphs of about 530 characters: two of them never share a block.
BOOK = "\n\n".join(f"Partie {n}. " + " ".join(SENTENCE.format(10 * n + i) for i in range(6)) + " Fin du passage."
                   for n in range(1, 5))

# The host's backend-exited events, and every reader state and status line
# the page shows while the test runs.
WATCH = """
window.__kivExits = [];
window.__KIV_HOST__.listen('backend-exited', (e) => window.__kivExits.push(e.payload));
window.__kivSeen = { states: [], lines: [] };
setInterval(() => {
  const pill = document.querySelector('.document-status-pill');
  const line = document.querySelector('.document-status-line')?.textContent ?? '';
  if (pill && window.__kivSeen.states.at(-1) !== pill.dataset.state) window.__kivSeen.states.push(pill.dataset.state);
  if (window.__kivSeen.lines.at(-1) !== line) window.__kivSeen.lines.push(line);
}, 100);
"""


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    with installed_home(tmp_path_factory.mktemp("kiv-recovery"), "en") as home:
        yield home


def kill_backend(home):
    """SIGKILL to the backend this window's host started (the listener that runs from `home`)."""
    pids = [pid for pid in listener_pids(47637) if pid in pids_running_from(home)]
    assert pids, f"no backend of this window listens on 47637 (listeners: {listener_pids(47637)})"
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    return pids


def test_a_backend_killed_while_idle_shows_unreachable_within_five_seconds(home):
    with main_window(home) as kiv:
        click(kiv, "EN")
        kiv.run(WATCH)
        wait_for(kiv, "document.querySelector('[data-testid=engine-status]')?.textContent === 'Engine ready'", 30,
                 "the engine ready")
        killed_at = time.monotonic()
        kill_backend(home)
        wait_for(kiv, "document.querySelector('[data-testid=engine-status]')?.dataset.state === 'unreachable'", 5,
                 "the engine unreachable")
        assert time.monotonic() - killed_at < 5
        assert page_text(kiv, "[data-testid=engine-status]") == "Engine unreachable"
        wait_until(lambda: kiv.run("return window.__kivExits.length") == 1, 5, "the host's backend-exited event")
        exit = kiv.run("return window.__kivExits[0]")
        assert (exit["code"], exit["signal"]) == (None, 9), exit
        assert isinstance(exit["last_log_line"], str)
        # The host reaped it: no zombie of the backend is left.
        assert not [p for p in pids_running_from(home) if "main.py" in open(f"/proc/{p}/cmdline").read()]

        # The engine's reset brings it back, and the label follows.
        click(kiv, "Reset engine")
        wait_for(kiv, "document.querySelector('[data-testid=engine-status]')?.textContent === 'Engine ready'", 60,
                 "the engine ready again")


def test_a_backend_killed_during_a_reading_is_restarted_and_the_reading_goes_on(home):
    with main_window(home) as kiv:
        click(kiv, "EN")
        click(kiv, "Book / document")
        set_text(kiv, "textarea.document-textarea", BOOK)
        wait_for(kiv, "document.querySelector('.document-textarea')?.value.length > 2000", 10, "the text typed")
        kiv.run(AUDIO_PROBE)
        kiv.run(WATCH)
        click(kiv, "Prepare reading")
        wait_for(kiv, "document.querySelector('[data-testid=reader-current]')?.textContent.startsWith('Block 1/4')"
                 " && window.__kivAudio.at(-1)?.playing", 120, "the first block playing")
        # The text cannot change under the reading.
        assert kiv.run("return document.querySelector('.document-textarea').readOnly") is True

        # The backend dies while block 1 plays: the engine row says so, and
        # the request that block 2's read-ahead makes for block 4 fails and is
        # asked again and again while blocks 2 and 3 (made before) play on.
        kill_backend(home)
        wait_for(kiv, "document.querySelector('[data-testid=engine-status]')?.dataset.state === 'unreachable'", 5,
                 "the engine unreachable")
        wait_for(kiv, "document.querySelector('[data-testid=reader-current]')?.textContent.startsWith('Block 2/4')",
                 90, "the second block")
        wait_for(kiv, "document.querySelector('.document-status-line')?.textContent.startsWith("
                 "'The Kiv engine is not answering. Retrying in')", 30, "the read-ahead waiting for the engine")

        # The host restarts the backend: the reading goes on to block 4 without a gap.
        restarted = kiv.invoke("restart_backend", timeout=90)
        assert restarted["ok"], restarted
        wait_for(kiv, "document.querySelector('[data-testid=engine-status]')?.dataset.state !== 'unreachable'", 30,
                 "the engine answering again")
        wait_for(kiv, "document.querySelector('[data-testid=reader-current]')?.textContent.startsWith('Block 4/4')"
                 " && window.__kivAudio.at(-1)?.playing", 240, "the fourth block playing after the restart")
        seen = kiv.run("return window.__kivSeen")
        assert "error" not in seen["states"], seen
        assert not [line for line in seen["lines"] if "fetch" in line.lower()], seen
        dots = kiv.run("return [...document.querySelectorAll('.queue-dot')].map(d => d.className)")
        assert not [d for d in dots if "error" in d], dots
        click(kiv, "Stop")
        assert kiv.run("return document.querySelector('.document-textarea').readOnly") is False
