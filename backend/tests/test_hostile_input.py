"""The service under hostile input: requests refused before their body is
read, bounded recordings, speeds and conversions, uploads that ffmpeg reads
as the one file given, and a service that keeps answering meanwhile."""

import asyncio
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

import httpx
import numpy as np
import pytest
import soundfile as sf
from conftest import BACKEND_PORT, BACKEND_URL, leftovers, running_backend, service_client, settled
from generation_support import (
    SITE_PACKAGES,
    FakeSidecar,
    alive,
    fake_ffmpeg,
    ffmpeg_children,
    furnish_runtime,
    make_presets,
    speak,
    started_pids,
)

TOKEN = "e" * 64
HOST = f"127.0.0.1:{BACKEND_PORT}"
MIB = 1024 * 1024
ENGLISH = "Hello there, this is a cloned voice speaking."

FOREIGN_HOST = {"error": "Hôte de requête refusé : le moteur kiv ne répond qu'à 127.0.0.1 et localhost.",
                "code": "forbidden_host"}
NO_TOKEN = {"error": "Token backend manquant ou invalide.", "code": "invalid_token"}
TOO_LARGE = "La requête dépasse la taille maximale acceptée ({})."
SPEED_REFUSED = "Vitesse non supportée. Utilisez une vitesse entre 0,5 et 2,0."
TOO_LONG = "L'enregistrement envoyé dure plus de 30 minutes. Envoyez un extrait plus court."
UNREADABLE = "L'enregistrement envoyé est illisible. Envoyez un fichier audio (WAV, MP3, OGG, WebM ou M4A)."
NOTHING_HEARD = ("Aucune parole n'a été reconnue dans l'enregistrement. "
                 "Parlez plus distinctement ou saisissez le texte.")
CONVERT_FAILED = "La conversion audio a échoué. Vérifiez le fichier source et réessayez."
CONVERT_FAILED_BODY = {"error": CONVERT_FAILED, "code": "conversion_failed"}
INVALID_AUDIO = {"error": "Le fichier envoyé est vide, tronqué ou n'est pas un audio lisible. "
                          "Vérifiez le fichier source et réessayez.", "code": "invalid_audio"}
MALFORMED_FORM = {"error": "Formulaire invalide : corps multipart mal formé.", "code": "form_rejected"}


def pcm16_wav(rate, samples):
    """A 16-bit mono WAV whose header gives `rate`, whatever the samples
    were meant to be: at 1 Hz, 20 KB of samples claim almost three hours."""
    data = np.asarray(samples, dtype="<i2").tobytes()
    fmt = struct.pack("<4sIHHIIHH", b"fmt ", 16, 1, 1, rate, rate * 2, 2, 16)
    body = b"WAVE" + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


LYING_RATE_WAV = pcm16_wav(1, np.full(10_000, 1000))
# "RIFF", a size, "WAVE", then nothing but 8-byte headers of empty chunks:
# ffmpeg's demuxer spends more than 20 s walking them before it gives up.
EMPTY_CHUNKS_WAV = b"RIFF" + struct.pack("<I", 4 + 64 * MIB) + b"WAVE" + bytes(64 * MIB)


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    """Hostile recordings that need ffmpeg to make: a Matroska file that
    soundfile cannot read and whose 8 Hz samples last 32 minutes, and an HLS
    playlist (sent as audio.wav) that names a local MP3 file."""
    folder = tmp_path_factory.mktemp("media")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=1:r=8", "-t", "1920",
                    "-c:a", "pcm_s16le", str(folder / "long.mka")], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:r=24000", "-t", "3",
                    str(folder / "private.mp3")], check=True)
    (folder / "playlist").write_text("#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\n"
                                     f"{folder / 'private.mp3'}\n#EXT-X-ENDLIST\n")
    sf.write(str(folder / "silence.wav"), np.zeros(3 * 24000, dtype=np.float32), 24000, subtype="PCM_16")
    return {name: (folder / file).read_bytes() for name, file in (
        ("long_mka", "long.mka"), ("playlist", "playlist"), ("silence", "silence.wav"))} | {"folder": folder}


@pytest.fixture(scope="module")
def presets(tmp_path_factory):
    return make_presets(tmp_path_factory.mktemp("presets"))


@pytest.fixture
def main(load_backend, runtime_dir, presets, monkeypatch, tmp_path):
    furnish_runtime(runtime_dir, presets, comfy=False)
    monkeypatch.syspath_prepend(str(SITE_PACKAGES))
    jobs = tmp_path / "jobs"
    jobs.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(jobs))
    service = load_backend({"KIV_BACKEND_TOKEN": TOKEN})
    service.jobs_folder = jobs
    return service


@pytest.fixture
def client(main):
    return service_client(main.app, raise_server_exceptions=False, headers={"X-Kiv-Token": TOKEN})


def asgi_call(app, method, path, headers, chunks):
    """Calls the application as the server would, feeding the body in the
    given chunks. Answers (status, parsed JSON body, body bytes the
    application asked for)."""
    pending = list(chunks)
    read = 0
    sent = []

    async def receive():
        nonlocal read
        if not pending:
            return {"type": "http.disconnect"}
        chunk = pending.pop(0)
        read += len(chunk)
        return {"type": "http.request", "body": chunk, "more_body": bool(pending)}

    async def send(message):
        sent.append(message)

    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": method,
             "scheme": "http", "path": path, "raw_path": path.encode(), "query_string": b"",
             "root_path": "", "headers": [(k.encode(), v.encode()) for k, v in headers.items()],
             "server": ("127.0.0.1", BACKEND_PORT), "client": ("127.0.0.1", 50000)}
    asyncio.run(app(scope, receive, send))
    status = next(m["status"] for m in sent if m["type"] == "http.response.start")
    body = b"".join(m.get("body", b"") for m in sent if m["type"] == "http.response.body")
    return status, json.loads(body), read


MULTIPART = "multipart/form-data; boundary=kivtest"


@pytest.mark.parametrize("method, path, headers, status, body", [
    ("GET", "/status", {"host": "rebound.example:47637"}, 403, FOREIGN_HOST),
    ("GET", "/engine/state", {"host": "127.0.0.1:47638"}, 403, FOREIGN_HOST),
    ("GET", "/status", {}, 403, FOREIGN_HOST),
    ("POST", "/convert_audio", {"host": "rebound.example:47637", "x-kiv-token": TOKEN,
                                "content-type": MULTIPART, "content-length": "100"}, 403, FOREIGN_HOST),
    ("POST", "/convert_audio", {"host": HOST, "content-type": MULTIPART,
                                "content-length": str(1000 * MIB)}, 401, NO_TOKEN),
    ("POST", "/generate_voice", {"host": "localhost:47637", "x-kiv-token": TOKEN[:-1],
                                 "content-type": MULTIPART, "content-length": "100"}, 401, NO_TOKEN),
    ("POST", "/generate_voice", {"host": HOST, "x-kiv-token": TOKEN, "content-type": MULTIPART,
                                 "content-length": str(512 * MIB + 1)},
     400, {"error": TOO_LARGE.format("512 Mo"), "code": "bad_request"}),
    ("POST", "/convert_audio", {"host": HOST, "x-kiv-token": TOKEN, "content-type": MULTIPART,
                                "content-length": str(2048 * MIB + 1)},
     400, {"error": TOO_LARGE.format("2 Go"), "code": "bad_request"}),
    # The small routes and a body that is not a multipart form take 64 KB at most.
    *[("POST", path, {"host": HOST, "x-kiv-token": TOKEN, "content-length": str(64 * 1024 + 1)},
       400, {"error": TOO_LARGE.format("64 Ko"), "code": "bad_request"})
      for path in ("/engine/cancel", "/engine/restart", "/expressive/unload", "/generate_voice")],
])
def test_refused_before_the_body_is_read(main, method, path, headers, status, body):
    assert asgi_call(main.app, method, path, headers, [b"-" * 100]) == (status, body, 0)


@pytest.mark.parametrize("host", ["127.0.0.1:47637", "LOCALHOST:47637"])
def test_the_service_answers_its_own_names(main, host):
    status, body, _ = asgi_call(main.app, "GET", "/status", {"host": host}, [])
    assert status == 200 and body["status"] == "ok"


@pytest.mark.parametrize("path, field", [("/generate_voice", b"reference_audio"), ("/convert_audio", b"audio")])
def test_body_without_a_length_is_counted_as_it_arrives(main, monkeypatch, path, field):
    body = {"error": TOO_LARGE.format("64 Ko"), "code": "bad_request"}
    monkeypatch.setitem(main.REQUEST_BODY_LIMITS, path, (64 * 1024, "64 Ko"))
    part = (b"--kivtest\r\nContent-Disposition: form-data; name=\"" + field + b"\"; filename=\"a.wav\"\r\n"
            b"Content-Type: audio/wav\r\n\r\n")
    chunks = [part] + [b"\0" * 16384] * 64
    status, answer, read = asgi_call(main.app, "POST", path, {"host": HOST, "x-kiv-token": TOKEN,
                                                             "content-type": MULTIPART}, chunks)
    assert (status, answer) == (400, body)
    assert read <= 64 * 1024 + 16384
    assert leftovers(main.jobs_folder) == []


def generate(client, files=None, **fields):
    return client.post("/generate_voice", data=fields, files=files)


@pytest.mark.parametrize("fields, upload, text", [
    *[({"style": "reading", "speed": speed}, None, SPEED_REFUSED)
      for speed in ("0.0005", "nan", "0", "-1", "3", "inf", "2.01")],
    ({}, ("reference_audio", "lying.wav", LYING_RATE_WAV), TOO_LONG),
    ({}, ("reference_audio", "long.mka", "long_mka"), TOO_LONG),
    ({}, ("reference_audio", "voice.wav", b"\x89PNG not audio at all" * 10), UNREADABLE),
    ({}, ("reference_audio", "audio.wav", "playlist"), UNREADABLE),
    ({"style": "reading", "input_mode": "speech"}, ("drive_audio", "drive.wav", "silence"), NOTHING_HEARD),
    ({"style": "reading", "input_mode": "speech"}, ("drive_audio", "drive.webm", b""), UNREADABLE),
    ({"style": "reading", "input_mode": "speech"}, ("drive_audio", "drive.wav", LYING_RATE_WAV), TOO_LONG),
])
def test_refused_generation_inputs(main, client, media, fields, upload, text):
    files = None
    if upload:
        field, name, content = upload
        files = {field: (name, media[content] if isinstance(content, str) else content, "audio/wav")}
    response = generate(client, files, text=ENGLISH, **fields)
    # The exact French text: no temporary path, no library message.
    assert (response.status_code, response.json()) == (400, {"error": text, "code": "bad_request"})
    assert leftovers(main.jobs_folder) == []
    assert main.ENGINE_STATE.snapshot()["status"] == "idle"


def long_boundary_form(field, value):
    """A form whose boundary is longer than the form parser takes."""
    boundary = "b" * 300
    body = f'--{boundary}\r\nContent-Disposition: form-data; name="{field}"\r\n\r\n{value}\r\n--{boundary}--\r\n'
    return {"content": body.encode(), "headers": {"Content-Type": f"multipart/form-data; boundary={boundary}"}}


def conversion_of(fmt, content):
    return {"data": {"format": fmt}, "files": {"audio": ("audio.wav", content, "audio/wav")}}


# A WAV whose samples chunk says more than the file holds.
TRUNCATED_WAV = pcm16_wav(24000, np.zeros(24000))[:-1000]
RANDOM_BYTES = np.random.default_rng(29).bytes(200 * 1024)


@pytest.mark.parametrize("path, call, answer", [
    ("/generate_voice", long_boundary_form("text", "Bonjour."), MALFORMED_FORM),
    ("/convert_audio", long_boundary_form("format", "mp3"), MALFORMED_FORM),
    ("/generate_voice", {"data": {"text": "Bonjour.", "style": "reading", "reading_voice": "Z9"}},
     {"error": "Voix de lecture non supportée : Z9. Utilisez une voix de lecture intégrée.", "code": "invalid_field"}),
    *[("/convert_audio", conversion_of(fmt, content), INVALID_AUDIO)
      for fmt in ("mp3", "ogg", "wav") for content in (b"", RANDOM_BYTES, TRUNCATED_WAV)],
])
def test_caller_mistakes_are_refused_as_such(main, client, capfd, path, call, answer):
    response = client.post(path, **call)
    assert (response.status_code, response.json()) == (400, answer)
    assert "Traceback" not in capfd.readouterr().err
    assert leftovers(main.jobs_folder) == []


@pytest.mark.parametrize("path, fields, field, status, body", [
    ("/generate_voice", {"text": ENGLISH}, "reference_audio", 400, {"error": UNREADABLE, "code": "bad_request"}),
    ("/generate_voice", {"text": ENGLISH, "style": "reading", "input_mode": "speech"}, "drive_audio",
     400, {"error": UNREADABLE, "code": "bad_request"}),
    ("/convert_audio", {"format": "mp3"}, "audio", 400, INVALID_AUDIO),
])
def test_upload_that_ffmpeg_cannot_open_in_time_is_refused(main, client, monkeypatch, path, fields, field,
                                                             status, body):
    monkeypatch.setattr(main, "UPLOAD_OPEN_SECONDS", 1)
    start = time.monotonic()
    response = client.post(path, data=fields, files={field: ("audio.wav", EMPTY_CHUNKS_WAV, "audio/wav")})
    assert (response.status_code, response.json()) == (status, body)
    assert time.monotonic() - start < 10
    assert leftovers(main.jobs_folder) == []


@pytest.mark.parametrize("speed", ["0.5", "2.0"])
def test_speeds_at_the_bounds_are_accepted(client, speed):
    assert generate(client, text="Bonjour.", style="reading", speed=speed).status_code == 200


def test_playlist_upload_reads_no_other_file(client, media):
    playlist = media["folder"] / "playlist"
    # The playlist is a working attack on ffmpeg left to itself.
    plain = subprocess.run(["ffmpeg", "-v", "error", "-protocol_whitelist", "file", "-i", str(playlist),
                            "-f", "s16le", "-"], capture_output=True)
    assert plain.returncode == 0 and len(plain.stdout) > 24000
    for fmt in ("mp3", "ogg"):
        response = client.post("/convert_audio", data={"format": fmt},
                               files={"audio": ("audio.wav", media["playlist"], "audio/wav")})
        assert (response.status_code, response.json()) == (400, INVALID_AUDIO)


def test_conversion_longer_than_a_day_is_refused(client, main):
    # 200 KB whose header says 1 Hz: 27.8 hours to encode.
    response = client.post("/convert_audio", data={"format": "mp3"},
                           files={"audio": ("audio.wav", pcm16_wav(1, np.zeros(100_000)), "audio/wav")})
    assert (response.status_code, response.json()) == (400, {
        "error": "L'audio à convertir dure plus de 24 heures. Exportez-le en plusieurs parties.",
        "code": "bad_request"})
    assert leftovers(main.jobs_folder) == []


@pytest.mark.parametrize("path, fields, files", [
    ("/generate_voice", {"text": "Bonjour.", "style": "reading"}, None),
    ("/convert_audio", {"format": "wav"}, {"audio": ("audio.wav", pcm16_wav(24000, np.zeros(24000)), "audio/wav")}),
])
def test_answers_are_marked_off_the_event_loop(main, monkeypatch, path, fields, files):
    """The marking copies the whole answer; while it runs (held here until
    /status has answered) the service must keep answering."""
    marking, status_answered, waits = threading.Event(), threading.Event(), []

    def held_stamp(*args, **kwargs):
        marking.set()
        waits.append(status_answered.wait(10))
        return stamp(*args, **kwargs)

    stamp = main.stamp_wav
    monkeypatch.setattr(main, "stamp_wav", held_stamp)

    async def scenario():
        transport = httpx.ASGITransport(app=main.app)
        async with httpx.AsyncClient(transport=transport, base_url=BACKEND_URL,
                                     headers={"X-Kiv-Token": TOKEN}, timeout=60) as http:
            answer = asyncio.create_task(http.post(path, data=fields, files=files))
            while not marking.is_set():
                await asyncio.sleep(0.01)
            assert (await http.get("/status")).status_code == 200
            status_answered.set()
            return await answer

    assert asyncio.run(scenario()).status_code == 200
    assert waits == [True]


def test_capabilities_list_only_usable_presets(load_backend, runtime_dir, presets, monkeypatch):
    furnish_runtime(runtime_dir, presets, comfy=False)
    (runtime_dir / "presets" / "kiv_en_m_02.wav").unlink()
    (runtime_dir / "presets" / "kiv_fr_f_01.wav").write_bytes(b"RIFF\0\0\0\0WAVEnot a recording")
    monkeypatch.syspath_prepend(str(SITE_PACKAGES))
    main = load_backend({})
    generation = service_client(main.app).get("/local-api/capabilities").json()["generation"]
    assert generation["preset_voices"] == ["kiv_en_f_01"]
    assert generation["expressive"]["preset_voices"] == ["kiv_en_f_01"]


# ---------------------------------------------------------------------------
# Against the service running under uvicorn.
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def sidecar_peer():
    """What the live service takes for its expressive sidecar."""
    with FakeSidecar() as peer:
        yield peer


@pytest.fixture(scope="module")
def live(tmp_path_factory, sidecar_peer):
    """The service as the host starts it, with its own temporary folder."""
    root = tmp_path_factory.mktemp("live")
    runtime, tmp = root / "runtime", root / "tmp"
    tmp.mkdir()
    runtime.mkdir()
    for name in ("main.py", "ai_provenance.py"):
        shutil.copy2(os.path.join(os.path.dirname(__file__), "..", name), runtime / name)
    with running_backend(runtime, {"KIV_BACKEND_TOKEN": TOKEN, "TMPDIR": str(tmp),
                                   "KIV_EXPRESSIVE_SIDECAR_URL": sidecar_peer.url}) as proc:
        yield proc, tmp


def memory(pid, field):
    """VmRSS (resident now) or VmHWM (peak since the last reset) in bytes."""
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field + ":"))


def reset_peak_rss(pid):
    """Restarts the process's peak at its current size, so that a peak
    reached earlier (while loading) cannot hide the one measured."""
    with open(f"/proc/{pid}/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def test_unauthenticated_upload_is_refused_before_it_is_stored(live):
    _, tmp = live
    with socket.create_connection(("127.0.0.1", BACKEND_PORT), timeout=30) as s:
        s.sendall(f"POST /convert_audio HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: {MULTIPART}\r\n"
                  f"Content-Length: {1000 * MIB}\r\n\r\n".encode())
        s.sendall(b"--kivtest\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.wav\"\r\n\r\n")
        try:
            for _ in range(8):
                s.sendall(b"\0" * MIB)
        except OSError:
            pass  # the service may close the connection once it has answered
        answer = s.recv(65536).decode("latin-1")
    assert answer.startswith("HTTP/1.1 401")
    assert leftovers(tmp) == []
    assert httpx.get(f"{BACKEND_URL}/status").status_code == 200


def test_lying_rate_reference_is_refused_in_bounded_memory(live):
    proc, tmp = live
    files = {"reference_audio": ("lying.wav", LYING_RATE_WAV, "audio/wav")}
    reset_peak_rss(proc.pid)
    before = memory(proc.pid, "VmRSS")
    response = httpx.post(f"{BACKEND_URL}/generate_voice", headers={"X-Kiv-Token": TOKEN},
                          data={"text": ENGLISH}, files=files, timeout=60)
    assert (response.status_code, response.json()["error"]) == (400, TOO_LONG)
    assert memory(proc.pid, "VmHWM") - before < 200 * MIB
    assert leftovers(tmp) == []


@pytest.mark.parametrize("content, fmt, count, status, most_ffmpeg", [
    # Millions of empty chunks: the chunk walk once held the service for seconds.
    (EMPTY_CHUNKS_WAV, "wav", 1, 400, 0),
    # Forty conversions at once: two run, the others wait their turn.
    (pcm16_wav(24000, np.zeros(5 * 24000)), "mp3", 40, 200, 2),
])
def test_status_answers_while_uploads_are_worked_on(live, content, fmt, count, status, most_ffmpeg):
    proc, tmp = live
    answers = []

    def convert():
        answers.append(httpx.post(f"{BACKEND_URL}/convert_audio", headers={"X-Kiv-Token": TOKEN},
                                  data={"format": fmt}, timeout=120,
                                  files={"audio": ("audio.wav", content, "audio/wav")}))

    workers = [threading.Thread(target=convert) for _ in range(count)]
    for worker in workers:
        worker.start()
    slowest, ffmpeg_seen = 0.0, []
    with httpx.Client(base_url=BACKEND_URL) as poller:
        while any(worker.is_alive() for worker in workers):
            start = time.monotonic()
            assert poller.get("/status", timeout=30).status_code == 200
            slowest = max(slowest, time.monotonic() - start)
            ffmpeg_seen.append(len(ffmpeg_children(proc.pid)))
            time.sleep(0.01)
    assert [answer.status_code for answer in answers] == [status] * count
    if status == 400:
        assert answers[0].json() == INVALID_AUDIO
    assert max(ffmpeg_seen) <= most_ffmpeg and (most_ffmpeg == 0 or max(ffmpeg_seen) > 0)
    # The service never stopped answering; its figure of 50 ms is measured
    # by the benchmark.
    assert slowest < 1.0
    assert settled(tmp)


# ---------------------------------------------------------------------------
# Forms bounded before they are parsed.
# ---------------------------------------------------------------------------


def form_part(name, content=b"x", filename=None):
    disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
    return (f"--kivtest\r\nContent-Disposition: {disposition}\r\n\r\n").encode() + content + b"\r\n"


FORM_END = b"--kivtest--\r\n"


@pytest.mark.parametrize("path, parts, text", [
    ("/generate_voice", [form_part("text"), form_part("evil")], "Champ de formulaire non accepté : evil."),
    ("/generate_voice", [form_part("n" * 200)], "Champ de formulaire non accepté : " + "n" * 80 + "."),
    ("/generate_voice", [form_part("text", filename="a.txt")], "Champ de formulaire non accepté : text."),
    ("/generate_voice", [form_part("reference_audio")], "Champ de formulaire non accepté : reference_audio."),
    ("/generate_voice", [form_part(name, filename="a.wav")
                         for name in ("reference_audio", "drive_audio", "reference_audio", "drive_audio")],
     "Trop de fichiers dans la requête (au plus 2)."),
    ("/generate_voice", [form_part("text")] * 25, "Trop de champs dans la requête (au plus 20)."),
    ("/convert_audio", [form_part("audio", filename="a.wav")] * 3, "Trop de fichiers dans la requête (au plus 1)."),
    ("/convert_audio", [form_part("format"), form_part("reference_audio", filename="a.wav")],
     "Champ de formulaire non accepté : reference_audio."),
])
def test_form_parts_outside_the_route_are_refused_as_they_arrive(main, path, parts, text):
    chunks = parts + [b"\0" * MIB] * 4 + [FORM_END]
    status, answer, read = asgi_call(main.app, "POST", path, {"host": HOST, "x-kiv-token": TOKEN,
                                                             "content-type": MULTIPART}, chunks)
    assert (status, answer) == (400, {"error": text, "code": "form_rejected"})
    # Refused at the offending part: the megabytes after it were never read.
    assert read <= sum(map(len, parts))
    assert leftovers(main.jobs_folder) == []


def test_a_form_arriving_byte_by_byte_is_read_whole(main):
    body = form_part("format", b"flac") + form_part("audio", b"RIFF", filename="a.wav") + FORM_END
    status, answer, _ = asgi_call(main.app, "POST", "/convert_audio", {"host": HOST, "x-kiv-token": TOKEN,
                                                                      "content-type": MULTIPART},
                                  [body[i:i + 1] for i in range(len(body))])
    # The route saw its fields: its own answer to the format.
    assert (status, answer) == (400, {"error": "Format non supporté. Utilisez : mp3, ogg, wav", "code": "bad_request"})


def test_many_file_parts_are_refused_in_bounded_memory(live):
    proc, _ = live
    part = form_part("reference_audio", b"\0" * (900 * 1024), filename="a.wav")
    reset_peak_rss(proc.pid)
    before = memory(proc.pid, "VmRSS")
    with socket.create_connection(("127.0.0.1", BACKEND_PORT), timeout=30) as s:
        s.sendall(f"POST /generate_voice HTTP/1.1\r\nHost: {HOST}\r\nX-Kiv-Token: {TOKEN}\r\n"
                  f"Content-Type: {MULTIPART}\r\nContent-Length: {400 * len(part) + len(FORM_END)}\r\n\r\n".encode())
        try:
            for _ in range(400):
                s.sendall(part)
        except OSError:
            pass  # the service closes the connection once it has answered
        answer = s.recv(65536).decode("utf-8", "replace")
    assert answer.startswith("HTTP/1.1 400")
    assert "Trop de fichiers dans la requête (au plus 2)." in answer
    assert memory(proc.pid, "VmHWM") - before < 150 * MIB


# ---------------------------------------------------------------------------
# ffmpeg failing, hanging or cancelled: a server error, a bounded wait, a
# freed slot, no process and no folder left.
# ---------------------------------------------------------------------------

FFMPEG_FAILED = {"error": "Le convertisseur audio du moteur (ffmpeg) ne fonctionne pas sur ce poste. "
                          "Réinstallez le moteur local ou consultez les logs backend.", "code": "ffmpeg_failed"}
@pytest.mark.parametrize("behaviour", ["fails", "hangs"])
@pytest.mark.parametrize("path, fields, field", [
    ("/generate_voice", {"text": ENGLISH}, "reference_audio"),
    ("/generate_voice", {"text": ENGLISH, "style": "reading", "input_mode": "speech"}, "drive_audio"),
    ("/convert_audio", {"format": "mp3"}, "audio"),
])
def test_ffmpeg_failing_on_the_machine_is_a_server_error(main, client, monkeypatch, tmp_path, webm, behaviour,
                                                        path, fields, field):
    bin_dir, pids = fake_ffmpeg(tmp_path / "bin", behaviour)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    monkeypatch.setenv("KIV_TEST_FFMPEG_PIDS", str(pids))
    monkeypatch.setattr(main, "UPLOAD_OPEN_SECONDS", 1)
    monkeypatch.setattr(main, "FFMPEG_SELF_TEST_SECONDS", 1)
    response = client.post(path, data=fields, files={field: ("voice.webm", webm, "audio/webm")})
    # The recording is fine: the text blames the machine, not the file.
    assert (response.status_code, response.json()) == (500, FFMPEG_FAILED)
    assert not any(alive(pid) for pid in started_pids(pids))
    assert leftovers(main.jobs_folder) == []


def test_hung_encoding_ends_at_its_time_limit(main, client, monkeypatch, tmp_path, webm):
    bin_dir, pids = fake_ffmpeg(tmp_path / "bin", "hangs_encoding")
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    monkeypatch.setenv("KIV_TEST_FFMPEG_PIDS", str(pids))
    monkeypatch.setattr(main, "FFMPEG_BASE_SECONDS", 1)
    monkeypatch.setattr(main, "FFMPEG_SECONDS_PER_AUDIO_SECOND", 0)
    response = client.post("/convert_audio", data={"format": "mp3"}, files={"audio": ("a.webm", webm, "audio/webm")})
    assert (response.status_code, response.json()) == (500, FFMPEG_FAILED)
    assert len(started_pids(pids)) == 1 and not alive(started_pids(pids)[0])
    assert leftovers(main.jobs_folder) == []


def test_cancel_ends_the_running_ffmpeg(main, monkeypatch, tmp_path, webm):
    bin_dir, pids = fake_ffmpeg(tmp_path / "bin", "hangs")
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    monkeypatch.setenv("KIV_TEST_FFMPEG_PIDS", str(pids))
    monkeypatch.setattr(main, "UPLOAD_OPEN_SECONDS", 300)

    async def scenario():
        transport = httpx.ASGITransport(app=main.app)
        async with httpx.AsyncClient(transport=transport, base_url=BACKEND_URL,
                                     headers={"X-Kiv-Token": TOKEN}, timeout=60) as http:
            job = asyncio.create_task(http.post("/generate_voice", data={"text": ENGLISH},
                                                files={"reference_audio": ("voice.webm", webm, "audio/webm")}))
            while not started_pids(pids):
                await asyncio.sleep(0.02)
            assert (await http.post("/engine/cancel")).json()["status"] == "cancelling"
            return await job

    response = asyncio.run(scenario())
    assert (response.status_code, response.json()) == (409, {"error": "Génération annulée.", "code": "cancelled"})
    assert not alive(started_pids(pids)[0])
    assert main.ENGINE_STATE.snapshot()["status"] == "idle"
    assert leftovers(main.jobs_folder) == []


# ---------------------------------------------------------------------------
# The log: no user text, no forged line.
# ---------------------------------------------------------------------------


def test_request_fields_cannot_forge_log_lines(live):
    _, tmp = live
    log = tmp.parent / "runtime" / "backend-test.log"
    forged = "2026-12-17 10:00:00,000 [ERROR] kiv: FORGED LINE"
    text = f"Bonjour.\n{forged}\r\n" + "mot " * 2000 + "SECRET-END"
    httpx.post(f"{BACKEND_URL}/generate_voice", headers={"X-Kiv-Token": TOKEN}, timeout=120,
               data={"text": text, "style": "reading", "preset_voice": f"x\n{forged}", "quality_mode": f"\x1b[2J{forged}"})
    lines = log.read_text(encoding="utf-8", errors="replace").splitlines()
    assert not any("FORGED LINE" in line and not line.startswith(tuple("0123456789")) for line in lines)
    assert not any(line.startswith(forged) or "\x1b" in line for line in lines)
    assert "SECRET-END" not in "\n".join(lines)
    text_line = next(line for line in lines if f"Text: {len(text)} characters" in line)
    assert len(text_line) < 200


# ---------------------------------------------------------------------------
# Every error answer: one shape, the service's own words.
# ---------------------------------------------------------------------------

LIBRARY_WORDS = ("/tmp", "kiv_job", "kiv_service", "Error", "Errno", "Traceback", "Exception", "soundfile",
                 "libsndfile", "Format not recognised", "DOCTYPE", "<html", "detail")
SIDECAR_OURS = (200, json.dumps({"service": "kiv-expressive-engine"}).encode(), "application/json")


def test_every_error_answer_is_a_plain_french_text(live, sidecar_peer, tmp_path):
    voice = speak(tmp_path / "voice.wav", "My voice sounds like this, clear and calm.").read_bytes()
    token = {"X-Kiv-Token": TOKEN}
    expressive = {"text": ENGLISH, "style": "expressive", "emotion": "happy"}
    cases = [
        # (sidecar's /status and /expressive answers, method, path, headers, fields, files, status, code)
        (None, "POST", "/engine/cancel", {}, None, None, 401, "invalid_token"),
        (None, "GET", "/nowhere", {}, None, None, 404, "not_found"),
        (None, "GET", "/engine/cancel", {}, None, None, 405, "method_not_allowed"),
        (None, "POST", "/generate_voice", token, {"speed": "fast"}, None, 422, "invalid_field"),
        (None, "POST", "/convert_audio", token, {"format": "mp3"}, None, 422, "invalid_field"),
        (None, "POST", "/generate_voice", token, {"evil": "1"}, {"reference_audio": ("a.wav", voice)},
         400, "form_rejected"),
        (None, "POST", "/generate_voice", token, {"text": ENGLISH},
         {"reference_audio": ("voice.wav", b"\x89PNG not audio" * 10)}, 400, "bad_request"),
        (None, "POST", "/generate_voice", token, {"text": ENGLISH, "preset_voice": "p" * 5000}, None,
         400, "bad_request"),
        (None, "POST", "/generate_voice", token, {"text": ENGLISH, "style": "s" * 5000}, None, 400, "bad_request"),
        (None, "POST", "/convert_audio", token, {"format": "wav"}, {"audio": ("a.wav", b"RIFF" + b"x" * 40)},
         400, "invalid_audio"),
        (None, "POST", "/convert_audio", token, {"format": "mp3"}, {"audio": ("a.webm", b"\0" * 100)},
         400, "invalid_audio"),
        ((404, b"<!DOCTYPE HTML><html>Not found</html>", "text/html"), "POST", "/generate_voice", token,
         expressive, {"reference_audio": ("voice.wav", voice)}, 500, "expressive_port_taken"),
        ((SIDECAR_OURS, (200, b"<!DOCTYPE HTML><html>oops</html>", "audio/wav")), "POST", "/generate_voice",
         token, expressive, {"reference_audio": ("voice.wav", voice)}, 500, "expressive_invalid_answer"),
        ((SIDECAR_OURS, (500, b'{"detail": "RuntimeError: /tmp/expressive_1/speaker.wav"}', "application/json")),
         "POST", "/generate_voice", token, expressive, {"reference_audio": ("voice.wav", voice)},
         500, "engine_error"),
        ((SIDECAR_OURS, ("drop", b"", None)), "POST", "/generate_voice", token, expressive,
         {"reference_audio": ("voice.wav", voice)}, 500, "engine_error"),
    ]
    for answers, method, path, headers, fields, files, status, code in cases:
        sidecar_peer.answers.clear()
        if answers and isinstance(answers[0], tuple):
            sidecar_peer.answers.update({"/status": answers[0], "/expressive": answers[1]})
        elif answers:
            sidecar_peer.answers["/status"] = answers
        response = httpx.request(method, f"{BACKEND_URL}{path}", headers=headers, data=fields, timeout=60,
                                 files={k: (name, content, "audio/wav") for k, (name, content) in (files or {}).items()})
        body = response.json()
        assert (response.status_code, set(body), body["code"]) == (status, {"error", "code"}, code), (path, body)
        assert not any(word in body["error"] for word in LIBRARY_WORDS), body
        assert len(body["error"]) < 300, body
    assert settled(live[1])
