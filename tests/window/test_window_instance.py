"""The real window against hostile page messages and second starts: a
message the bridge cannot take is answered with an error and the host keeps
running; a second start beside a frozen first one, or with no session bus to
reach it, says at once why it opens no window, on standard error and in a
dialog, and ends with status 0 once the dialog is closed."""
import os
import shlex
import signal
import subprocess
import time

from conftest import BUILD, KivWindow, wait_until
from kiv_window import window_titles


def kiv_pid(window):
    """The application's process: the driver's child that runs the build's binary."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            exe = os.path.realpath(f"/proc/{entry}/exe")
        except OSError:
            continue
        if parent == window.driver.pid and exe == os.path.realpath(BUILD / "kiv"):
            return int(entry)
    raise AssertionError("the application's process was not found")


POST = """
const [message, done] = arguments;
const build = (m) => {
  if (m === "hostile-table") {
    const chunks = ["A".repeat(8 * 1024 * 1024)];
    for (let i = 0; i < 100000; i++) chunks.push("");
    return {cmd: "save_custom_voice", args: JSON.stringify({id: "x"}), bytes: {bytes: chunks}, raw: false};
  }
  return m;
};
window.webkit.messageHandlers.kivInvoke.postMessage(build(message))
  .then(reply => done({reply}), error => done({rejected: String(error)}));
"""


def test_messages_the_bridge_cannot_take_get_an_error_and_the_host_keeps_running(tmp_path):
    cases = [
        ("hostile-table", "invalid args `bytes` for command `save_custom_voice`: the byte string is malformed"),
        ({"cmd": "check_runtime", "args": "{not json", "bytes": {}, "raw": False},
         "invalid args for command `check_runtime`: "),
        ({"cmd": "save_custom_voice", "args": '{"id": "x"}', "bytes": {"bytes": 42}, "raw": False},
         "invalid args `bytes` for command `save_custom_voice`: the byte string is malformed"),
        ({"cmd": "save_custom_voice", "args": '{"id": "x"}', "bytes": {"bytes": ["@@@@"]}, "raw": False},
         "invalid args `bytes` for command `save_custom_voice`: the byte string is malformed"),
        ({"cmd": "check_runtime", "args": "x" * (17 * 1024 * 1024), "bytes": {}, "raw": False},
         "invalid args for command `check_runtime`: the arguments are larger than the host accepts"),
        ("a plain text", "invocation refused: not from the application's page"),
    ]
    with KivWindow(BUILD, home=tmp_path) as kiv:
        kiv.wait_for_page(timeout=120)
        for message, error in cases:
            answer = kiv.run_async(POST, message, timeout=60)
            reply = answer.get("reply") or {}
            assert reply.get("ok") is False, (str(message)[:80], answer)
            assert reply["error"].startswith(error), (str(message)[:80], reply["error"][:300])
        # Nothing was written, and the host still answers.
        assert not (tmp_path / ".local/share/kiv/voices").exists()
        assert kiv.invoke("check_runtime") == {"ok": True, "value": False}
        assert kiv.invoke("save_custom_voice", {"id": "ok"})["error"].startswith("invalid args `bytes`")


def test_a_second_start_beside_a_frozen_first_says_why_at_once(tmp_path):
    with KivWindow(BUILD, home=tmp_path) as kiv:
        kiv.wait_for_page(timeout=120)
        first = kiv_pid(kiv)
        os.kill(first, signal.SIGSTOP)
        try:
            said, elapsed = refused_start([str(BUILD / "kiv")], kiv.env)
        finally:
            os.kill(first, signal.SIGCONT)
        assert elapsed < 8, elapsed
        assert "Kiv is already running on the data folder" in said, said
        assert "does not answer; this start opens no window." in said
        assert len(kiv.window_handles()) == 1
        assert kiv.invoke("backend_listener")["ok"]


def test_a_second_start_without_a_session_bus_says_why_at_once(tmp_path):
    # Both starts see no session bus: only the data folder's lock tells them apart.
    no_bus = "unix:path=" + str(tmp_path / "no-bus")
    wrapper = tmp_path / "kiv-no-bus"
    wrapper.write_text(f"#!/bin/sh\nexport DBUS_SESSION_BUS_ADDRESS={shlex.quote(no_bus)}\n"
                       f'exec {shlex.quote(str(BUILD / "kiv"))} "$@"\n')
    wrapper.chmod(0o755)
    kiv = KivWindow(BUILD, home=tmp_path)
    kiv.binary = wrapper
    with kiv:
        kiv.wait_for_page(timeout=120)
        said, elapsed = refused_start([str(BUILD / "kiv")], dict(kiv.env, DBUS_SESSION_BUS_ADDRESS=no_bus))
        assert elapsed < 8, elapsed
        assert "and cannot be reached; this start opens no window." in said, said
        assert len(kiv.window_handles()) == 1
        assert kiv.invoke("backend_listener")["ok"]


def refused_start(command, env):
    """Starts Kiv again: what it says on standard error and how long that took,
    once its dialog is on the screen; the dialog is then closed (SIGTERM, as
    a session's log-out does) and the start ends with status 0."""
    before = window_titles().count("Kiv")
    started = time.monotonic()
    second = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        said = second.stderr.readline()
        elapsed = time.monotonic() - started
        wait_until(lambda: window_titles().count("Kiv") > before or second.poll() is not None, 15,
                   "the dialog on the screen")
        assert second.poll() is None, f"the start ended without its dialog: {said}"
        second.terminate()
        assert second.wait(10) == 0
    finally:
        if second.poll() is None:
            second.kill()
            second.wait()
    return said, elapsed

