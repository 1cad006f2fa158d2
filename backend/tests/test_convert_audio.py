"""POST /convert_audio and the answer of a generated WAV, with the real
ffmpeg; the tags and streams are read back with ffprobe."""

import datetime
import json
import struct
import subprocess
import tempfile

import httpx
import numpy as np
import pytest
import soundfile as sf
from conftest import BACKEND_URL, leftovers, running_backend, service_client

TOKEN = "c" * 64
INVALID_AUDIO = "Le fichier envoyé est vide, tronqué ou n'est pas un audio lisible. Vérifiez le fichier source et réessayez."
PROVENANCE_FAILED = ("L'audio a été généré, mais son marquage de provenance IA a échoué. "
                     "Aucun fichier non marqué n'a été exporté.")


@pytest.fixture
def temp_root(tmp_path, monkeypatch):
    """The system temporary folder, for this test alone, to see what the
    service leaves in it."""
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


@pytest.fixture
def service(load_backend, temp_root):
    return load_backend({"KIV_BACKEND_TOKEN": TOKEN})


@pytest.fixture
def client(service):
    return service_client(service.app, raise_server_exceptions=False)


@pytest.fixture(scope="module")
def stereo_wav(tmp_path_factory):
    t = np.arange(int(1.5 * 48000)) / 48000
    left = 0.4 * np.sin(2 * np.pi * 220 * t)
    path = tmp_path_factory.mktemp("wav") / "voice.wav"
    sf.write(str(path), np.stack([left, 0.5 * left], axis=1), 48000, subtype="PCM_16")
    return path.read_bytes()


def post(client, content, fmt=None, token=TOKEN):
    data = {} if fmt is None else {"format": fmt}
    headers = {"X-Kiv-Token": token} if token else {}
    return client.post("/convert_audio", files={"audio": ("audio.wav", content, "audio/wav")},
                       data=data, headers=headers)


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=channels,sample_rate,codec_name:stream_tags:format_tags",
                          "-of", "json", str(path)], capture_output=True, text=True, check=True)
    info = json.loads(out.stdout)
    stream = info["streams"][0]
    tags = {**info.get("format", {}).get("tags", {}), **stream.get("tags", {})}
    return stream, {k.lower(): v for k, v in tags.items()}


@pytest.mark.parametrize("fmt, media_type, name, codec", [
    (None, "audio/mpeg", "generated_voice.mp3", "mp3"),
    (" MP3", "audio/mpeg", "generated_voice.mp3", "mp3"),
    ("ogg", "audio/ogg", "generated_voice.ogg", "vorbis"),
])
def test_encoded_exports(client, stereo_wav, temp_root, tmp_path, fmt, media_type, name, codec):
    response = post(client, stereo_wav, fmt)
    assert response.status_code == 200
    assert response.headers["content-type"] == media_type
    assert response.headers["content-disposition"] == f'attachment; filename="{name}"'

    out = tmp_path / name
    out.write_bytes(response.content)
    stream, tags = probe(out)
    assert (stream["codec_name"], stream["channels"], stream["sample_rate"]) == (codec, 1, "24000")
    assert "[genere-par-IA]" in tags["comment"]
    assert "article 50 du reglement UE 2024/1689" in tags["comment"]
    assert (tags["software"], tags["artist"], tags["genre"]) == ("Kiv", "Kiv", "AI Generated")
    assert tags["date"] == datetime.date.today().isoformat()
    assert leftovers(temp_root) == []


@pytest.mark.parametrize("fmt", ["mp3", "ogg"])
def test_upload_tags_do_not_survive_the_conversion(client, temp_root, tmp_path, fmt):
    # An upload that claims the opposite of the marking.
    tagged = tmp_path / "tagged.wav"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=330:r=24000", "-t", "1",
                    "-metadata", "comment=Human studio recording - not AI generated",
                    "-metadata", "title=My own voice", "-metadata", "artist=Jane Doe", str(tagged)], check=True)
    response = post(client, tagged.read_bytes(), fmt)
    assert response.status_code == 200
    out = tmp_path / f"out.{fmt}"
    out.write_bytes(response.content)
    _, tags = probe(out)
    assert "[genere-par-IA]" in tags["comment"] and "Human" not in tags["comment"]
    assert "title" not in tags and tags["artist"] == "Kiv"
    assert not any("Jane" in value or "not AI" in value for value in tags.values())


def test_wav_export_drops_the_uploads_own_tags(client, temp_root, tmp_path):
    plain = tmp_path / "plain.wav"
    sf.write(str(plain), np.zeros(2400, dtype=np.float32), 24000, subtype="PCM_16")
    claim = b"INFO" + b"ICMT" + struct.pack("<I", 42) + b"Human studio recording - not AI generated\0"
    data = plain.read_bytes()
    tagged = data + b"LIST" + struct.pack("<I", len(claim)) + claim + b"id3 " + struct.pack("<I", 4) + b"ID3x"
    tagged = tagged[:4] + struct.pack("<I", len(tagged) - 8) + tagged[8:]
    response = post(client, tagged, "wav")
    assert response.status_code == 200
    # The recording itself, then the marking alone.
    assert response.content[12:len(data)] == data[12:]
    assert b"Human studio" not in response.content and b"ID3x" not in response.content
    assert len(response.content) == len(data) + 256
    assert leftovers(temp_root) == []


def test_wav_export_is_the_marked_upload(client, stereo_wav, temp_root):
    response = post(client, stereo_wav, "wav")
    assert response.status_code == 200
    assert response.headers["content-disposition"] == 'attachment; filename="converted.wav"'
    marked = response.content
    # no resampling, no change of channels: the upload plus one chunk
    assert marked[8:len(stereo_wav)] == stereo_wav[8:]
    assert len(marked) == len(stereo_wav) + 256
    assert struct.unpack_from("<I", marked, 4)[0] == len(marked) - 8
    assert b"[genere-par-IA]" in marked[len(stereo_wav):]

    again = post(client, marked, "wav")
    assert again.status_code == 200 and again.content == marked
    assert leftovers(temp_root) == []


@pytest.mark.parametrize("fmt, content, status, error", [
    ("flac", None, 400, "Format non supporté. Utilisez : mp3, ogg, wav"),
    ("  ", None, 400, "Format non supporté. Utilisez : mp3, ogg, wav"),
    ("wav", b"ID3\x00not a wav file", 400, INVALID_AUDIO),
    ("mp3", b"\x00" * 64, 400, INVALID_AUDIO),
    # A plain WAV is not opened on trial: its undecodable format fails the
    # encoding, and then the trial opening tells whose fault it is.
    ("mp3", b"RIFF\x2c\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x77\x77\x01\x00\xc0\x5d\x00\x00"
            b"\x80\xbb\x00\x00\x02\x00\x10\x00data\x08\x00\x00\x00" + bytes(8), 400, INVALID_AUDIO),
])
def test_conversion_errors(client, stereo_wav, temp_root, fmt, content, status, error):
    response = post(client, stereo_wav if content is None else content, fmt)
    code = "bad_request" if error.startswith("Format") else "invalid_audio"
    assert (response.status_code, response.json()) == (status, {"error": error, "code": code})
    assert leftovers(temp_root) == []


def chunk(chunk_id, body):
    return chunk_id + struct.pack("<I", len(body)) + body + bytes(len(body) % 2)


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


FMT = chunk(b"fmt ", struct.pack("<HHIIHH", 1, 1, 24000, 48000, 2, 16))


@pytest.mark.parametrize("content, plain", [
    (riff(FMT, chunk(b"data", bytes(100)), chunk(b"LIST", b"INFO" + bytes(20))), True),
    (riff(FMT, *[chunk(b"junk", b"")] * 15, chunk(b"data", bytes(4))), False),
    (riff(FMT, chunk(b"data", bytes(100)))[:-10], False),
    (riff(FMT, chunk(b"LIST", b"INFO")), False),
    (b"ID3\x00" + bytes(40), False),
])
def test_only_a_plain_wav_skips_the_trial_opening(service, tmp_path, content, plain):
    path = tmp_path / "upload.wav"
    path.write_bytes(content)
    assert service.is_plain_wav(str(path)) is plain


def test_without_ffmpeg_conversion_fails_cleanly(client, stereo_wav, temp_root, tmp_path, monkeypatch):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    response = post(client, stereo_wav, "mp3")
    # The machine's fault, not the file's: the text says so.
    assert (response.status_code, response.json()) == (500, {
        "error": "Le convertisseur audio du moteur (ffmpeg) ne fonctionne pas sur ce poste. "
                 "Réinstallez le moteur local ou consultez les logs backend.", "code": "ffmpeg_failed"})
    assert leftovers(temp_root) == []


def test_conversion_needs_the_token_and_the_file(client, stereo_wav):
    assert post(client, stereo_wav, "mp3", token=None).status_code == 401
    missing = client.post("/convert_audio", data={"format": "mp3"}, headers={"X-Kiv-Token": TOKEN})
    assert missing.status_code == 422


@pytest.mark.parametrize("content, meta, status", [
    (None, {"style": "fidelity"}, 200),
    (b"not a wav", {"style": "fidelity"}, 500),
])
def test_generated_wav_answer(service, client, stereo_wav, temp_root, content, meta, status):
    request_dir = temp_root / "kiv_gen_1"

    @service.app.post("/_test/generated")
    def generated():
        request_dir.mkdir()
        wav = request_dir / "output.wav"
        wav.write_bytes(stereo_wav if content is None else content)
        return service.file_response_with_cleanup(str(wav), str(request_dir), meta)

    response = client.post("/_test/generated")
    assert response.status_code == status
    if status == 200:
        assert response.headers["content-type"] == "audio/wav"
        assert response.headers["content-disposition"] == 'attachment; filename="generated_voice.wav"'
        assert len(response.content) == len(stereo_wav) + 268
        assert b"[fidelity] Audio genere" in response.content
    else:
        assert response.json() == {"error": PROVENANCE_FAILED, "code": "engine_error"}
    assert not request_dir.exists()


def test_conversion_through_the_running_service(runtime_dir, stereo_wav, tmp_path):
    with running_backend(runtime_dir, env={"KIV_BACKEND_TOKEN": TOKEN}):
        files = {"audio": ("audio.wav", stereo_wav, "audio/wav")}
        refused = httpx.post(f"{BACKEND_URL}/convert_audio", files=files, data={"format": "ogg"})
        assert refused.status_code == 401
        response = httpx.post(f"{BACKEND_URL}/convert_audio", files=files, data={"format": "ogg"},
                              headers={"X-Kiv-Token": TOKEN}, timeout=30)
        assert response.status_code == 200
    out = tmp_path / "x.ogg"
    out.write_bytes(response.content)
    stream, tags = probe(out)
    assert (stream["channels"], stream["sample_rate"]) == (1, "24000")
    assert "[genere-par-IA]" in tags["comment"]
