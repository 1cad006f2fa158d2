"""Benchmark of the Kiv window, each figure a ratio against a baseline measured
in the same run:
  - start to first paint of the interface, against WebKit's MiniBrowser
    showing the same built interface from a local HTTP server;
  - save_audio_file of a 100 MB WAV through the real page bridge (save dialog
    answered at once), against writing the same bytes with Python; peak memory
    of the application against the file's size.
Run under a display and a session bus (bench/window.sh does that)."""
import functools
import http.server
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "harness"))
from kiv_window import KivWindow, free_port  # noqa: E402

BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
RENDERED = "return !!document.getElementById('root') && document.getElementById('root').childElementCount > 0"
SIZE = 100 * 1024 * 1024


def until(check, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.01)
    raise TimeoutError("the page did not render")


def kiv_first_paint(home):
    started = time.monotonic()
    window = KivWindow(BUILD, home=home).start()
    try:
        until(lambda: window.run(RENDERED))
        return time.monotonic() - started
    finally:
        window.stop()


def minibrowser_first_paint(home):
    dist = ROOT / "frontend" / "dist"
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(dist))
    handler.log_message = lambda *a: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    window = KivWindow(BUILD, home=home)
    window.binary = Path(MINIBROWSER)
    try:
        started = time.monotonic()
        window.start_with_args(["--automation"])
        window._request("POST", f"/session/{window.session}/url",
                        {"url": f"http://127.0.0.1:{server.server_port}/"})
        until(lambda: window.run(RENDERED))
        return time.monotonic() - started
    finally:
        window.stop()
        server.shutdown()


def app_pid(binary):
    for proc in Path("/proc").iterdir():
        if proc.name.isdigit():
            try:
                if os.readlink(proc / "exe") == str(binary):
                    return int(proc.name)
            except OSError:
                pass
    raise RuntimeError("the application's process was not found")


def peak_rss(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    return 0


def save_through_bridge(home):
    with KivWindow(BUILD, home=home) as window:
        window.wait_for_page()
        pid = app_pid(BUILD / "kiv")
        before = peak_rss(pid)
        target = home / "bench.wav"
        window.set_save_answer(target)
        # The page builds the 100 MB WAV as the interface does (a typed array) and saves it.
        result = window.run_async(
            "const [size, done] = arguments;"
            "const bytes = new Uint8Array(size); for (let i = 0; i < size; i += 4096) bytes[i] = i & 255;"
            "bytes.set([82, 73, 70, 70], 0);"
            "const t0 = performance.now();"
            "window.__KIV_HOST__.invoke('save_audio_file', {fileName: 'bench.wav', bytes})"
            ".then(path => done({path, ms: performance.now() - t0}), error => done({error}));",
            SIZE, timeout=300)
        assert "path" in result, result
        assert target.stat().st_size == SIZE
        return result["ms"] / 1000, peak_rss(pid), before


def python_write(home):
    data = bytearray(SIZE)
    started = time.monotonic()
    with open(home / "baseline.wav", "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    return time.monotonic() - started


def main():
    with tempfile.TemporaryDirectory(prefix="kiv-bench-") as tmp:
        tmp = Path(tmp)
        base_paint = min(minibrowser_first_paint(tmp / f"m{i}") for i in range(2))
        kiv_paint = min(kiv_first_paint(tmp / f"k{i}") for i in range(2))
        print(f"first paint: kiv {kiv_paint:.2f} s, MiniBrowser over HTTP {base_paint:.2f} s, "
              f"ratio {kiv_paint / base_paint:.2f}")
        save_s, peak, before = save_through_bridge(tmp / "save")
        base_s = python_write(tmp)
        print(f"save_audio_file 100 MB: {save_s:.2f} s, Python write {base_s:.2f} s, ratio {save_s / base_s:.2f}")
        print(f"save_audio_file 100 MB: peak memory of the application {peak / 2**20:.0f} MiB "
              f"(before {before / 2**20:.0f} MiB), {(peak - before) / SIZE:.2f} x the file's size")


if __name__ == "__main__":
    main()
