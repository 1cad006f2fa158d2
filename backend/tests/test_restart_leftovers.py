"""A restart or a crash of the service during a request: no recording of
the user's and no ffmpeg outlive it."""

import contextlib
import io
import os
import shutil
import signal
import threading
import time

import httpx
import numpy as np
import pytest
import soundfile as sf
from conftest import (
    BACKEND_PORT,
    BACKEND_URL,
    kill_listeners,
    leftovers,
    make_runtime,
    port_is_open,
    running_backend,
    wait_for_status,
)
from generation_support import (
    alive,
    backend_env,
    fake_ffmpeg,
    ffmpeg_children,
    furnish_runtime,
    make_presets,
    started_pids,
)

TOKEN = "e" * 64
ENGLISH = "Hello there, this is a cloned voice speaking."
# "RIFF", a size, "WAVE", then only empty chunk headers: the real ffmpeg
# spends more than 20 s walking them while it opens the upload.
SLOW_TO_OPEN_WAV = b"RIFF" + (4 + 64 * 1024 * 1024).to_bytes(4, "little") + b"WAVE" + bytes(64 * 1024 * 1024)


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


def start_request_in_background(path, fields, field, content, filename="voice.webm"):
    def send():
        with contextlib.suppress(httpx.HTTPError):
            httpx.post(f"{BACKEND_URL}{path}", headers={"X-Kiv-Token": TOKEN}, data=fields, timeout=60,
                       files={field: (filename, content, "audio/webm")})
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
    # Its ffmpeg died with it.
    wait_for(lambda: not any(alive(pid) for pid in started_pids(pids)), timeout=5)
    with running_backend(runtime, env):
        assert leftovers(tmp) == ["unrelated"]




def test_a_killed_service_leaves_no_ffmpeg_running(tmp_path):
    runtime = make_runtime(tmp_path / "runtime")
    with running_backend(runtime, {"KIV_BACKEND_TOKEN": TOKEN, "TMPDIR": str(tmp_path)}) as proc:
        start_request_in_background("/convert_audio", {"format": "mp3"}, "audio", SLOW_TO_OPEN_WAV, "audio.wav")
        wait_for(lambda: ffmpeg_children(proc.pid))
        converting = ffmpeg_children(proc.pid)
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        wait_for(lambda: not any(alive(pid) for pid in converting), timeout=5)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_stopped_service_removes_its_folder(tmp_path, sig):
    runtime = make_runtime(tmp_path / "runtime")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    with running_backend(runtime, {"KIV_BACKEND_TOKEN": TOKEN, "TMPDIR": str(tmp)}) as proc:
        # A conversion makes the process's folder.
        silence = io.BytesIO()
        sf.write(silence, np.zeros(2400, dtype=np.float32), 24000, format="WAV", subtype="PCM_16")
        answer = httpx.post(f"{BACKEND_URL}/convert_audio", headers={"X-Kiv-Token": TOKEN}, data={"format": "wav"},
                            files={"audio": ("audio.wav", silence.getvalue(), "audio/wav")})
        assert answer.status_code == 200
        assert [name for name in os.listdir(tmp) if name.startswith(f"kiv_service_{proc.pid}_")]
        proc.send_signal(sig)
        proc.wait(timeout=30)
        assert os.listdir(tmp) == []


# The engines write their speech in their own temporary folders (the reading
# engine's kiv-reading-*, the clone node's clone_node_*): those live in the
# service's folder, so a stop takes them along, and after a kill the next
# start does.
@pytest.mark.parametrize("style, engine_folder, sig", [
    ("reading", "kiv-reading-", signal.SIGTERM),
    ("fidelity", "clone_node_", signal.SIGKILL),
])
def test_a_stop_during_a_generation_leaves_no_speech(tmp_path, style, engine_folder, sig):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    runtime = furnish_runtime(make_runtime(tmp_path / "runtime"), make_presets(tmp_path / "presets"))
    env = backend_env({"KIV_BACKEND_TOKEN": TOKEN, "TMPDIR": str(tmp)})
    text = {"reading": ENGLISH * 60, "fidelity": ENGLISH * 25}[style]
    with running_backend(runtime, env, timeout=90) as proc:
        def generate():
            with contextlib.suppress(httpx.HTTPError):
                httpx.post(f"{BACKEND_URL}/generate_voice", headers={"X-Kiv-Token": TOKEN}, timeout=120,
                           data={"text": text, "style": style, "preset_voice": "kiv_en_f_01"})
        threading.Thread(target=generate, daemon=True).start()
        wait_for(lambda: list(tmp.glob(f"kiv_service_*/{engine_folder}*")), timeout=60)
        stopped = time.monotonic()
        proc.send_signal(sig)
        proc.wait(timeout=30)
        assert time.monotonic() - stopped < 5  # within the grace the host gives it
    if sig == signal.SIGTERM:
        assert os.listdir(tmp) == []
    else:
        assert list(tmp.glob(f"kiv_service_*/{engine_folder}*"))
        with running_backend(runtime, env, timeout=90):
            assert leftovers(tmp) == []

