"""The real window on a first start and closed in the middle of an
installation: the web view keeps its files out of the data folder (so the
former folder still moves into place), the data folder is private, and a
close while the installation sends events ends the program cleanly.

Set KIV_WINDOW_RUN_UNDER (for example to a valgrind command) to run the
application under a checker; its exit status is the test's verdict."""
import os
import shlex
import signal
import stat
import time

import pytest
from conftest import BUILD, KivWindow

# What WebKit writes into its data folder once a page has used local storage.
WEB_VIEW_ENTRIES = {"localstorage", "hsts-storage.sqlite", "storage", "mediakeys", "databases"}


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.1)
    raise TimeoutError(what)


def test_first_start_then_close_during_an_install(tmp_path):
    share = tmp_path / ".local/share"
    former, data = share / "Dorvo", share / "kiv"
    (former / "voices").mkdir(parents=True)
    (former / "voices/myvoice.wav").write_bytes(b"RIFF voice")
    # A folder where part 3 goes: the download retries it (pauses of 2 and 5 s)
    # while the progress monitor keeps sending events.
    (former / "kiv-runtime.zip.003").mkdir()

    # The application runs under a small script that records its exit status.
    # The driver kills the process it started once the session ends, which
    # can come before a slow exit (under valgrind on a loaded machine) is
    # over: the status is written by a background shell the kill leaves alone.
    status_file = tmp_path / "exit-status"
    wrapper = tmp_path / "kiv-wrapper"
    run_under = os.environ.get("KIV_WINDOW_RUN_UNDER", "")
    wrapper.write_text(f'#!/bin/sh\n({run_under} {shlex.quote(str(BUILD / "kiv"))} "$@"; '
                       f'echo $? > {shlex.quote(str(status_file))}) &\nwait\n')
    wrapper.chmod(0o755)

    kiv = KivWindow(BUILD, home=tmp_path)
    kiv.binary = wrapper
    if run_under:  # under valgrind on a loaded two-core machine a session can take minutes to open
        kiv.request_timeout = 300
    with kiv:
        kiv.wait_for_page(timeout=120)
        kiv.run("localStorage.setItem('kiv.locale', 'en')")
        # The web view's own folders, private; nothing of it in the data folder, which does not exist yet.
        for folder in (share / "app.kiv.desktop", tmp_path / ".cache/app.kiv.desktop"):
            assert folder.is_dir() and mode(folder) == 0o700, folder
        assert not data.exists()

        kiv.run("window.__seen = {status: [], progress: 0};"
                "window.__KIV_HOST__.listen('install-status', e => window.__seen.status.push(e.payload));"
                "window.__KIV_HOST__.listen('install-progress', () => window.__seen.progress++);")
        assert kiv.invoke("install_runtime", {"locale": "en"}, timeout=60)["value"] == "Installation started"
        wait_until(lambda: "Downloading part 3/5 of the Kiv engine..." in kiv.run("return window.__seen.status"),
                   120, "the installation did not reach part 3")

        # The former folder moved into place whole, and the data folder is private.
        assert (data / "voices/myvoice.wav").read_bytes() == b"RIFF voice"
        assert not former.exists()
        assert mode(data) == 0o700
        assert not WEB_VIEW_ENTRIES & {p.name for p in data.iterdir()}

        # Closed while events keep coming.
        seen = kiv.run("return window.__seen.progress")
        wait_until(lambda: kiv.run("return window.__seen.progress") > seen + 2, 30, "no progress events")
        kiv.close_window()
        wait_until(status_file.exists, 180, "the application did not end after its window closed")
        assert status_file.read_text().strip() == "0"
        log = (tmp_path / "kiv.log").read_bytes().decode(errors="replace")
        assert "CRITICAL" not in log and "WEBKIT_IS_WEB_VIEW" not in log, log[-4000:]


def test_start_without_a_home_folder(tmp_path):
    # Without HOME nor XDG folders the window still opens; the web view keeps
    # its data in memory and the commands that need <data> say why they fail.
    wrapper = tmp_path / "kiv-no-home"
    wrapper.write_text("#!/bin/sh\nunset HOME XDG_DATA_HOME XDG_CACHE_HOME\n"
                       f'exec {shlex.quote(str(BUILD / "kiv"))} "$@"\n')
    wrapper.chmod(0o755)
    kiv = KivWindow(BUILD, home=tmp_path)
    kiv.binary = wrapper
    with kiv:
        kiv.wait_for_page(timeout=120)
        assert kiv.invoke("check_runtime") == {"ok": True, "value": False}
        assert kiv.invoke("load_custom_voice", {"id": "myvoice"}) == {"ok": False, "error": "HOME env var not found",
                                                                      "type": "string"}


def test_automation_needs_the_harness_environment(tmp_path):
    # "--automation-mode" alone, as any user could type it, opens nothing to a WebDriver session.
    kiv = KivWindow(BUILD, home=tmp_path, env={"KIV_TEST_AUTOMATION": "0"})
    kiv.request_timeout = 10  # a session normally opens in about two seconds
    try:
        with pytest.raises(OSError):
            kiv.start()
    finally:
        started = [pid for pid in children(kiv.driver.pid)] if kiv.driver else []
        for pid in started:
            os.kill(pid, signal.SIGKILL)
        kiv.stop()
    assert started, "the driver did not start the application"


def children(parent):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == parent:
                out.append(int(entry))
    return out
