"""A restart or a crash of the service during a request: no recording of
the user's and no ffmpeg outlive it."""

import contextlib
import os
import shutil
import signal
import threading
import time

import httpx
import pytest
from conftest import (
    BACKEND_PORT,
    BACKEND_URL,
    kill_listeners,
    leftovers,
    port_is_open,
    running_backend,
    wait_for_status,
)
from generation_support import alive, fake_ffmpeg, started_pids

TOKEN = "e" * 64
ENGLISH = "Hello there, this is a cloned voice speaking."


def hanging_backend(root, tmp):
    """A service whose ffmpeg hangs (recording its pids), with its own
    temporary folder."""
    runtime = root / "runtime"
    runtime.mkdir(exist_ok=True)
    for name in ("main.py", "ai_provenance.py"):
        shutil.copy2(os.path.join(os.path.dirname(__file__), "..", name), runtime / name)
    bin_dir, pids = fake_ffmpeg(root / "bin", "hangs")
    env = {"KIV_BACKEND_TOKEN": TOKEN, "TMPDIR": str(tmp), "PATH": f"{bin_dir}:{os.environ['PATH']}",
           "KIV_TEST_FFMPEG_PIDS": str(pids)}
    return runtime, env, pids


def start_request_in_background(path, fields, field, content):
    def send():
        with contextlib.suppress(httpx.HTTPError):
            httpx.post(f"{BACKEND_URL}{path}", headers={"X-Kiv-Token": TOKEN}, data=fields, timeout=60,
                       files={field: ("voice.webm", content, "audio/webm")})
    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    return thread


def wait_for(condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.05)


@pytest.mark.parametrize("path, fields, field", [
    ("/generate_voice", {"text": ENGLISH, "style": "fidelity"}, "reference_audio"),
    ("/convert_audio", {"format": "mp3"}, "audio"),
])
def test_restart_during_a_request_leaves_nothing(tmp_path, webm, path, fields, field):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    runtime, env, pids = hanging_backend(tmp_path, tmp)
    with running_backend(runtime, env) as proc:
        start_request_in_background(path, fields, field, webm)
        wait_for(lambda: started_pids(pids))
        assert any(name.startswith("kiv_service_") for name in os.listdir(tmp))
        assert httpx.post(f"{BACKEND_URL}/engine/restart", headers={"X-Kiv-Token": TOKEN}).status_code == 200
        assert proc.wait(timeout=10) == 0
        try:
            # The old process took its ffmpeg and its folder with it.
            assert not any(alive(pid) for pid in started_pids(pids))
            assert [name for name in os.listdir(tmp) if f"_{proc.pid}_" in name] == []
            wait_for_status(timeout=60)
            assert leftovers(tmp) == []
        finally:
            kill_listeners(BACKEND_PORT)
            wait_for(lambda: not port_is_open(BACKEND_PORT))


def test_next_start_removes_what_a_killed_service_left(tmp_path, webm):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    runtime, env, pids = hanging_backend(tmp_path, tmp)
    # A folder of a service that no longer runs, and one of an earlier version.
    (tmp / "kiv_service_999999_12345" / "kiv_job_x").mkdir(parents=True)
    (tmp / "kiv_job_0e2f7ad8-4bd4-4f5e-9a43-1f5b1c7a2b3d").mkdir()
    (tmp / "unrelated").mkdir()
    with running_backend(runtime, env) as proc:
        start_request_in_background("/generate_voice", {"text": ENGLISH}, "reference_audio", webm)
        wait_for(lambda: started_pids(pids))
        os.kill(proc.pid, signal.SIGKILL)  # a crash: nothing of the service runs any more
        proc.wait()
        wait_for(lambda: not port_is_open(BACKEND_PORT))
        left = leftovers(tmp)
        assert any("ref_input.webm" in os.listdir(tmp / name) for name in left if "kiv_job_" in name)
    for pid in started_pids(pids):  # what the host's stop of the process group does
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    with running_backend(runtime, env):
        assert leftovers(tmp) == ["unrelated"]


