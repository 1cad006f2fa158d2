"""The backend and the expressive sidecar as the host runs them, under
uvicorn on their own ports, with the runtime's stand-in engines."""

import concurrent.futures
import contextlib
import time

import httpx
import pytest
from conftest import BACKEND_PORT, BACKEND_URL, leftovers, make_runtime, running_backend
from generation_support import (
    SIDECAR_URL,
    backend_env,
    check_generated_wav,
    furnish_runtime,
    make_presets,
    running_sidecar,
    speak,
    wait_until_listening,
)

TOKEN = "e" * 64
HEADERS = {"X-Kiv-Token": TOKEN}
ENGLISH = "Good evening. This sentence is spoken by the local engine."


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    root = tmp_path_factory.mktemp("live")
    runtime = furnish_runtime(make_runtime(root / "runtime"), make_presets(root / "presets"))
    jobs = root / "jobs"
    jobs.mkdir()
    recordings = {
        "reference": speak(root / "reference.webm.wav", "Hello, this is my voice. I am recording a sample now."),
        "drive": speak(root / "drive.wav", "Read these words in my voice please.", "en-us+m3"),
    }
    env = backend_env({"KIV_BACKEND_TOKEN": TOKEN, "TMPDIR": str(jobs)})
    with running_backend(runtime, env=env, timeout=90) as proc:
        wait_until_listening(proc, BACKEND_PORT)
        yield {"jobs": jobs, "root": root, **recordings}


def post(live, files=(), timeout=120, **fields):
    opened = {name: (filename, open(live[key], "rb"), "audio/wav") for name, filename, key in files}
    try:
        return httpx.post(f"{BACKEND_URL}/generate_voice", data=fields, files=opened or None,
                          headers=HEADERS, timeout=timeout)
    finally:
        for _, handle, _ in opened.values():
            handle.close()


def state():
    return httpx.get(f"{BACKEND_URL}/engine/state", timeout=5).json()


def test_stopped_sidecar_is_reported(live):
    response = post(live, text=ENGLISH, style="expressive", preset_voice="kiv_en_f_01")
    assert response.status_code == 500
    assert response.json() == {"code": "engine_error", "error": "Le moteur expressif est injoignable (port 47638). "
                               "Vérifiez qu'il est installé et démarré."}
    assert state()["status"] == "idle"


@pytest.mark.parametrize("style, voice, rate", [
    ("fidelity", "preset", 24000),
    ("fidelity", "upload", 24000),
    ("fidelity", "speech", 24000),
    ("reading", "preset", None),
    ("expressive", "preset", 22050),
    ("expressive", "upload", 22050),
])
def test_every_style_speaks(live, tmp_path, style, voice, rate):
    fields = {"text": ENGLISH, "style": style, "emotion": "sad", "reading_voice": "F2"}
    files = []
    if voice == "preset":
        fields["preset_voice"] = "kiv_en_m_02"
    else:
        files.append(("reference_audio", "recorded_reference.webm", "reference"))
    if voice == "speech":
        fields["input_mode"] = "speech"
        files.append(("drive_audio", "drive.wav", "drive"))
    with running_sidecar(live["root"]) if style == "expressive" else contextlib.nullcontext():
        response = post(live, files, **fields)
    assert response.status_code == 200, response.text
    info = check_generated_wav(response.content, tmp_path, style)
    assert info.duration > 0.3
    if rate:
        assert info.samplerate == rate
    assert _settles(live["jobs"])


def test_busy_and_cancel_during_a_gated_generation(live):
    with running_sidecar(live["root"]), concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        # A long generation sent straight to the sidecar holds its engine: the
        # backend's expressive request waits behind it.
        gate = pool.submit(httpx.post, f"{SIDECAR_URL}/expressive",
                           data={"text": "The gate holds the engine for a while. " * 500},
                           files={"speaker": ("s.wav", open(live["reference"], "rb"), "audio/wav")}, timeout=120)
        time.sleep(0.3)
        job = pool.submit(post, live, text=ENGLISH, style="expressive", preset_voice="kiv_en_f_01")
        deadline = time.monotonic() + 30
        while state()["status"] != "generating":
            assert time.monotonic() < deadline and not job.done(), job.result().text if job.done() else "waiting"
            time.sleep(0.05)

        started = time.monotonic()
        second = post(live, text=ENGLISH, style="reading")
        assert time.monotonic() - started < 2.0
        assert second.status_code == 409
        assert second.json()["code"] == "engine_busy"

        cancel = httpx.post(f"{BACKEND_URL}/engine/cancel", headers=HEADERS, timeout=5).json()
        assert cancel["status"] == "cancelling" and cancel["can_cancel"] is True
        assert not gate.done()  # the cancel arrived while the generation was held

        response = job.result()
        assert response.status_code == 409
        assert response.json() == {"error": "Génération annulée.", "code": "cancelled"}
        assert gate.result().status_code == 200
    assert state()["status"] == "idle"
    assert _settles(live["jobs"])


def _settles(folder, timeout=5.0):
    """The request folder goes once the answer has been sent."""
    deadline = time.monotonic() + timeout
    while leftovers(folder):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True
