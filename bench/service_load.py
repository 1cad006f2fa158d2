"""Times GET /status and GET /engine/state of the backend running under
uvicorn while it works on a 1 GB upload, and prints each p99 latency as a
ratio to the same figure of the idle service measured in the same run:

- while POST /convert_audio marks a 1 GB WAV (format wav);
- while POST /convert_audio encodes the same WAV as MP3.

Aim: p99 under 50 ms in both (uploads are stored, marked and encoded on
worker threads and in ffmpeg, never on the event loop). The uploads are sent
by curl, in its own process, so that the client's work does not weigh on the
polling.
"""

import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import httpx

REPO = Path(__file__).resolve().parent.parent
PYTHON = str(REPO / ".venv" / "bin" / "python")
TOKEN = "b" * 64
UPLOAD_BYTES = 1024 ** 3
IDLE_SECONDS = 3
POLL_INTERVAL = 0.01
AIM_MS = 50


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_upload(path):
    """1 GB of 48 kHz stereo 16-bit noise (about 93 minutes)."""
    seconds = (UPLOAD_BYTES - 44) // (48000 * 4)
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                    "anoisesrc=r=48000:a=0.1", "-ac", "2", "-t", str(seconds), "-c:a", "pcm_s16le",
                    str(path)], check=True)


def start_service(runtime, work, port):
    env = {k: v for k, v in os.environ.items() if k != "KIV_BACKEND_TOKEN"}
    env.update(KIV_BACKEND_TOKEN=TOKEN, TMPDIR=str(work))
    log = open(work / "uvicorn.log", "wb")
    proc = subprocess.Popen([PYTHON, "-m", "uvicorn", "main:app", "--host", "127.0.0.1", "--port", str(port),
                             "--log-level", "warning"], cwd=runtime, env=env, stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 60
    while True:
        try:
            if httpx.get(f"http://127.0.0.1:{port}/status", timeout=2).status_code == 200:
                return proc, log
        except httpx.HTTPError:
            if time.monotonic() > deadline or proc.poll() is not None:
                raise SystemExit("the service did not start; see " + str(work / "uvicorn.log")) from None
            time.sleep(0.2)


def poll_latencies(url, keep_going):
    """Latencies in seconds of /status and /engine/state, alternately, for
    as long as keep_going() holds."""
    latencies = []
    with httpx.Client(base_url=url, timeout=30) as client:
        paths = ("/status", "/engine/state")
        while keep_going():
            start = time.perf_counter()
            client.get(paths[len(latencies) % 2]).raise_for_status()
            latencies.append(time.perf_counter() - start)
            time.sleep(POLL_INTERVAL)
    return latencies


def p99(latencies):
    return statistics.quantiles(latencies, n=100)[98]


def while_uploading(url, upload, fmt):
    """Polls while curl sends the upload for conversion; answers the
    latencies, the request's duration and its HTTP status."""
    curl = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", f"X-Kiv-Token: {TOKEN}",
                             "-F", f"format={fmt}", "-F", f"audio=@{upload};type=audio/wav",
                             f"{url}/convert_audio"], stdout=subprocess.PIPE, text=True)
    start = time.perf_counter()
    latencies = poll_latencies(url, lambda: curl.poll() is None)
    elapsed = time.perf_counter() - start
    return latencies, elapsed, curl.stdout.read().strip()


def main():
    work = Path(tempfile.mkdtemp(prefix="kiv_bench_load_"))
    proc = log = None
    try:
        runtime = work / "runtime"
        runtime.mkdir()
        for name in ("main.py", "ai_provenance.py"):
            shutil.copy2(REPO / "backend" / name, runtime / name)
        upload = work / "book.wav"
        make_upload(upload)

        port = free_port()
        url = f"http://127.0.0.1:{port}"
        proc, log = start_service(runtime, work, port)
        until = time.monotonic() + IDLE_SECONDS
        idle = p99(poll_latencies(url, lambda: time.monotonic() < until))
        print(f"/status and /engine/state p99, idle service: {idle * 1000:.1f} ms (the baseline)")

        for label, fmt in (("marking", "wav"), ("MP3 conversion", "mp3")):
            latencies, elapsed, status = while_uploading(url, upload, fmt)
            if status != "200":
                raise SystemExit(f"the {label} answered HTTP {status}; see {work / 'uvicorn.log'}")
            busy = p99(latencies)
            print(f"/status and /engine/state p99 during a 1 GB {label} ({elapsed:.1f} s, {len(latencies)} polls): "
                  f"{busy * 1000:.1f} ms; ratio to idle {busy / idle:.1f}x "
                  f"(aim: under {AIM_MS} ms, {'met' if busy * 1000 < AIM_MS else 'NOT met'})")
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait(timeout=10)
            log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
