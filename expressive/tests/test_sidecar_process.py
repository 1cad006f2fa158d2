"""The sidecar as the host runs it: `python server.py` under uvicorn on
127.0.0.1:47638, one generation at a time."""

import concurrent.futures
import os
import signal
import time

import httpx
import pytest
from conftest import ENGINE_ROOT, SIDECAR_URL, leftovers, running_sidecar

LONG_TEXT = " ".join(["The quick brown fox jumps over the lazy dog near the quiet river bank."] * 250)


@pytest.fixture
def sidecar(tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    with running_sidecar({"KIV_EXPRESSIVE_ENGINE_ROOT": str(ENGINE_ROOT), "TMPDIR": str(tmp)}):
        yield tmp


def post_generation(speaker_wav, text, emotion="neutral"):
    started = time.monotonic()
    with open(speaker_wav, "rb") as handle:
        response = httpx.post(f"{SIDECAR_URL}/expressive", data={"text": text, "emotion": emotion},
                              files={"speaker": ("speaker.wav", handle, "audio/wav")}, timeout=120)
    return response, started, time.monotonic()


def test_generations_run_one_at_a_time_and_unload_waits(sidecar, speaker_wav):
    # The first generation loads the engine.
    first, _, _ = post_generation(speaker_wav, "Warming up.")
    assert first.status_code == 200
    assert httpx.get(f"{SIDECAR_URL}/status").json()["ready"] is True

    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        long_run = pool.submit(post_generation, speaker_wav, LONG_TEXT)
        time.sleep(0.3)
        queued = pool.submit(post_generation, speaker_wav, "Short and sweet.", "sad")
        time.sleep(0.1)
        unload_started = time.monotonic()
        # The status is answered while the engine works.
        status = httpx.get(f"{SIDECAR_URL}/status", timeout=5)
        status_latency = time.monotonic() - unload_started
        unload = httpx.post(f"{SIDECAR_URL}/unload", timeout=60)
        unload_done = time.monotonic()
        long_response, long_started, _ = long_run.result()
        short_response, short_started, _ = queued.result()

    assert status.status_code == 200 and status_latency < 1.0
    assert long_response.status_code == 200 and short_response.status_code == 200
    long_time = float(long_response.headers["x-generation-time-s"])
    short_time = float(short_response.headers["x-generation-time-s"])
    assert long_time > 0.5
    # The short one waited for the long one, and its time counts the wait.
    assert short_time > long_time * 0.5
    # The unload answered only after the running generation had ended (the
    # generation began after the client sent it).
    assert unload_done >= long_started + long_time
    assert unload.json()["unloaded"] is True
    # No session folder is left behind (each goes once its answer is sent).
    deadline = time.monotonic() + 5
    while [name for name in leftovers(sidecar) if "expressive_" in name] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [name for name in leftovers(sidecar) if "expressive_" in name] == []


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_stopped_sidecar_removes_its_folder(tmp_path, speaker_wav, sig):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    with running_sidecar({"KIV_EXPRESSIVE_ENGINE_ROOT": str(ENGINE_ROOT), "TMPDIR": str(tmp)}) as proc:
        response, _, _ = post_generation(speaker_wav, "Hello.")
        assert response.status_code == 200
        assert [name for name in os.listdir(tmp) if name.startswith(f"kiv_expressive_{proc.pid}_")]
        proc.send_signal(sig)
        proc.wait(timeout=30)
    assert [name for name in os.listdir(tmp) if name.startswith("kiv_expressive_")] == []


def engine_at_work(tmp):
    """True once the engine writes its pieces in its own temporary folder,
    inside the sidecar's folder."""
    return any(path.name.startswith("indextts_") for path in tmp.glob("kiv_expressive_*/*"))


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_a_stop_during_a_generation_leaves_nothing(tmp_path, speaker_wav, sig):
    # SIGTERM: the sidecar abandons the request and removes its folder, the
    # engine's files in it. SIGKILL: nothing runs its clean-up, and the next
    # start removes what it left.
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = {"KIV_EXPRESSIVE_ENGINE_ROOT": str(ENGINE_ROOT), "TMPDIR": str(tmp)}
    with running_sidecar(env) as proc, concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        pool.submit(post_generation, speaker_wav, LONG_TEXT)
        deadline = time.monotonic() + 30
        while not engine_at_work(tmp):
            assert time.monotonic() < deadline, leftovers(tmp)
            time.sleep(0.05)
        stopped = time.monotonic()
        proc.send_signal(sig)
        proc.wait(timeout=30)
        assert time.monotonic() - stopped < 5  # within the grace the host gives it
    if sig == signal.SIGKILL:
        assert [name for name in os.listdir(tmp) if name.startswith("kiv_expressive_")]
        with running_sidecar(env):
            pass
    assert [name for name in leftovers(tmp) if not name.startswith("sidecar-")] == []
