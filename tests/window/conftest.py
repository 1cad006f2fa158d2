"""What the window tests share: the window fixtures, a runtime installed through
the window for tests that start on the main screen, and the small helpers that
drive the page and watch the system."""
import contextlib
import os
import signal
import socket
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "harness"))
from kiv_window import KivWindow  # noqa: E402

BUILD = Path(os.environ.get("KIV_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
SHOTS = BUILD / "artifacts" / "screenshots" / "host"


@pytest.fixture(scope="module")
def kiv():
    """One Kiv window for the module's tests, its page loaded."""
    with KivWindow(BUILD) as window:
        window.wait_for_page()
        yield window


@pytest.fixture
def fresh_kiv(tmp_path):
    """A window of its own, for tests that close or restart it."""
    with KivWindow(BUILD, home=tmp_path) as window:
        window.wait_for_page()
        yield window


# --- an installed runtime ----------------------------------------------------

def install_runtime(home, locale):
    """Installs the runtime into `home` as a first start does: the window opens
    on the setup screen, the installation asked in `locale` ends in success,
    and the window closes."""
    with KivWindow(BUILD, home=home) as kiv:
        kiv.wait_for_page()
        wait_for(kiv, "document.querySelector('[data-screen]')?.dataset.screen === 'setup'", 30, "setup screen")
        record_install_events(kiv)
        assert kiv.invoke("install_runtime", {"locale": locale})["ok"]
        events = finish_installation(kiv)
        assert events[-1][0] == "install-success", events


@contextlib.contextmanager
def installed_home(home, locale):
    """`home` with the runtime installed through the window (see install_runtime),
    for tests that start on the main screen. On leaving, a backend a failed test
    left behind (anything still running from the runtime) is killed."""
    assert not port_busy(47637), "port 47637 is already taken"
    try:
        install_runtime(home, locale)
        yield home
    finally:
        for pid in pids_running_from(home):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


@contextlib.contextmanager
def main_window(home):
    """The window opened on the main screen; closed with its backend stopped."""
    with KivWindow(BUILD, home=home) as kiv:
        kiv.wait_for_page()
        wait_for(kiv, "document.querySelector('[data-screen]')?.dataset.screen === 'main'", 90, "the main screen")
        yield kiv
        backend = listener_pids(47637)
        kiv.close_window()
        wait_until(lambda: not port_busy(47637) and not any(Path(f"/proc/{p}").exists() for p in backend), 15,
                   "the backend to stop after the window closed")


# --- the page ---------------------------------------------------------------

def click(kiv, label):
    """Clicks the button whose text is `label`."""
    clicked = kiv.run("const b = [...document.querySelectorAll('button')]"
                      ".find(b => b.textContent.trim() === arguments[0] && !b.disabled);"
                      "if (b) b.click(); return !!b;", label)
    assert clicked, f"no button {label!r} in: {page_text(kiv, 'body')}"


def page_text(kiv, selector):
    return kiv.run("return document.querySelector(arguments[0])?.textContent.trim() ?? null", selector)


def wait_for(kiv, condition, timeout, what):
    wait_until(lambda: kiv.run(f"return !!({condition})"), timeout,
               what, lambda: page_text(kiv, "body"))


def record_install_events(kiv):
    kiv.run_async("const done = arguments[0]; window.__installEvents = [];"
                  "Promise.all(['install-status', 'install-progress', 'install-success', 'install-error']"
                  ".map(name => window.__KIV_HOST__.listen(name, e => window.__installEvents.push([e.event, e.payload]))))"
                  ".then(() => done(true));")


def take_install_events(kiv):
    return kiv.run("return window.__installEvents.splice(0)")


def finish_installation(kiv):
    """The events of the run under way, once it has ended."""
    wait_until(lambda: any(e[0] in ("install-success", "install-error")
                           for e in kiv.run("return window.__installEvents")), 60, "the end of the installation")
    return take_install_events(kiv)


def shoot(kiv, name, settle=0.6):
    """Writes the window's view as <name>.png once the screen's transitions have ended
    (0.5 s when a screen appears, 0.3 s for the progress bar)."""
    time.sleep(settle)
    SHOTS.mkdir(parents=True, exist_ok=True)
    (SHOTS / f"{name}.png").write_bytes(kiv.screenshot())


# --- the system -------------------------------------------------------------

def wait_until(check, timeout, what, describe=lambda: ""):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}. {describe()}")


def port_busy(port):
    with socket.socket() as s:
        s.settimeout(0.25)
        return s.connect_ex(("127.0.0.1", port)) == 0


def cmdline(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def listener_pids(port):
    """The processes that listen on 127.0.0.1:port (from /proc/net/tcp and their descriptors)."""
    inodes = set()
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[1] == f"0100007F:{port:04X}" and fields[3] == "0A":
            inodes.add(f"socket:[{fields[9]}]")
    pids = []
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            if any(os.readlink(fd) in inodes for fd in (proc / "fd").iterdir()):
                pids.append(int(proc.name))
        except OSError:
            continue
    return pids


def pids_running_from(folder):
    runtime = str(folder / ".local/share/kiv/runtime") + "/"
    return [int(p.name) for p in Path("/proc").iterdir() if p.name.isdigit() and runtime in cmdline(p.name)]
