"""The expressive engine from the user's seat in the real Kiv window, with the
real host, backend and sidecar: an English preset chosen, the expressive
engine picked and installed from the archive this build published (its
progress shown), the emotions offered, two direct texts spoken with "Happy"
and "Sad" and saved as WAV through the save dialog. Closing the window leaves
neither the backend nor the sidecar running. Screenshots go to
<build>/artifacts/screenshots/host."""
import contextlib
import http.client
import json
import os
import signal
import sys
import urllib.request
from pathlib import Path

import pytest
from conftest import (
    BUILD,
    KivWindow,
    click,
    cmdline,
    install_runtime,
    listener_pids,
    page_text,
    port_busy,
    shoot,
    wait_for,
    wait_until,
)
from test_voice_library import choose_option

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "backend"))
from ai_provenance import has_kiv_provenance  # noqa: E402

TEXT = "The lighthouse keeper counted the waves until the morning came."


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    assert not port_busy(47637) and not port_busy(47638), "port 47637 or 47638 is already taken"
    home = tmp_path_factory.mktemp("kiv-expressive")
    # The engine's environment is made by the uv the build uses, from the wheels in its archive.
    uv = home / ".local/bin/uv"
    uv.parent.mkdir(parents=True)
    uv.symlink_to(REPO / ".venv/bin/uv")
    yield home
    # A backend or sidecar left behind by a failed test runs from this HOME.
    data = str(home / ".local/share/kiv") + "/"
    for pid in [int(p.name) for p in Path("/proc").iterdir() if p.name.isdigit() and data in cmdline(p.name)]:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def test_an_english_voice_speaks_with_two_emotions_through_the_installed_expressive_engine(home, tmp_path):
    install_runtime(home, "en")

    with KivWindow(BUILD, home=home) as kiv:
        kiv.wait_for_page()
        wait_for(kiv, "document.querySelector('[data-screen]')?.dataset.screen === 'main'", 90, "the main screen")
        click(kiv, "EN")
        assert not buttons(kiv, "Kiv expressive")  # no English voice yet
        choose_option(kiv, "select.voice-select", "kiv_en_f_04")
        click(kiv, "Kiv expressive")
        wait_for(kiv, "document.querySelector('.expressive-install-card')", 10, "the install card")
        assert "The expressive engine (~9 GB) must be downloaded once" in page_text(kiv, ".expressive-install-card")
        shoot(kiv, "expressive-install-en")

        # The bar as the page draws it, every change recorded.
        kiv.run("window.__bars = [];"
                "new MutationObserver(() => {"
                "  const bar = document.querySelector('[role=progressbar]');"
                "  if (bar) window.__bars.push([bar.getAttribute('aria-label'), Number(bar.getAttribute('aria-valuenow'))]);"
                "}).observe(document.body, {subtree: true, childList: true, attributes: true, characterData: true});")
        click(kiv, "Install expressive engine")
        wait_for(kiv, "document.querySelector('[role=progressbar]')", 30, "the install progress")
        shoot(kiv, "expressive-installing-en", settle=0.1)
        wait_for(kiv, "[...document.querySelectorAll('button')].some(b => b.textContent === 'Happy')", 300,
                 "the emotions after the installation")
        bars = kiv.run("return window.__bars")
        percents = [percent for _, percent in bars]
        assert percents and percents == sorted(percents), bars
        phases = {"Downloading…", "Verifying integrity…", "Assembling parts…", "Extracting engine…",
                  "Installing dependencies…", "Finalizing…"}
        assert {label for label, _ in bars} <= phases, bars
        assert kiv.run("return [...document.querySelectorAll('.emotion-pills button')].map(b => b.textContent)") == [
            "Neutral", "Happy", "Sad", "Angry", "Afraid", "Disgusted", "Melancholic", "Surprised", "Calm"]
        # The page started the sidecar when the installation ended.
        wait_until(sidecar_answers, 120, "the sidecar's /status",
                   lambda: (home / ".local/share/kiv/engines/expressive-poc/logs/expressive.err").read_text())

        type_text(kiv, "textarea.input-area", TEXT)
        kiv.run("document.querySelector('.voice-consent-block input[type=checkbox]').click()")
        saved = {}
        for emotion in ("Happy", "Sad"):
            click(kiv, emotion)
            assert buttons(kiv, emotion) == ["true"]  # marked as chosen
            kiv.run("document.querySelector('[data-testid=generation-result]')?.setAttribute('data-old', '')")
            click(kiv, "Create voice")
            wait_for(kiv, "document.querySelector('[data-testid=generation-result]:not([data-old])')", 180,
                     f"the {emotion} result")
            if emotion == "Happy":
                shoot(kiv, "expressive-result-en")
            saved[emotion] = tmp_path / f"{emotion}.wav"
            kiv.set_save_answer(saved[emotion])
            click(kiv, "Download")
            wait_until(lambda emotion=emotion: saved[emotion].is_file() and saved[emotion].stat().st_size > 44, 30,
                       f"the saved {emotion} WAV", lambda: page_text(kiv, ".toast"))

        happy, sad = (saved[e].read_bytes() for e in ("Happy", "Sad"))
        for data, path in ((happy, saved["Happy"]), (sad, saved["Sad"])):
            assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
            assert has_kiv_provenance(path)
            assert b"[expressive] " in data  # the engine named in the marking
        assert happy != sad

        backend, sidecar = listener_pids(47637), listener_pids(47638)
        assert backend and sidecar
        assert str(home / ".local/share/kiv/engines/expressive-poc/server.py") in cmdline(sidecar[0])
        kiv.close_window()
        wait_until(lambda: not port_busy(47637) and not port_busy(47638)
                   and not any(Path(f"/proc/{p}").exists() for p in backend + sidecar), 20,
                   "the backend and the sidecar to stop after the window closed")


def buttons(kiv, label):
    """The aria-pressed value of every button whose text is `label`."""
    return kiv.run("return [...document.querySelectorAll('button')].filter(b => b.textContent.trim() === arguments[0])"
                   ".map(b => b.getAttribute('aria-pressed'))", label)


def type_text(kiv, selector, text):
    kiv.run("const [selector, text] = arguments; const field = document.querySelector(selector);"
            "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, text);"
            "field.dispatchEvent(new Event('input', {bubbles: true}));", selector, text)


def sidecar_answers():
    try:
        with urllib.request.urlopen("http://127.0.0.1:47638/status", timeout=2) as response:
            return json.loads(response.read()).get("service") == "kiv-expressive-engine"
    except (OSError, http.client.HTTPException, ValueError):
        return False
