"""Helpers for the generation tests: a runtime folder with the stand-in
engines and preset voices, the real expressive sidecar, spoken recordings,
and a reader for the WAV answers."""

import contextlib
import http.server
import json
import os
import shutil
import signal
import struct
import subprocess
import threading
import time
from pathlib import Path

import httpx
import soundfile as sf
from conftest import PYTHON, REPO, port_is_open

SITE_PACKAGES = REPO / "runtime" / "site-packages"
COMFY = REPO / "runtime" / "comfyUI"
SIDECAR_SCRIPT = REPO / "expressive" / "server.py"
ENGINE_CHECKOUT = REPO / "expressive" / "index-tts"
SIDECAR_PORT = 47638
SIDECAR_URL = f"http://127.0.0.1:{SIDECAR_PORT}"

PRESET_SCRIPTS = {
    "kiv_en_f_01": ("en-us+f3", "Hello, I am an English voice. I read your texts calmly and clearly."),
    "kiv_en_m_02": ("en-us+m3", "Good morning. This is a deeper English voice reading a short passage."),
    "kiv_fr_f_01": ("fr+f2", "Bonjour, je suis une voix française. Je lis vos textes avec plaisir."),
}


def speak(path, text, voice="en-us+f3", rate=24000):
    """A spoken recording: espeak-ng, converted to mono at the given rate."""
    raw = Path(f"{path}.espeak.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-w", str(raw)], input=text.encode("utf-8"), check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(raw), "-ac", "1", "-ar", str(rate), str(path)],
                   check=True)
    raw.unlink()
    return Path(path)


def make_presets(folder):
    folder.mkdir(parents=True, exist_ok=True)
    for name, (voice, text) in PRESET_SCRIPTS.items():
        speak(folder / f"{name}.wav", text, voice)
    (folder / "VOICE_SOURCES.json").write_text(
        json.dumps({"voices": [{"id": name, "file": f"{name}.wav"} for name in PRESET_SCRIPTS]}))
    return folder


def furnish_runtime(runtime, presets, comfy=True):
    """Puts the clone node and the preset voices where the backend looks."""
    if comfy:
        (runtime / "comfyUI").symlink_to(COMFY, target_is_directory=True)
    shutil.copytree(presets, runtime / "presets")
    return runtime


def backend_env(extra=None):
    env = {"PYTHONPATH": os.pathsep.join(filter(None, [str(SITE_PACKAGES), os.environ.get("PYTHONPATH")]))}
    env.update(extra or {})
    return env


@contextlib.contextmanager
def running_sidecar(tmpdir=None):
    """The real sidecar (`python server.py` in the engine checkout) on 47638."""
    assert not port_is_open(SIDECAR_PORT), f"port {SIDECAR_PORT} is already taken"
    env = dict(os.environ, KIV_EXPRESSIVE_ENGINE_ROOT=str(ENGINE_CHECKOUT))
    if tmpdir:
        env["TMPDIR"] = str(tmpdir)
    proc = subprocess.Popen([PYTHON, "-u", str(SIDECAR_SCRIPT)], cwd=ENGINE_CHECKOUT, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        deadline = time.monotonic() + 30
        while True:
            assert proc.poll() is None, f"sidecar exited with {proc.returncode}"
            try:
                if httpx.get(f"{SIDECAR_URL}/status", timeout=2).status_code == 200:
                    break
            except httpx.HTTPError:
                pass
            assert time.monotonic() < deadline, "sidecar did not answer"
            time.sleep(0.1)
        wait_until_listening(proc, SIDECAR_PORT)
        yield proc
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def wait_until_listening(proc, port, timeout=90.0):
    """Waits until the started process itself listens on the port: another
    program that took the port meanwhile must not answer for it."""
    deadline = time.monotonic() + timeout
    while True:
        out = subprocess.run(["ss", "-Htlnp", f"sport = :{port}"], capture_output=True, text=True).stdout
        if f"pid={proc.pid}," in out:
            return
        assert proc.poll() is None, f"the process exited with {proc.returncode}; port {port}: {out.strip()}"
        assert time.monotonic() < deadline, f"port {port} is held by another process: {out.strip()}"
        time.sleep(0.1)


def riff_chunks(data):
    """The top-level chunks of a RIFF WAVE file: [(id, body bytes)]."""
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    assert struct.unpack_from("<I", data, 4)[0] == len(data) - 8
    chunks, offset = [], 12
    while offset + 8 <= len(data):
        chunk_id = data[offset:offset + 4].decode("latin-1")
        size = struct.unpack_from("<I", data, offset + 4)[0]
        chunks.append((chunk_id, data[offset + 8:offset + 8 + size]))
        offset += 8 + size + (size & 1)
    return chunks


def info_values(list_body):
    assert list_body[:4] == b"INFO"
    values, pos = {}, 4
    while pos + 8 <= len(list_body):
        tag = list_body[pos:pos + 4].decode("latin-1")
        size = struct.unpack_from("<I", list_body, pos + 4)[0]
        values[tag] = list_body[pos + 8:pos + 8 + size].split(b"\0", 1)[0].decode("latin-1")
        pos += 8 + size + (size & 1)
    return values


def check_generated_wav(data, tmp_path, style):
    """An answer is 16-bit PCM mono with one provenance chunk, last, whose
    comment names the style. Answers the soundfile info."""
    path = tmp_path / f"answer-{time.monotonic_ns()}.wav"
    path.write_bytes(data)
    info = sf.info(str(path))
    assert (info.format, info.subtype, info.channels) == ("WAV", "PCM_16", 1)
    chunks = riff_chunks(data)
    marked = [i for i, (cid, body) in enumerate(chunks)
              if cid == "LIST" and "genere-par-IA" in info_values(body).get("ICMT", "")]
    assert marked == [len(chunks) - 1]
    assert info_values(chunks[-1][1])["ICMT"].startswith(f"[{style}] ")
    return info


class FakeSidecar:
    """A stand-in HTTP peer for answers the real sidecar never gives (a long
    error body, an odd success status, a body that is not JSON, a redirect
    (extra headers as a fourth item), a connection dropped: status "drop"
    with the raw bytes sent before). Records the requests it receives."""

    def __init__(self):
        self.requests = []
        # Our sidecar's status document, unless a test answers otherwise.
        self.answers = {"/status": (200, json.dumps({"service": "kiv-expressive-engine", "ready": True}).encode(),
                                    "application/json")}
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                owner.requests.append({"method": self.command, "path": self.path,
                                       "headers": dict(self.headers), "body": body})
                status, payload, ctype, *headers = owner.answers.get(self.path, (404, b"{}", "application/json"))
                self.close_connection = True
                if status == "drop":
                    # The connection ends in the middle of an answer (or
                    # before any) as when the sidecar dies.
                    self.wfile.write(payload)
                    return
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                for name, value in (headers[0] if headers else {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = _answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


STRANGER_SERVER = """
import http.server, os, sys, threading
threading.Timer(120, os._exit, (0,)).start()  # left behind by a crashed test: ends by itself
document = sys.argv[2].encode()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print(self.requestline, flush=True)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(document)))
        self.end_headers()
        self.wfile.write(document)
    do_POST = do_GET
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
print("listening", flush=True)
server.serve_forever()
"""


@contextlib.contextmanager
def stranger_server(port, document):
    """An HTTP server of another account (nobody, uid 65534; needs root) on
    127.0.0.1:<port> that answers every request with the JSON document.
    Yields the list of the request lines it receives, complete once the
    block has ended."""
    proc = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             "/usr/bin/python3", "-c", STRANGER_SERVER, str(port), json.dumps(document)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(line.strip() for line in proc.stdout), daemon=True)
    try:
        assert proc.stdout.readline().strip() == "listening"
        reader.start()
        yield lines
    finally:
        proc.kill()
        proc.wait()
        reader.join(5)


# ffmpeg as it can fail on a machine: an `ffmpeg` first on the PATH that
# fails, hangs, or hangs only while encoding; the pids of its hanging runs go
# to the file named by KIV_TEST_FFMPEG_PIDS.
REAL_FFMPEG = shutil.which("ffmpeg")
FAKE_FFMPEG = {
    "fails": "exit 1",
    "hangs": 'echo $$ >> "$KIV_TEST_FFMPEG_PIDS"; exec sleep 300',
    # Opens the upload and passes the self-test, then hangs while encoding.
    "hangs_encoding": f'case "$*" in *192k*) echo $$ >> "$KIV_TEST_FFMPEG_PIDS"; exec sleep 300;; esac\n'
                      f'exec {REAL_FFMPEG} "$@"',
}


def fake_ffmpeg(folder, behaviour):
    """A folder holding an `ffmpeg` that behaves as named; its pids go to
    folder/pids. Answers (bin folder, pids file)."""
    folder.mkdir(exist_ok=True)
    program = folder / "ffmpeg"
    program.write_text(f"#!/bin/sh\n{FAKE_FFMPEG[behaviour]}\n")
    program.chmod(0o755)
    return folder, folder / "pids"


def started_pids(pids_file):
    return [int(line) for line in pids_file.read_text().split()] if pids_file.exists() else []


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def ffmpeg_children(pid):
    """The pids of the ffmpeg processes that the process runs right now."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as children:
                for child in children.read().split():
                    with open(f"/proc/{child}/comm") as comm:
                        if comm.read().strip() == "ffmpeg":
                            found.append(int(child))
        except OSError:
            pass  # a thread or a child that has just ended
    return found
