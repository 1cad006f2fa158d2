"""Times POST /generate_voice of the backend running under uvicorn with the
runtime's stand-in engines, and prints:

- the backend's own overhead on a 900-character reading chunk (request to
  answer) as a ratio to the reading engine alone on the same text in the
  same run (aim: 1.2x or less);
- the p99 latency of GET /status and GET /engine/state polled steadily while
  fidelity generations run (aim: under 50 ms: blocking work stays off the
  event loop).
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
import threading
import time
from pathlib import Path

import httpx

REPO = Path(__file__).resolve().parent.parent
PYTHON = str(REPO / ".venv" / "bin" / "python")
SITE_PACKAGES = REPO / "runtime" / "site-packages"
RUNS = 9

READING_CHUNK = (
    "La lecture à voix haute demande du rythme et de la clarté. Chaque phrase trouve sa place, "
    "chaque virgule marque une respiration courte, et chaque point laisse le temps d'entendre ce qui "
    "vient d'être dit. Le moteur de lecture prend ce texte tel qu'il arrive, le nettoie, puis le "
    "prononce avec la voix choisie. "
) * 4
READING_CHUNK = READING_CHUNK[:900]
FIDELITY_TEXT = ("The quick brown fox jumps over the lazy dog while the evening bells ring softly. " * 15)[:1200]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def speak(path, text, voice):
    subprocess.run(["espeak-ng", "-v", voice, "-w", str(path)], input=text.encode(), check=True)


def load_service(runtime):
    sys.path.insert(0, str(SITE_PACKAGES))
    sys.path.insert(0, str(runtime))
    spec = importlib.util.spec_from_file_location("kiv_bench_generation", runtime / "main.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q / 100 * (len(ordered) - 1))))]


def start_service(runtime, work, port):
    env = dict(os.environ)
    env.pop("KIV_BACKEND_TOKEN", None)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(SITE_PACKAGES), env.get("PYTHONPATH")]))
    # Its own temporary folder: another service starting on the machine may
    # sweep the shared one's request folders.
    (work / "tmp").mkdir(exist_ok=True)
    env["TMPDIR"] = str(work / "tmp")
    log = open(work / "uvicorn.log", "wb")
    proc = subprocess.Popen([PYTHON, "-m", "uvicorn", "main:app", "--host", "127.0.0.1", "--port", str(port),
                             "--log-level", "warning"], cwd=runtime, env=env, stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.STDOUT)
    url = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 90
    while True:
        try:
            if httpx.get(f"{url}/status", timeout=2).status_code == 200:
                return proc, log, url
        except httpx.HTTPError:
            if time.monotonic() > deadline or proc.poll() is not None:
                raise SystemExit("the service did not start; see " + str(work / "uvicorn.log")) from None
            time.sleep(0.2)


def bench_reading(work, service, url, client):
    def engine_alone():
        assert service.generate_voice_supertonic_reading(READING_CHUNK, str(work / "alone.wav"), "M2")

    # One client for every request, as the page keeps its connection: a new
    # client per request spends ~85 ms loading the TLS certificate store,
    # which has nothing to do with the service.
    def through_backend():
        r = client.post(f"{url}/generate_voice", data={"text": READING_CHUNK, "style": "reading"}, timeout=300)
        r.raise_for_status()

    engine_alone()
    through_backend()  # warm-up of both
    alone, ours = [], []
    for _ in range(RUNS):  # interleaved, so both see the same machine load
        start = time.perf_counter()
        engine_alone()
        alone.append(time.perf_counter() - start)
        start = time.perf_counter()
        through_backend()
        ours.append(time.perf_counter() - start)
    a, o = statistics.median(alone), statistics.median(ours)
    ratio = o / a
    print(f"reading, 900-character chunk: backend {o * 1000:.0f} ms; reading engine alone {a * 1000:.0f} ms; "
          f"ratio {ratio:.2f}x (aim: 1.2x or less, {'met' if ratio <= 1.2 else 'NOT met'})")


def bench_polling(work, url):
    reference = work / "reference.wav"
    speak(reference, "This is the reference voice for the benchmark, speaking for a few seconds.", "en-us+f3")
    body = reference.read_bytes()
    running = threading.Event()
    done = threading.Event()

    def generations():
        for _ in range(3):
            r = httpx.post(f"{url}/generate_voice", data={"text": FIDELITY_TEXT, "style": "fidelity"},
                           files={"reference_audio": ("reference.wav", body, "audio/wav")}, timeout=300)
            r.raise_for_status()
        done.set()

    worker = threading.Thread(target=generations)
    latencies = {"/status": [], "/engine/state": []}
    with httpx.Client(timeout=10) as client:
        worker.start()
        while not done.is_set():
            for path in latencies:
                start = time.perf_counter()
                response = client.get(url + path)
                elapsed = time.perf_counter() - start
                if path == "/engine/state" and response.json()["status"] == "generating":
                    running.set()
                if running.is_set():
                    latencies[path].append(elapsed)
            time.sleep(0.02)
    worker.join()
    for path, values in latencies.items():
        p99 = percentile(values, 99) * 1000
        print(f"GET {path} during fidelity generations: p99 {p99:.1f} ms, median "
              f"{statistics.median(values) * 1000:.1f} ms over {len(values)} polls "
              f"(aim: under 50 ms, {'met' if p99 < 50 else 'NOT met'})")


def main():
    work = Path(tempfile.mkdtemp(prefix="kiv_bench_generation_"))
    proc = log = None
    try:
        runtime = work / "runtime"
        runtime.mkdir()
        for name in ("main.py", "ai_provenance.py"):
            shutil.copy2(REPO / "backend" / name, runtime / name)
        (runtime / "comfyUI").symlink_to(REPO / "runtime" / "comfyUI", target_is_directory=True)
        service = load_service(runtime)
        # The service's log lines would bury the figures: keep only warnings.
        logging.getLogger().setLevel(logging.WARNING)
        proc, log, url = start_service(runtime, work, free_port())
        with httpx.Client() as client:
            bench_reading(work, service, url, client)
        bench_polling(work, url)
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait(timeout=10)
            log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
