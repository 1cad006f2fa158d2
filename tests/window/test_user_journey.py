"""What a user sees in the real Kiv window, with the real interface, the real
host commands and the real backend: a fresh user installs the engine from the
setup screen (the runtime archive this build published, fetched from its
file:// address) and launches it; a second start goes straight to the main
screen. Screenshots of each screen go to <build>/artifacts/screenshots/host.

The two tests share one private HOME and run in this order: the second start
needs the runtime that the first installed."""
import contextlib
import json
import os
import signal
import urllib.request
from pathlib import Path

import pytest
from conftest import (
    BUILD,
    KivWindow,
    click,
    cmdline,
    finish_installation,
    listener_pids,
    page_text,
    pids_running_from,
    port_busy,
    record_install_events,
    shoot,
    take_install_events,
    wait_for,
    wait_until,
)

BACKEND = "http://127.0.0.1:47637"


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    assert not port_busy(47637), "port 47637 is already taken"
    home = tmp_path_factory.mktemp("kiv-user")
    yield home
    # A backend left behind by a failed test runs from this HOME's runtime.
    for pid in pids_running_from(home):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def test_fresh_user_installs_and_launches_the_engine(home):
    data = home / ".local/share/kiv"
    with KivWindow(BUILD, home=home) as kiv:
        kiv.wait_for_page()
        # No runtime: the boot ends on the setup screen's welcome step.
        wait_for(kiv, "document.querySelector('[data-screen]')?.dataset.screen === 'setup'", 30, "setup screen")
        assert current_step(kiv) == "welcome"
        assert not (data / "runtime").exists()
        click(kiv, "EN")
        record_install_events(kiv)

        # A folder stands where part 3 goes, so it cannot be written: each run
        # stops at 36 % (two parts of five) for two pauses between its three
        # attempts, about 7 s, before it fails. That holds the screen mid-install.
        blocked = data / "kiv-runtime.zip.003"
        data.mkdir(parents=True, exist_ok=True)
        blocked.mkdir()
        click(kiv, "Configure the Kiv engine")
        wait_for_part_3(kiv, "Downloading part 3/5 of the Kiv engine...")
        assert page_text(kiv, "h1") == "Installing your Kiv engine"
        # Nothing reaches past the window: the screen has no scroll bars.
        assert kiv.run("const s = document.querySelector('[data-screen=setup]');"
                       "return [s.scrollWidth - s.clientWidth, s.scrollHeight - s.clientHeight]") == [0, 0]
        shoot(kiv, "setup-installing-en", settle=0.35)

        wait_for(kiv, "document.querySelector('main')?.dataset.step === 'error'", 20, "the install error")
        error = page_text(kiv, "[data-testid=setup-error]")
        # The folder is a local fault, said as such (not as a server out of reach).
        assert error == "Download error (Part 3/5) : unable to write the file on this computer (Is a directory)."
        first_run = take_install_events(kiv)
        assert [e for e in first_run if e[0] in ("install-success", "install-error")] == [["install-error", error]]
        shoot(kiv, "setup-error-en")

        # Retry in French: the two parts on disk are kept, so the bar starts at 36 %.
        click(kiv, "FR")
        click(kiv, "Réessayer")
        wait_for_part_3(kiv, "Téléchargement de la partie 3/5 du moteur Kiv...")
        assert page_text(kiv, "h1") == "Installation de votre moteur Kiv"
        shoot(kiv, "setup-installing-fr", settle=0.35)
        # The language switches mid-install; the host's status line keeps its language.
        click(kiv, "EN")
        assert page_text(kiv, "h1") == "Installing your Kiv engine"
        assert page_text(kiv, "[data-testid=setup-status]") == "Téléchargement de la partie 3/5 du moteur Kiv..."
        # The way is cleared during the pauses: a later attempt fetches part 3
        # and the run goes on to join, extract and swap in the runtime.
        blocked.rmdir()
        events = finish_installation(kiv)
        if events[-1][0] == "install-error":  # the pauses were over before the folder went
            click(kiv, "Retry")
            events = finish_installation(kiv)
        assert current_step(kiv) == "success", (events, page_text(kiv, "main"))
        statuses = [payload for name, payload in events if name == "install-status"]
        assert statuses[:5] == [f"Téléchargement de la partie {n}/5 du moteur Kiv..." for n in range(1, 6)]
        assert statuses[-1] == "Nettoyage des archives temporaires..."
        progress = [payload for name, payload in events if name == "install-progress"]
        assert progress == sorted(progress) and progress[-1] == 100
        assert [e for e in events if e[0] in ("install-success", "install-error")] == [
            ["install-success", "Installation terminée avec succès !"]]
        assert page_text(kiv, "h1") == "Configuration complete!"
        assert (data / "runtime/main.py").is_file() and (data / "runtime/venv").is_dir()
        assert sorted(p.name for p in data.iterdir() if p.name.startswith(("kiv-runtime", "runtime_"))) == []
        shoot(kiv, "setup-done-en")
        click(kiv, "FR")
        shoot(kiv, "setup-done-fr")

        # Launch: start_backend runs the installed runtime's backend; the page
        # polls /status and opens the main screen.
        click(kiv, "Lancer Kiv")
        wait_for(kiv, "document.querySelector('[data-screen]')?.dataset.screen === 'main'", 90, "the main screen")
        status = get_json(f"{BACKEND}/status")
        assert status is not None
        backend = listener_pids(47637)
        assert len(backend) == 1
        assert str(data / "runtime/main.py") in cmdline(backend[0])

        # Closing the window stops the backend and frees its port.
        kiv.close_window()
        wait_until(lambda: not port_busy(47637) and not Path(f"/proc/{backend[0]}").exists(), 15,
                   "the backend to stop after the window closed")


def test_second_start_boots_to_the_main_screen(home):
    runtime = home / ".local/share/kiv/runtime"
    assert (runtime / "main.py").is_file(), "needs the runtime that the fresh install put in place"
    log = runtime / "logs/backend.log"
    earlier_log = log.stat().st_size  # the backend log is kept across starts
    with KivWindow(BUILD, home=home) as kiv:
        kiv.wait_for_page()
        seen = set()

        def main_shown():
            screen = kiv.run("return document.querySelector('[data-screen]')?.dataset.screen ?? null")
            seen.add(screen)
            return screen == "main"

        wait_until(main_shown, 90, "the main screen")
        assert "setup" not in seen
        assert listener_pids(47637) and str(runtime / "main.py") in cmdline(listener_pids(47637)[0])

        # The page reads the engine state with the host's token: idle, shown as ready.
        def this_run_log():
            return log.read_bytes()[earlier_log:].decode(errors="replace")

        wait_until(lambda: '"GET /engine/state HTTP/1.1" 200' in this_run_log(), 15,
                   "the page's engine state read", this_run_log)
        token = kiv.invoke("get_backend_token")["value"]
        state = get_json(f"{BACKEND}/engine/state", {"X-Kiv-Token": token})
        assert state["status"] == "idle"
        wait_for(kiv, "document.querySelector('[data-testid=engine-status]')?.textContent === 'Moteur prêt'", 15,
                 "the idle engine's label")
        # The language chosen on the setup screen carried over.
        assert kiv.run("return [document.documentElement.lang, document.title]") == ["fr", "Kiv"]
        assert page_text(kiv, ".locale-switcher button.active") == "FR"
        assert "Lecture et clonage vocal local" in page_text(kiv, "header")
        shoot(kiv, "main-fr")

        # The FR/EN switch of the header.
        click(kiv, "EN")
        assert kiv.run("return [document.documentElement.lang, document.title]") == ["en", "Kiv"]
        assert page_text(kiv, ".locale-switcher button.active") == "EN"
        assert page_text(kiv, "[data-testid=engine-status]") == "Engine ready"
        assert "Local voice reading and cloning" in page_text(kiv, "header")
        shoot(kiv, "main-en")
        click(kiv, "FR")
        assert page_text(kiv, "[data-testid=engine-status]") == "Moteur prêt"
        assert "Lecture et clonage vocal local" in page_text(kiv, "header")

        backend = listener_pids(47637)
        kiv.close_window()
        wait_until(lambda: not port_busy(47637) and not any(Path(f"/proc/{p}").exists() for p in backend), 15,
                   "the backend to stop after the window closed")


# --- the page ---------------------------------------------------------------

def current_step(kiv):
    return kiv.run("return document.querySelector('main')?.dataset.step ?? null")


def wait_for_part_3(kiv, status):
    wait_for(kiv, f"document.querySelector('[data-testid=setup-status]')?.textContent === {json.dumps(status)}",
             10, "part 3 under way")
    wait_for(kiv, "document.querySelector('[data-testid=setup-percent]')?.textContent === '36%'", 5,
             "progress of two parts out of five")


# --- the system -------------------------------------------------------------

def get_json(url, headers=None):
    with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=5) as response:
        assert response.status == 200
        return json.loads(response.read())


