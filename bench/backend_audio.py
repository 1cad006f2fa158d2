"""Times the backend's audio work on 10 minutes of audio and prints each
figure as a ratio against ffmpeg alone doing the same decoding/resampling or
encoding in the same run.

- reference preparation of a 48 kHz stereo upload (read, keep one channel,
  resample to 24 kHz, trim, loudest 90 s window, normalise, write) against
  `ffmpeg -i in.wav -ac 1 -ar 24000 out.wav`;
- MP3 conversion of a 24 kHz mono WAV through POST /convert_audio of the
  service running under uvicorn, against the same ffmpeg command run directly.
"""

import importlib.util
import logging
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import httpx
import numpy as np
import soundfile as sf

REPO = Path(__file__).resolve().parent.parent
PYTHON = str(REPO / ".venv" / "bin" / "python")
MINUTES = 10
RUNS = 3


def speech_like(seconds, sr, channels, seed=0):
    """Noise shaped into 4 Hz syllables with pauses: enough like speech that
    trimming and the loudest-window search do real work."""
    rng = np.random.default_rng(seed)
    n = int(seconds * sr)
    t = np.arange(n, dtype=np.float32) / sr
    envelope = np.clip(np.sin(2 * np.pi * 4 * t), 0, None) * (0.3 + 0.7 * np.abs(np.sin(2 * np.pi * t / 37)))
    voiced = np.sin(2 * np.pi * 180 * t) * 0.5 + rng.normal(0, 0.2, n).astype(np.float32)
    mono = (0.6 * envelope * voiced).astype(np.float32)
    if channels == 1:
        return mono
    return np.stack([mono, 0.3 * mono], axis=1)


def timed(fn, runs=RUNS):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", *args], check=True)


def load_service(runtime):
    sys.path.insert(0, str(runtime))
    spec = importlib.util.spec_from_file_location("kiv_bench_main", runtime / "main.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def report(label, ours, baseline, aim):
    print(f"{label}: {ours:.2f} s; ffmpeg alone {baseline:.2f} s; ratio {ours / baseline:.2f}x ({aim})")


def bench_reference(work, service):
    src = work / "upload_48k_stereo.wav"
    sf.write(str(src), speech_like(MINUTES * 60, 48000, 2), 48000, subtype="PCM_16")
    warm = work / "warm.wav"
    sf.write(str(warm), speech_like(3, 48000, 2), 48000, subtype="PCM_16")
    service.prepare_reference_audio_for_clone(str(warm), str(work / "warm_out.wav"))  # JIT warm-up

    ours = timed(lambda: service.prepare_reference_audio_for_clone(str(src), str(work / "ref.wav")))
    baseline = timed(lambda: ffmpeg("-y", "-i", str(src), "-ac", "1", "-ar", "24000",
                                    str(work / "ref_ffmpeg.wav")))
    assert sf.info(str(work / "ref.wav")).duration == 90.0
    report(f"reference preparation, {MINUTES} min 48 kHz stereo", ours, baseline,
           f"aim: under 2 s, {'met' if ours < 2 else 'NOT met'}")


def bench_conversion(work, runtime, service):
    src = work / "voice_24k_mono.wav"
    sf.write(str(src), speech_like(MINUTES * 60, 24000, 1, seed=1), 24000, subtype="PCM_16")
    body = src.read_bytes()

    port = free_port()
    env = {k: v for k, v in os.environ.items() if k != "KIV_BACKEND_TOKEN"}
    log = open(work / "uvicorn.log", "wb")
    proc = subprocess.Popen([PYTHON, "-m", "uvicorn", "main:app", "--host", "127.0.0.1",
                             "--port", str(port), "--log-level", "warning"],
                            cwd=runtime, env=env, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT)
    try:
        url = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 60
        while True:
            try:
                if httpx.get(f"{url}/status", timeout=2).status_code == 200:
                    break
            except httpx.HTTPError:
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise SystemExit("the service did not start; see " + str(work / "uvicorn.log")) from None
                time.sleep(0.2)

        def convert():
            r = httpx.post(f"{url}/convert_audio", files={"audio": ("audio.wav", body, "audio/wav")},
                           data={"format": "mp3"}, timeout=300)
            r.raise_for_status()
            (work / "converted.mp3").write_bytes(r.content)

        convert()  # warm-up
        ours = timed(convert)
        metadata = service.build_ffmpeg_metadata_args()
        baseline = timed(lambda: ffmpeg("-y", "-i", str(src), "-vn", "-ar", "24000", "-ac", "1",
                                        "-b:a", "192k", *metadata, str(work / "ffmpeg.mp3")))
        ratio = ours / baseline
        report(f"MP3 conversion through /convert_audio, {MINUTES} min", ours, baseline,
               f"aim: within 1.2x, {'met' if ratio <= 1.2 else 'NOT met'}")
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        log.close()


def main():
    work = Path(tempfile.mkdtemp(prefix="kiv_bench_audio_"))
    try:
        runtime = work / "runtime"
        runtime.mkdir()
        for name in ("main.py", "ai_provenance.py"):
            shutil.copy2(REPO / "backend" / name, runtime / name)
        service = load_service(runtime)
        # The service's log lines would bury the figures: keep only warnings.
        logging.getLogger().setLevel(logging.WARNING)
        bench_reference(work, service)
        bench_conversion(work, runtime, service)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
