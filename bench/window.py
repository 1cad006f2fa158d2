"""Benchmark of the Kiv window, each figure a ratio against a baseline measured
in the same run:
  - start to first paint of the interface, against WebKit's MiniBrowser
    showing the same built interface from a local HTTP server;
  - save_audio_file of a 173 MB WAV (one hour of 24 kHz speech) through the
    real page bridge, handed over as the interface does (the WAV's Blob read
    into one typed array), the save dialog answered at once, against writing
    the same bytes with Python; peak memory of the application's process and
    of its web process, each against the file's size.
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
SIZE = 173 * 1024 * 1024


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


def web_process_pids(parent):
    """WebKit's web content processes started by the application."""
    pids = []
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            status = (proc / "status").read_text()
            if "WebKitWebProces" in status and f"PPid:\t{parent}\n" in status:
                pids.append(int(proc.name))
        except OSError:
            pass
    return pids


def peak_rss(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    return 0


def save_through_bridge(home):
    with KivWindow(BUILD, home=home) as window:
        window.wait_for_page()
        pid = app_pid(BUILD / "kiv")
        web = web_process_pids(pid)
        before = peak_rss(pid), sum(peak_rss(p) for p in web)
        target = home / "bench.wav"
        window.set_save_answer(target)
        # The page holds the WAV as a Blob, reads it into one typed array and saves it.
        result = window.run_async(
            "const [size, done] = arguments;"
            "const bytes = new Uint8Array(size); for (let i = 0; i < size; i += 4096) bytes[i] = i & 255;"
            "bytes.set([82, 73, 70, 70], 0);"
            "const wav = new Blob([bytes], {type: 'audio/wav'});"
            "const t0 = performance.now(); let t1 = t0;"
            "wav.arrayBuffer().then(buffer => { t1 = performance.now();"
            " return window.__KIV_HOST__.invoke('save_audio_file', {fileName: 'bench.wav', bytes: new Uint8Array(buffer)}); })"
            ".then(path => done({path, ms: performance.now() - t0, readMs: t1 - t0}), error => done({error}));",
            SIZE, timeout=300)
        assert "path" in result, result
        assert target.stat().st_size == SIZE
        after = peak_rss(pid), sum(peak_rss(p) for p in web)
        return result["ms"] / 1000, result["readMs"] / 1000, before, after


def python_write(home):
    """The same bytes as the page's, written and flushed to disk."""
    data = bytearray(SIZE)
    data[::4096] = bytes(i & 255 for i in range(0, SIZE, 4096))
    data[0:4] = b"RIFF"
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
        mib = SIZE / 2**20
        save_s, read_s, before, after = save_through_bridge(tmp / "save")
        base_s = python_write(tmp)
        print(f"save_audio_file {mib:.0f} MB: {save_s:.2f} s, Python write {base_s:.2f} s, "
              f"ratio {save_s / base_s:.2f} (aim: 1.5)")
        # Where the time goes: WebKit reading the Blob back into the page, then
        # the bridge (encoding, the message to the application, decoding, write).
        print(f"save_audio_file {mib:.0f} MB: Blob read {read_s:.2f} s (ratio {read_s / base_s:.2f}), "
              f"bridge and write {save_s - read_s:.2f} s (ratio {(save_s - read_s) / base_s:.2f})")
        for name, b, a in (("application", before[0], after[0]), ("its web process", before[1], after[1])):
            print(f"save_audio_file {mib:.0f} MB: peak memory of {name} {a / 2**20:.0f} MiB "
                  f"(before {b / 2**20:.0f} MiB), {(a - b) / SIZE:.2f} x the file's size (aim: 2)")


if __name__ == "__main__":
    main()
