"""Shared fixtures: the backend as the host deploys it.

Every test works on a copy of main.py and ai_provenance.py in a temporary
runtime folder, so nothing the service writes (.cache, logs) lands in the
source tree.
"""

import contextlib
import importlib.util
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import httpx
import pytest
from fastapi.testclient import TestClient

BACKEND_SRC = Path(__file__).resolve().parent.parent
REPO = BACKEND_SRC.parent
PYTHON = str(REPO / ".venv" / "bin" / "python")
BACKEND_PORT = 47637
BACKEND_URL = f"http://127.0.0.1:{BACKEND_PORT}"


def service_client(app, **kwargs):
    """An in-process client that addresses the service as its callers do:
    the service answers only requests sent to its own loopback address."""
    return TestClient(app, base_url=BACKEND_URL, **kwargs)


def make_runtime(folder: Path) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    for name in ("main.py", "ai_provenance.py"):
        shutil.copy2(BACKEND_SRC / name, folder / name)
    return folder


def import_service(folder: Path, name: str):
    """Imports main.py of a runtime folder as a new module named `name`
    (with that folder's ai_provenance.py)."""
    sys.path.insert(0, str(folder))
    sys.modules.pop("ai_provenance", None)
    spec = importlib.util.spec_from_file_location(name, folder / "main.py")
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
    finally:
        sys.path.remove(str(folder))
    return module


@pytest.fixture
def runtime_dir(tmp_path):
    return make_runtime(tmp_path / "runtime")


@pytest.fixture
def load_backend(runtime_dir, monkeypatch):
    """Imports a fresh copy of the service with the given environment."""
    counter = {"n": 0}

    def load(env=None, folder=None):
        folder = folder or runtime_dir
        for key in ("KIV_BACKEND_TOKEN", "KIV_ENGINE_ROOT", "KIV_COMFY_ROOT"):
            monkeypatch.delenv(key, raising=False)
        for key, value in (env or {}).items():
            monkeypatch.setenv(key, value)
        monkeypatch.syspath_prepend(str(folder))
        for name in ("ai_provenance", "nodes"):
            sys.modules.pop(name, None)
        counter["n"] += 1
        spec = importlib.util.spec_from_file_location(f"kiv_main_{counter['n']}", folder / "main.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    return load


def leftovers(folder):
    """What a temporary folder holds, with the service's own per-process
    folders (kiv_service_*) replaced by their content: the files that
    requests left behind."""
    found = []
    for entry in sorted(os.listdir(folder)):
        path = os.path.join(folder, entry)
        if entry.startswith("kiv_service_") and os.path.isdir(path):
            found += [f"{entry}/{name}" for name in sorted(os.listdir(path))]
        else:
            found.append(entry)
    return found


def settled(folder, timeout=10.0):
    """True once `folder` holds no request's files: an answer's folder goes
    just after the answer has been sent."""
    deadline = time.monotonic() + timeout
    while leftovers(folder):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def port_is_open(port, host="127.0.0.1"):
    with contextlib.closing(socket.socket(socket.AF_INET, socket.SOCK_STREAM)) as s:
        s.settimeout(0.25)
        return s.connect_ex((host, port)) == 0


def wait_for_status(url=BACKEND_URL, timeout=60.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"backend exited early with {proc.returncode}")
        try:
            if httpx.get(f"{url}/status", timeout=2.0).status_code == 200:
                return True
        except httpx.HTTPError:
            pass
        time.sleep(0.2)
    raise AssertionError(f"{url}/status did not answer within {timeout}s")


def kill_listeners(port):
    """Kills whatever still listens on the port (processes a test left)."""
    out = subprocess.run(["ss", "-Htlnp", f"sport = :{port}"], capture_output=True, text=True).stdout
    for token in out.replace(",", " ").split():
        if token.startswith("pid="):
            with contextlib.suppress(ProcessLookupError, ValueError):
                os.kill(int(token[4:]), signal.SIGKILL)


@contextlib.contextmanager
def running_backend(folder: Path, env=None, timeout=60.0):
    """Starts `python -u main.py` in the runtime folder as the host does and
    yields the process once /status answers; stops it and anything it
    relaunched afterwards."""
    assert not port_is_open(BACKEND_PORT), f"port {BACKEND_PORT} is already taken"
    full_env = dict(os.environ)
    full_env.pop("KIV_BACKEND_TOKEN", None)
    full_env.update(env or {})
    log = open(folder / "backend-test.log", "ab")
    proc = subprocess.Popen([PYTHON, "-u", str(folder / "main.py")], cwd=folder, env=full_env,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    try:
        wait_for_status(timeout=timeout, proc=proc)
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        log.close()
        kill_listeners(BACKEND_PORT)


@pytest.fixture(scope="session")
def webm(tmp_path_factory):
    """A recording that only ffmpeg reads (soundfile cannot)."""
    path = tmp_path_factory.mktemp("webm") / "voice.webm"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=220:r=24000", "-t", "3",
                    "-c:a", "libopus", str(path)], check=True)
    return path.read_bytes()
