"""A Kiv window of its own per test: the page's policy against listeners on
the product's fixed ports, the stop of the backend and the sidecar when the
window closes (also a sidecar installed and started through the window), and
a second start of the program."""
import http.server
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from conftest import cmdline, port_busy


@pytest.fixture
def listeners():
    """HTTP listeners on 47637 and 47638 that record the paths they are asked for."""
    hits = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            hits.append((self.server.server_port, self.path))
            self.send_response(200)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            self.wfile.write(b"ok")

        def log_message(self, *args):
            pass

    servers = [http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler) for port in (47637, 47638)]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    yield hits
    for server in servers:
        server.shutdown()
        server.server_close()


def test_policy_allows_the_backend_and_refuses_the_sidecar(fresh_kiv, listeners):
    results = fresh_kiv.run_async(
        "const done = arguments[0];"
        "Promise.all([47637, 47638].map(p => fetch('http://127.0.0.1:' + p + '/probe-from-page')"
        ".then(r => r.status, e => e.name))).then(done)")
    assert results == [200, "TypeError"]
    probes = [hit for hit in listeners if hit[1] == "/probe-from-page"]
    assert probes == [(47637, "/probe-from-page")]


def test_closing_the_window_stops_the_backend_and_sidecar_listeners(fresh_kiv):
    # Listeners that look like ours: Python running <data>/runtime/main.py on
    # 47637 and <data>/engines/expressive-poc/server.py on 47638.
    data = fresh_kiv.home / ".local/share/kiv"
    processes = []
    try:
        for port, script in ((47637, data / "runtime/main.py"), (47638, data / "engines/expressive-poc/server.py")):
            script.parent.mkdir(parents=True)
            script.write_text(
                "import socket, time\n"
                "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                f"s.bind(('127.0.0.1', {port})); s.listen()\n"
                "time.sleep(120)\n")
            processes.append(subprocess.Popen([sys.executable, str(script)], env=fresh_kiv.env))
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not port_busy(port):
                time.sleep(0.05)
            assert port_busy(port)
        fresh_kiv.close_window()
        for process in processes:
            process.wait(timeout=15)
        assert not port_busy(47637) and not port_busy(47638)
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()


def test_the_expressive_engine_installs_from_the_build_starts_and_ends_with_the_window(fresh_kiv):
    # The environment is made by the uv the build uses, from the wheels in the archive.
    uv = fresh_kiv.home / ".local/bin/uv"
    uv.parent.mkdir(parents=True, exist_ok=True)
    uv.symlink_to(Path(__file__).resolve().parents[2] / ".venv/bin/uv")
    events = fresh_kiv.run_async(
        "const done = arguments[0]; const seen = [];"
        "const names = ['expressive-install-progress', 'expressive-install-error', 'expressive-install-done'];"
        "Promise.all(names.map(name => window.__KIV_HOST__.listen(name, e => {"
        "  seen.push([e.event, e.payload]);"
        "  if (e.event !== names[0]) setTimeout(() => done(seen), 100);"
        "}))).then(() => window.__KIV_HOST__.invoke('install_expressive_engine', {locale: 'en'}))"
        ".then(reply => seen.push(['reply', reply]), error => done([['refused', error]]));",
        timeout=300)
    # The reply and the first events cross: the reply is somewhere, the end is last.
    assert ["reply", "started"] in events
    assert events[-1] == ["expressive-install-done", True]
    percents = [payload["percent"] for name, payload in events if name == "expressive-install-progress"]
    assert percents == sorted(percents) and percents[-1] == 100
    assert fresh_kiv.invoke("expressive_status")["value"]["installed"] is True

    # The page may start the sidecar itself once installed: either start is ours.
    started = fresh_kiv.invoke("start_expressive_engine", timeout=120)
    assert started.get("value") in ("started", "already-running"), started
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and not _sidecar_answers():
        time.sleep(0.1)
    assert _sidecar_answers()

    fresh_kiv.close_window()
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and port_busy(47638):
        time.sleep(0.1)
    assert not port_busy(47638)
    script = str(fresh_kiv.home / ".local/share/kiv/engines/expressive-poc/server.py")
    assert not [pid for pid in os.listdir("/proc") if pid.isdigit() and script in cmdline(pid)]


def _sidecar_answers():
    import http.client
    import json
    import urllib.request
    try:
        with urllib.request.urlopen("http://127.0.0.1:47638/status", timeout=2) as response:
            return json.loads(response.read()).get("service") == "kiv-expressive-engine"
    except (OSError, http.client.HTTPException, ValueError):
        # Not listening yet. While nothing listens, a probe whose own port
        # happens to be 47638 connects to itself and reads back its request.
        return False


def _wait_until_no_process_has_home(home, timeout=15):
    marker = f"HOME={home}".encode() + b"\0"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        running = []
        for entry in Path("/proc").iterdir():
            try:
                if entry.name.isdigit() and marker in (entry / "environ").read_bytes():
                    running.append(entry.name)
            except OSError:
                pass
        if not running:
            return
        time.sleep(0.05)
    raise AssertionError(f"processes of the first start still run: {running}")


def test_second_start_leaves_one_window(fresh_kiv):
    second = fresh_kiv.start_again("/some/file.txt", "--flag")
    assert second.returncode == 0, second.stderr
    assert len(fresh_kiv.window_handles()) == 1
    assert fresh_kiv.invoke("backend_listener")["ok"]


def test_local_storage_survives_a_restart(tmp_path):
    # The page keeps its language and voice list in local storage.
    from conftest import BUILD, KivWindow
    with KivWindow(BUILD, home=tmp_path) as first:
        first.wait_for_page()
        first.run("localStorage.setItem('kiv.locale', 'en')")
    # WebKit's storage process writes the page's storage as it ends, which
    # can be after the window's own process: the next start comes after it,
    # as a user's next start does.
    _wait_until_no_process_has_home(tmp_path)
    with KivWindow(BUILD, home=tmp_path) as again:
        again.wait_for_page()
        assert again.run("return localStorage.getItem('kiv.locale')") == "en"
