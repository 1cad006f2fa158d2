"""The backend's side of the expressive sidecar: the multipart body, the
forwarded generation and its error texts, the unload and status proxies."""

import concurrent.futures
import contextlib
import json
import os
import signal
import socket
import threading
import time

import pytest
import soundfile as sf
from conftest import port_is_open, service_client
from generation_support import FakeSidecar, running_sidecar, speak, stranger_server

TOKEN = "c" * 64
UNREACHABLE = "Le moteur expressif est injoignable (port 47638). Vérifiez qu'il est installé et démarré."


@pytest.fixture
def main(load_backend, monkeypatch):
    monkeypatch.delenv("KIV_EXPRESSIVE_SIDECAR_URL", raising=False)
    return load_backend({"KIV_BACKEND_TOKEN": TOKEN})


@pytest.fixture
def client(main):
    return service_client(main.app, raise_server_exceptions=False, headers={"X-Kiv-Token": TOKEN})


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    return speak(tmp_path_factory.mktemp("ref") / "reference.wav", "My voice sounds like this, clear and calm.")


@pytest.fixture(scope="module")
def sidecar(tmp_path_factory):
    with running_sidecar(tmp_path_factory.mktemp("sidecar-tmp")):
        yield


def test_multipart_body_layout(main):
    fields = {"text": "Café", "emotion": "happy"}
    files = {"speaker": ("speaker.wav", b"RIFF\x00\x01", "audio/wav")}
    body, content_type = main._build_multipart_body(fields, files)
    other_body, other_type = main._build_multipart_body(fields, files)

    prefix = "multipart/form-data; boundary="
    assert content_type.startswith(prefix)
    boundary = content_type[len(prefix):]
    other_boundary = other_type[len(prefix):]
    for b in (boundary, other_boundary):
        assert len(b) == 57 and b.startswith("----kivExpressiveBoundary")
        assert all(c in "0123456789abcdef" for c in b[25:])
    assert boundary != other_boundary
    assert other_body.replace(other_boundary.encode(), boundary.encode()) == body

    expected = (
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\nCafé\r\n"
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"emotion\"\r\n\r\nhappy\r\n"
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"speaker\"; filename=\"speaker.wav\"\r\n"
        "Content-Type: audio/wav\r\n\r\n"
    ).encode("utf-8") + b"RIFF\x00\x01\r\n" + f"--{boundary}--\r\n".encode()
    assert body == expected


def test_stopped_sidecar_is_unreachable(main, client, reference, tmp_path):
    # Runs before the module's sidecar starts.
    assert not port_is_open(47638)
    with pytest.raises(main.EngineFailure) as caught:
        main._forward_to_expressive_sidecar("Hello", str(reference), "neutral", str(tmp_path / "o.wav"))
    assert str(caught.value) == UNREACHABLE
    assert client.post("/expressive/unload").json() == {
        "unloaded": False, "was_loaded": False, "sidecar_unreachable": True}
    assert client.post("/expressive/status").json() == {"service": "kiv-expressive-engine", "reachable": False}


def test_sidecar_killed_during_a_generation(main, reference, tmp_path):
    # Runs before the module's sidecar starts: this one is killed.
    sidecar_tmp = tmp_path / "sidecar-tmp"
    sidecar_tmp.mkdir()
    out = tmp_path / "temp_gen.wav"
    long_text = " ".join(["The quick brown fox jumps over the lazy dog near the quiet river bank."] * 200)
    with running_sidecar(sidecar_tmp) as proc:
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            forward = pool.submit(main._forward_to_expressive_sidecar, long_text, str(reference), "neutral", str(out))
            deadline = time.monotonic() + 60
            while not list(sidecar_tmp.glob("kiv_expressive_*/expressive_*/speaker.wav")):
                assert time.monotonic() < deadline and not forward.done()
                time.sleep(0.05)
            time.sleep(0.3)
            os.killpg(proc.pid, signal.SIGKILL)  # the whole sidecar dies, its espeak with it
            with pytest.raises(main.EngineFailure) as caught:
                forward.result(timeout=60)
    assert str(caught.value) == UNREACHABLE
    # The voice it held goes at the next start of a sidecar.
    assert list(sidecar_tmp.glob("kiv_expressive_*/expressive_*/speaker.wav"))
    with running_sidecar(sidecar_tmp):
        assert not list(sidecar_tmp.glob("kiv_expressive_*/expressive_*"))


def test_forward_speaks_through_the_real_sidecar(main, sidecar, reference, tmp_path):
    out = tmp_path / "temp_gen.wav"
    main._forward_to_expressive_sidecar("Good news, everyone! Ça marche.", str(reference), "happy", str(out))
    info = sf.info(str(out))
    assert (info.samplerate, info.channels, info.subtype) == (22050, 1, "PCM_16")
    assert info.duration > 0.5


REFUSED = "Le moteur expressif a refusé la demande (texte vide ou émotion inconnue)."


@pytest.mark.parametrize("text, emotion", [("   ", "neutral"), ("Hello", "joyful")])
def test_sidecar_refusals_become_engine_errors(main, sidecar, reference, tmp_path, text, emotion):
    out = tmp_path / "temp_gen.wav"
    with pytest.raises(main.EngineFailure) as caught:
        main._forward_to_expressive_sidecar(text, str(reference), emotion, str(out))
    assert (str(caught.value), caught.value.code) == (REFUSED, "engine_error")


def test_proxies_pass_the_real_sidecar_answers(client, sidecar):
    status = client.post("/expressive/status").json()
    assert status["service"] == "kiv-expressive-engine" and "reachable" not in status
    assert status["emotions"] == ["afraid", "angry", "calm", "disgusted", "happy", "melancholic",
                                  "neutral", "sad", "surprised"]
    # The engine was loaded by the generations above, or is not: either way
    # a second unload finds nothing to drop.
    assert set(client.post("/expressive/unload").json()) == {"unloaded", "was_loaded"}
    assert client.post("/expressive/unload").json() == {"unloaded": False, "was_loaded": False}


OURS = (200, json.dumps({"service": "kiv-expressive-engine", "ready": False}).encode(), "application/json")
FOREIGN = ("Un autre programme que le moteur expressif de Kiv occupe le port 47638. "
           "Fermez ce programme, puis relancez le moteur expressif.", "expressive_port_taken")
FAILED = ("Le moteur expressif a échoué pendant la génération. Consultez son journal (expressive.err).",
          "engine_error")
HTML = b"<!DOCTYPE HTML><html><body>Error response: 501 Unsupported method</body></html>"


@pytest.mark.parametrize("status_answer, answer, expected", [
    # Another program on the port: it is never sent the user's voice.
    ((404, HTML, "text/html"), None, FOREIGN),
    ((200, HTML, "text/html"), None, FOREIGN),
    ((200, b'{"service": "other"}', "application/json"), None, FOREIGN),
    # Our sidecar, failing: a fixed text, never its message, its paths or its HTML.
    (OURS, (500, b"RuntimeError: CUDA error in /tmp/expressive_x/speaker.wav", "application/json"), FAILED),
    (OURS, (501, HTML, "text/html"), FAILED),
    (OURS, (201, b"created", "text/plain"), FAILED),
    (OURS, (503, b'{"detail": "Moteur expressif installe introuvable: /home/u/x/config.yaml"}',
            "application/json"),
     ("Le moteur expressif n'est pas installé complètement. Réinstallez-le depuis l'application.", "engine_error")),
    (OURS, (413, b'{"detail": "audio de reference trop volumineux"}', "application/json"),
     ("La voix de référence est trop volumineuse pour le moteur expressif.", "engine_error")),
    # A 200 that is not audio.
    (OURS, (200, HTML, "audio/wav"),
     ("Le moteur expressif a renvoyé une réponse invalide (pas un fichier audio). "
      "Relancez le moteur expressif et réessayez.", "expressive_invalid_answer")),
    # The connection ends before the answer, or in its middle.
    (OURS, ("drop", b"", None), (UNREACHABLE, "engine_error")),
    (OURS, ("drop", b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nRIFF", None),
     (UNREACHABLE, "engine_error")),
])
def test_odd_answers_of_a_peer(main, reference, tmp_path, monkeypatch, status_answer, answer, expected):
    out = tmp_path / "o.wav"
    with FakeSidecar() as peer:
        monkeypatch.setattr(main, "EXPRESSIVE_SIDECAR_URL", peer.url)
        peer.answers["/status"] = status_answer
        if answer:
            peer.answers["/expressive"] = answer
        with pytest.raises(main.EngineFailure) as caught:
            main._forward_to_expressive_sidecar("Été", str(reference), "calm", str(out))
    assert (str(caught.value), caught.value.code) == expected
    assert [r["path"] for r in peer.requests] == ["/status"] + (["/expressive"] if answer else [])


def test_requests_to_a_peer(main, client, reference, tmp_path, monkeypatch):
    # Requests never go through a proxy named by the environment.
    for name in ("HTTP_PROXY", "http_proxy", "ALL_PROXY"):
        monkeypatch.setenv(name, "http://127.0.0.1:9")
    monkeypatch.delenv("NO_PROXY", raising=False)
    monkeypatch.delenv("no_proxy", raising=False)
    with FakeSidecar() as peer:
        monkeypatch.setattr(main, "EXPRESSIVE_SIDECAR_URL", peer.url + "///")
        peer.answers["/status"] = OURS
        peer.answers["/expressive"] = (200, reference.read_bytes(), "audio/wav")
        main._forward_to_expressive_sidecar("Été", str(reference), "calm", str(tmp_path / "o.wav"))
        assert (tmp_path / "o.wav").read_bytes() == reference.read_bytes()

        peer.answers["/unload"] = (200, b"{not json", "application/json")
        unload = client.post("/expressive/unload").json()
        assert unload == {"unloaded": False, "error": "Le moteur expressif n'a pas répondu comme prévu."}

        peer.answers["/unload"] = (503, b"{}", "application/json")
        assert client.post("/expressive/unload").json()["sidecar_unreachable"] is True

        # An unload without the token never reaches the sidecar.
        before = len(peer.requests)
        refused = client.post("/expressive/unload", headers={"X-Kiv-Token": ""})
        assert refused.status_code == 401
        assert len(peer.requests) == before

    assert [(r["method"], r["path"]) for r in peer.requests] == [
        ("GET", "/status"), ("POST", "/expressive"), ("GET", "/status"), ("POST", "/unload"),
        ("GET", "/status"), ("POST", "/unload")]
    forwarded = peer.requests[1]
    assert forwarded["headers"]["Content-Length"] == str(len(forwarded["body"]))
    assert "Origin" not in forwarded["headers"]
    # The accented text travels as UTF-8 in a part without a content type.
    assert b'name="text"\r\n\r\n\xc3\x89t\xc3\xa9\r\n' in forwarded["body"]
    assert b'name="emotion"\r\n\r\ncalm\r\n' in forwarded["body"]
    assert peer.requests[3]["body"] == b""


def test_sidecar_address_from_the_environment(load_backend, monkeypatch):
    main = load_backend({"KIV_EXPRESSIVE_SIDECAR_URL": "http://127.0.0.1:5000//"})
    assert main._expressive_url("/status") == "http://127.0.0.1:5000/status"
    monkeypatch.delenv("KIV_EXPRESSIVE_SIDECAR_URL")
    main = load_backend({})
    assert main._expressive_url("/unload") == "http://127.0.0.1:47638/unload"


def test_proxies_pass_only_the_sidecars_own_fields(client, main, monkeypatch):
    document = {"service": "kiv-expressive-engine", "ready": True, "engine_installed": True,
                "engine_root": "/home/user/.local/share/kiv/engines/expressive-poc/index-tts", "extra": [1, 2]}
    with FakeSidecar() as peer:
        monkeypatch.setattr(main, "EXPRESSIVE_SIDECAR_URL", peer.url)
        peer.answers["/status"] = (200, json.dumps(document).encode(), "application/json")
        peer.answers["/unload"] = (200, b'{"unloaded": true, "was_loaded": true, "path": "/tmp/x"}',
                                   "application/json")
        assert client.post("/expressive/status").json() == {
            "service": "kiv-expressive-engine", "ready": True, "engine_installed": True}
        assert client.post("/expressive/unload").json() == {"unloaded": True, "was_loaded": True}


@pytest.mark.parametrize("status_answer", [
    (200, b'{"service": "other", "unloaded": true}', "application/json"),
    (200, b"<html>not json</html>", "text/html"),
    (404, HTML, "text/html"),
])
def test_another_program_on_the_port_is_never_obeyed(client, main, monkeypatch, status_answer):
    with FakeSidecar() as peer:
        monkeypatch.setattr(main, "EXPRESSIVE_SIDECAR_URL", peer.url)
        peer.answers["/status"] = status_answer
        peer.answers["/unload"] = (200, b'{"unloaded": true, "was_loaded": true}', "application/json")
        answers = [client.post("/expressive/status"), client.post("/expressive/unload")]
    for answer in answers:
        assert (answer.status_code, answer.json()) == (500, {"error": FOREIGN[0], "code": FOREIGN[1]})
    assert [r["path"] for r in peer.requests] == ["/status", "/status"]


class RawListener:
    """A loopback listener that never accepts ("silent") or answers every
    connection with a line that is not HTTP ("not_http"). Keeps what it
    received, complete once closed."""

    def __init__(self, mode):
        self.mode = mode
        self.received = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.thread = threading.Thread(target=self._serve, daemon=True)
        if mode == "not_http":
            self.thread.start()

    def _serve(self):
        with contextlib.suppress(OSError):
            while True:
                conn, _ = self.sock.accept()
                with conn:
                    self.received.append(conn.recv(65536))
                    conn.sendall(b"SSH-2.0-OpenSSH_9.2\r\n")

    def close(self):
        if self.mode == "silent":
            # What the client sent waits in the queue of connections.
            self.sock.settimeout(0.5)
            with contextlib.suppress(OSError):
                while True:
                    conn, _ = self.sock.accept()
                    conn.settimeout(0.5)
                    with conn, contextlib.suppress(OSError):
                        self.received.append(conn.recv(65536))
            self.sock.close()
        else:
            self.sock.shutdown(socket.SHUT_RDWR)  # ends the waiting accept
            self.sock.close()
            self.thread.join(5)


def free_loopback_port():
    with contextlib.closing(socket.socket()) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def listener_that_is_not_our_sidecar(kind):
    """Yields (address, seen) for a listener on the sidecar's address that
    must not count as our sidecar; seen() answers, once the block has ended,
    the requests that reached it (request lines) or any other program."""
    if kind == "another account":
        if os.geteuid() != 0:
            pytest.skip("a listener of another uid needs root to start")
        port = free_loopback_port()
        # It answers as our sidecar does.
        with stranger_server(port, {"service": "kiv-expressive-engine", "ready": True}) as lines:
            yield f"http://127.0.0.1:{port}", lambda: lines
    elif kind in ("silent", "not_http"):
        raw = RawListener(kind)
        try:
            yield raw.url, lambda: [data.split(b"\r\n")[0].decode() for data in raw.received]
        finally:
            raw.close()
    else:
        # A redirect from the port, to a peer that would answer as our sidecar.
        with FakeSidecar() as peer, FakeSidecar() as target:
            location = target.url + ("/status" if kind == "redirect" else "/expressive")
            peer.answers["/status"] = (302 if kind == "redirect" else 307, b"", "text/plain", {"Location": location})
            yield peer.url, lambda: ([f"{r['method']} {r['path']} HTTP/1.1" for r in peer.requests]
                                     + [f"reached the redirect target: {r['path']}" for r in target.requests])


@pytest.mark.parametrize("kind", ["another account", "redirect", "redirect_307", "silent", "not_http"])
def test_a_listener_that_is_not_our_sidecar_gets_only_the_probe(main, client, reference, tmp_path, monkeypatch,
                                                                kind):
    monkeypatch.setattr(main, "EXPRESSIVE_STATUS_TIMEOUT_S", 1)
    with listener_that_is_not_our_sidecar(kind) as (address, seen):
        monkeypatch.setattr(main, "EXPRESSIVE_SIDECAR_URL", address)
        with pytest.raises(main.EngineFailure) as caught:
            main._forward_to_expressive_sidecar("Été", str(reference), "calm", str(tmp_path / "o.wav"))
        answers = [client.post("/expressive/status"), client.post("/expressive/unload")]
    assert (str(caught.value), caught.value.code) == FOREIGN
    for answer in answers:
        assert (answer.status_code, answer.json()) == (500, {"error": FOREIGN[0], "code": FOREIGN[1]})
    assert not (tmp_path / "o.wav").exists() or (tmp_path / "o.wav").stat().st_size == 0
    # Another account's listener is not even probed; the others get the probe alone.
    probes = [] if kind == "another account" else ["GET /status HTTP/1.1"] * 3
    assert seen() == probes
