"""Shared fixtures: the sidecar script loaded in-process or started as the
host starts it, with the stand-in engine checkout as its engine root."""

import contextlib
import importlib.util
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import httpx
import pytest
import soundfile as sf

EXPRESSIVE = Path(__file__).resolve().parent.parent
REPO = EXPRESSIVE.parent
SERVER = EXPRESSIVE / "server.py"
ENGINE_ROOT = EXPRESSIVE / "index-tts"
PYTHON = str(REPO / ".venv" / "bin" / "python")
SIDECAR_PORT = 47638
SIDECAR_URL = f"http://127.0.0.1:{SIDECAR_PORT}"


@pytest.fixture
def load_server(monkeypatch):
    """Imports a fresh copy of server.py with the given environment."""
    counter = {"n": 0}

    def load(env):
        for key in ("KIV_EXPRESSIVE_ENGINE_ROOT", "XDG_DATA_HOME"):
            monkeypatch.delenv(key, raising=False)
        for key, value in env.items():
            monkeypatch.setenv(key, value)
        counter["n"] += 1
        spec = importlib.util.spec_from_file_location(f"kiv_sidecar_{counter['n']}", SERVER)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    return load


@pytest.fixture(scope="session")
def speaker_wav(tmp_path_factory):
    """A spoken reference recording (espeak-ng), 22,050 Hz mono."""
    path = tmp_path_factory.mktemp("speaker") / "speaker.wav"
    subprocess.run(["espeak-ng", "-v", "en-us+f3", "-w", str(path)],
                   input=b"This is my reference voice. I speak clearly for a few seconds.", check=True)
    return path


def pitch_of(path):
    """Median F0 of a WAV file, for comparing voices."""
    sys.path.insert(0, str(ENGINE_ROOT))
    from indextts.infer_v2 import estimate_speaker

    return estimate_speaker(str(path))[0]


def wav_facts(data: bytes, tmp_path: Path):
    path = tmp_path / f"answer_{time.monotonic_ns()}.wav"
    path.write_bytes(data)
    info = sf.info(str(path))
    samples, _ = sf.read(str(path), dtype="float32")
    return info, samples, path


def leftovers(folder):
    """What a temporary folder holds, with the sidecar's own per-process
    folders (kiv_expressive_*) replaced by their content."""
    found = []
    for path in sorted(Path(folder).iterdir()):
        if path.name.startswith("kiv_expressive_") and path.is_dir():
            found += [f"{path.name}/{child.name}" for child in sorted(path.iterdir())]
        else:
            found.append(path.name)
    return found


def port_is_open(port):
    with contextlib.closing(socket.socket(socket.AF_INET, socket.SOCK_STREAM)) as s:
        s.settimeout(0.25)
        return s.connect_ex(("127.0.0.1", port)) == 0


@contextlib.contextmanager
def running_sidecar(env=None, cwd=ENGINE_ROOT, timeout=30.0):
    """Starts `python server.py` as the host does (working folder the engine
    checkout) and yields the process once /status answers."""
    assert not port_is_open(SIDECAR_PORT), f"port {SIDECAR_PORT} is already taken"
    full_env = dict(os.environ)
    full_env.pop("KIV_EXPRESSIVE_ENGINE_ROOT", None)
    full_env.update(env or {})
    log_path = Path(full_env.get("TMPDIR", "/tmp")) / f"sidecar-{os.getpid()}.log"
    log = open(log_path, "ab")
    proc = subprocess.Popen([PYTHON, "-u", str(SERVER)], cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        deadline = time.monotonic() + timeout
        while True:
            if proc.poll() is not None:
                raise AssertionError(f"sidecar exited with {proc.returncode}: {log_path.read_text()}")
            try:
                if httpx.get(f"{SIDECAR_URL}/status", timeout=2.0).status_code == 200:
                    break
            except httpx.HTTPError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError("sidecar did not answer /status")
            time.sleep(0.1)
        # The answer must come from this process, not from another program
        # that took the port meanwhile.
        while f"pid={proc.pid}," not in subprocess.run(["ss", "-Htlnp", f"sport = :{SIDECAR_PORT}"],
                                                      capture_output=True, text=True).stdout:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"port {SIDECAR_PORT} is held by another process")
            time.sleep(0.1)
        yield proc
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        log.close()
