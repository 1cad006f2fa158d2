"""Benchmark of the Kiv window, each figure a ratio against a baseline measured
in the same run:
  - start to first paint of the interface, against WebKit's MiniBrowser
    showing the same built interface from a local HTTP server;
  - saving a 173 MB WAV (one hour of 24 kHz speech) as the interface does: the
    page hands the Blob's object URL to save_audio_url, the save dialog is
    answered at once, and the web view downloads the Blob into the chosen
    file; against writing and flushing the same bytes with Python; the growth
    of the peak memory of the application's process and of WebKit's web and
    network processes during the save, each against the file's size;
  - loading a 20 MiB custom voice as the interface does (load_custom_voice
    answers its address on the kiv scheme, the page fetches it into a Blob), with the longest gap of a 10 ms timer in the page
    and the longest answer of the host to a trivial command meanwhile;
  - a whole-document export of two hours of speech in the page: the
    interface's WAV join (its module bundled and loaded into the page) of the
    segments as the backend hands them out; the growth of the peak memory of
    WebKit's web and network processes (the Blobs' bytes live in the network
    process) from before the segments exist to the joined file ready to save,
    against the output's size.
Run under a display and a session bus (bench/window.sh does that).
`window.py BUILD export` runs the export figure alone."""
import base64
import functools
import http.server
import os
import statistics
import subprocess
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


def verdict(met, aim):
    return f"(aim: {aim}, {'met' if met else 'NOT met'})"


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


def webkit_pids(parent, name):
    """WebKit's processes of that kind ("WebKitWebProces", "WebKitNetworkPr") started by the application."""
    pids = []
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            status = (proc / "status").read_text()
            if f"Name:\t{name}" in status and f"PPid:\t{parent}\n" in status:
                pids.append(int(proc.name))
        except OSError:
            pass
    return pids


def reset_peak(pid):
    """Starts a new peak (VmHWM) from the present memory."""
    try:
        Path(f"/proc/{pid}/clear_refs").write_text("5")
    except OSError:
        pass


def rss(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def peak_rss(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    return 0


def peak_growth(window, groups, script, *args, timeout):
    """Runs `script` in the page once its memory has settled, and answers its
    result with the growth of each process group's peak memory meanwhile."""
    time.sleep(1.0)
    before = {}
    for name, pids in groups.items():
        for p in pids:
            reset_peak(p)
        before[name] = sum(rss(p) for p in pids)
    result = window.run_async(script, *args, timeout=timeout)
    return {name: sum(peak_rss(p) for p in pids) - before[name] for name, pids in groups.items()}, result


def save_through_bridge(home):
    with KivWindow(BUILD, home=home) as window:
        window.wait_for_page()
        pid = app_pid(BUILD / "kiv")
        groups = {"application": [pid], "its web process": webkit_pids(pid, "WebKitWebProces"),
                  "its network process": webkit_pids(pid, "WebKitNetworkPr")}
        target = home / "bench.wav"
        window.set_save_answer(target)
        # The page holds the WAV as a Blob (made here, before the measure starts).
        window.run(
            "const size = arguments[0];"
            "const bytes = new Uint8Array(size); for (let i = 0; i < size; i += 4096) bytes[i] = i & 255;"
            "bytes.set([82, 73, 70, 70], 0);"
            "window.__benchWav = new Blob([bytes], {type: 'audio/wav'}); return true;", SIZE)
        # As the interface saves: the Blob's object URL, revoked once the host has answered.
        growth, result = peak_growth(
            window, groups,
            "const done = arguments[0]; const wav = window.__benchWav;"
            "const url = URL.createObjectURL(wav); const t0 = performance.now();"
            "window.__KIV_HOST__.invoke('save_audio_url', {fileName: 'bench.wav', url, size: wav.size})"
            ".then(path => done({path, ms: performance.now() - t0}), error => done({error}))"
            ".finally(() => URL.revokeObjectURL(url));",
            timeout=300)
        assert "path" in result, result
        assert target.stat().st_size == SIZE
        return result["ms"] / 1000, growth


VOICE_SIZE = 20 * 2**20


def load_custom_voice(home):
    """Seconds to load a 20 MiB voice into a Blob as the interface does, the
    longest gap of the page's 10 ms timer and the longest answer of the host
    to get_backend_token, asked again and again, during the load. The load
    starts once the page is at rest (a second without a timer gap over 25 ms,
    at most 10 s after it rendered), as when a user picks a voice: the
    page's own start is not the voice's load."""
    voices = home / ".local/share/kiv/voices"
    voices.mkdir(parents=True, exist_ok=True)
    (voices / "benchvoice.wav").write_bytes(os.urandom(VOICE_SIZE))
    with KivWindow(BUILD, home=home) as window:
        window.wait_for_page()
        result = window.run_async(
            "const done = arguments[0]; const host = window.__KIV_HOST__;"
            "const rested = new Promise(resolve => { const start = performance.now();"
            " let last = start, calm = start; const probe = setInterval(() => { const now = performance.now();"
            " if (now - last > 25) calm = now; last = now;"
            " if (now - calm >= 1000 || now - start >= 10000) { clearInterval(probe); resolve(); } }, 10); });"
            "rested.then(() => {"
            "let last = performance.now(), gap = 0, slowest = 0, loading = true;"
            "const timer = setInterval(() => { const now = performance.now(); gap = Math.max(gap, now - last); last = now; }, 10);"
            "(async () => { while (loading) { const t = performance.now(); await host.invoke('get_backend_token');"
            " slowest = Math.max(slowest, performance.now() - t); } })();"
            "const t0 = performance.now();"
            "host.invoke('load_custom_voice', {id: 'benchvoice'})"
            ".then(address => fetch(address, {cache: 'no-store'})).then(async response => {"
            " const parts = [], reader = response.body.getReader();"
            " for (;;) { const {done, value} = await reader.read(); if (done) break; parts.push(value); }"
            " return new Blob(parts, {type: 'audio/wav'}); }).then(blob => {"
            " const ms = performance.now() - t0; loading = false; clearInterval(timer);"
            " done({ms, size: blob.size, gap, slowest}); }, error => done({error})); });",
            timeout=120)
        assert result.get("size") == VOICE_SIZE, result
        return result["ms"] / 1000, result["gap"], result["slowest"]


EXPORT_SECONDS = 2 * 3600
SPEECH_TEXT = ("The reader turns each block of the document into speech, one segment after the other, and the export "
               "joins every segment into one file that the user keeps. Long vowels, plosives and pauses all occur here.")


def speech_segment(work):
    """One segment of speech as the backend hands it out: espeak-ng's voice
    brought to a peak of 0.94 (the backend's limit), 16-bit mono, with a
    provenance chunk of the backend's size behind the data. Returns the bytes
    and the sample rate."""
    import numpy as np
    import soundfile as sf
    wav = work / "speech.wav"
    subprocess.run(["espeak-ng", "-v", "en-us+f3", "-w", str(wav), SPEECH_TEXT], check=True)
    samples, rate = sf.read(str(wav), dtype="int16")
    peak = max(1, int(np.abs(samples.astype(np.int32)).max()))
    scaled = np.round(samples.astype(np.float64) / peak * 0.94 * 32767).astype("<i2").tobytes()
    header = (b"RIFF" + (36 + len(scaled) + 256).to_bytes(4, "little") + b"WAVEfmt "
              + (16).to_bytes(4, "little") + (1).to_bytes(2, "little") + (1).to_bytes(2, "little")
              + rate.to_bytes(4, "little") + (rate * 2).to_bytes(4, "little") + (2).to_bytes(2, "little")
              + (16).to_bytes(2, "little") + b"data" + len(scaled).to_bytes(4, "little"))
    trailer = b"LIST" + (248).to_bytes(4, "little") + bytes(248)
    return header + scaled + trailer, rate


def wav_join_bundle(work):
    """The interface's WAV join module as a script that defines window.__kivWavJoin."""
    out = work / "wavJoin.js"
    subprocess.run([str(ROOT / "frontend/node_modules/.bin/esbuild"), str(ROOT / "frontend/src/lib/wavJoin.ts"),
                    "--bundle", "--format=iife", "--global-name=__kivWavJoin", "--log-level=warning",
                    f"--outfile={out}"], check=True)
    return out.read_text()


def whole_export(home):
    """The peak memory growth of the web and network processes, each group's,
    first while two hours of segments are made in the page (as the reading
    makes them, before any export), then during their join into the file to
    save; and the output's size."""
    home.mkdir(parents=True, exist_ok=True)
    segment, rate = speech_segment(home)
    count = -(-EXPORT_SECONDS * rate * 2 // (len(segment) - 300))
    bundle = wav_join_bundle(home)
    with KivWindow(BUILD, home=home) as window:
        window.wait_for_page()
        pid = app_pid(BUILD / "kiv")
        groups = {"web process": webkit_pids(pid, "WebKitWebProces"),
                  "network process": webkit_pids(pid, "WebKitNetworkPr")}
        window.run(bundle + "; window.__kivWavJoin = __kivWavJoin; return true;")
        window.run("window.__segment = Uint8Array.from(atob(arguments[0]), c => c.charCodeAt(0)); return true;",
                   base64.b64encode(segment).decode())

        def measured(script, *args):
            growth, result = peak_growth(window, groups, script, *args, timeout=600)
            assert "error" not in result, result
            return growth, result

        # Each segment a Blob of its own, as the page receives them.
        made, _ = measured("const [count, done] = arguments;"
                           "window.__segments = Array.from({length: count},"
                           " () => new Blob([window.__segment], {type: 'audio/wav'})); done({});", count)
        # The joined Blob is kept, as the interface keeps it until it is saved.
        growth, result = measured(
            "const done = arguments[0]; const t0 = performance.now();"
            "window.__kivWavJoin.mergeWavSegments(window.__segments).then("
            " joined => { window.__joined = joined; done({size: joined.size, ms: performance.now() - t0}); },"
            " error => done({error: String(error)}));")
        return made, growth, result["size"], count, result["ms"] / 1000


def report_export(tmp):
    made, growth, size, count, seconds = whole_export(tmp / "export")
    total = sum(growth.values())

    def listed(groups):
        return ", ".join(f"{name} {grown / 2**20:.0f} MiB" for name, grown in groups.items())

    print(f"whole export 2 h in the window ({count} segments of speech, output {size / 2**20:.0f} MiB, "
          f"join {seconds:.1f} s): the segments themselves, made before the export as the reading makes them: "
          f"{listed(made)} ({sum(made.values()) / size:.2f}x the output, the engine's own cost of holding them); "
          f"the export: peak memory growth {listed(growth)}; memory growth {total / size:.2f}x the output "
          f"{verdict(total / size <= 1.2, '1.2x or less')}")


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
    with tempfile.TemporaryDirectory(prefix="kiv-bench-", ignore_cleanup_errors=True) as tmp:
        tmp = Path(tmp)
        if sys.argv[2:] == ["export"]:
            report_export(tmp)
            return
        base_paint = min(minibrowser_first_paint(tmp / f"m{i}") for i in range(2))
        kiv_paint = min(kiv_first_paint(tmp / f"k{i}") for i in range(2))
        print(f"first paint: kiv {kiv_paint:.2f} s, MiniBrowser over HTTP {base_paint:.2f} s, "
              f"ratio {kiv_paint / base_paint:.2f}x (no aim: reported for comparison)")
        mib = SIZE / 2**20
        save_s, growth = save_through_bridge(tmp / "save")
        base_s = python_write(tmp)
        print(f"save audio {mib:.0f} MB: {save_s:.2f} s, Python write and flush {base_s:.2f} s, "
              f"ratio {save_s / base_s:.2f}x {verdict(save_s / base_s <= 1.5, '1.5x or less')}")
        for name, grown in growth.items():
            print(f"save audio {mib:.0f} MB: peak memory growth of {name} {grown / 2**20:.0f} MiB, "
                  f"{grown / SIZE:.2f}x the file's size {verdict(grown / SIZE <= 1.5, '1.5x or less')}")
        # Three loads, each in a window of its own: the median of each figure.
        loads = [load_custom_voice(tmp / f"voice{i}") for i in range(3)]
        load_s, gap_ms, slowest_ms = (statistics.median(figure) for figure in zip(*loads))
        print(f"custom voice load 20 MiB (median of 3): {load_s:.2f} s {verdict(load_s <= 0.5, '0.5 s or less')}")
        print(f"custom voice load 20 MiB (median of 3): longest gap of the page's 10 ms timer {gap_ms:.0f} ms "
              f"{verdict(gap_ms < 100, 'under 100 ms')}; longest answer of the host to another command meanwhile "
              f"{slowest_ms:.0f} ms (no aim: the host's loop keeps turning, its answer reaches the page behind "
              f"the voice's bytes)")
        report_export(tmp)


if __name__ == "__main__":
    main()
