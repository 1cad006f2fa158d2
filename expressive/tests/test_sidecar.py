"""The sidecar service in-process, with the stand-in engine checkout."""

import os
import re
import stat
import sys
import tempfile

import pytest
from conftest import ENGINE_ROOT, leftovers, pitch_of, wav_facts
from fastapi.testclient import TestClient

LOCAL = "http://127.0.0.1:47638"
OTHER_UID = 65534
SORTED_EMOTIONS = ["afraid", "angry", "calm", "disgusted", "happy", "melancholic", "neutral", "sad", "surprised"]


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture
def server(load_server, private_tmp):
    return load_server({"KIV_EXPRESSIVE_ENGINE_ROOT": str(ENGINE_ROOT)})


@pytest.fixture
def client(server):
    with TestClient(server.app, base_url=LOCAL, raise_server_exceptions=False) as c:
        yield c


def generate(client, speaker_wav, text="Hello there. How are you today?", emotion=None):
    data = {"text": text}
    if emotion is not None:
        data["emotion"] = emotion
    with open(speaker_wav, "rb") as handle:
        return client.post("/expressive", data=data, files={"speaker": ("speaker.wav", handle, "audio/wav")})


def test_status_of_a_fresh_sidecar_does_not_load_the_engine(server, client):
    for _ in range(2):
        response = client.get("/status")
        assert response.status_code == 200
        body = response.json()
        assert list(body) == ["service", "ready", "engine_installed", "engine_root", "emotions", "sample_rate_hz"]
        assert body == {"service": "kiv-expressive-engine", "ready": False, "engine_installed": True,
                        "engine_root": str(ENGINE_ROOT), "emotions": SORTED_EMOTIONS, "sample_rate_hz": 22050}
    assert server._tts is None


@pytest.mark.parametrize("env, expected", [
    ({"XDG_DATA_HOME": "/srv/data"}, "/srv/data/kiv/engines/expressive-poc/index-tts"),
    ({"XDG_DATA_HOME": "", "HOME": "/home/someone"}, "/home/someone/.local/share/kiv/engines/expressive-poc/index-tts"),
    ({"XDG_DATA_HOME": "relative"}, None),
])
def test_engine_root_fallback_is_absolute(load_server, env, expected):
    server = load_server(env)
    root = str(server.DEFAULT_ENGINE_ROOT)
    assert os.path.isabs(root)
    if expected:
        assert root == expected
    else:
        assert root == os.path.join(os.getcwd(), "relative", "kiv", "engines", "expressive-poc", "index-tts")


@pytest.mark.parametrize("headers, expected", [
    ({}, 200),
    ({"host": "localhost:47638"}, 200),
    ({"host": "LOCALHOST:47638"}, 200),
    ({"origin": "http://127.0.0.1:47638"}, 403),
    ({"origin": "null"}, 403),
    ({"host": "evil.example:47638"}, 403),
    ({"host": "127.0.0.1:47637"}, 403),
    ({"host": "127.0.0.1"}, 403),
])
def test_only_local_programs_may_call(client, headers, expected):
    for method, path in (("GET", "/status"), ("POST", "/unload")):
        response = client.request(method, path, headers=headers)
        assert response.status_code == expected, (method, path, headers)
        if expected == 403:
            assert "access-control-allow-origin" not in response.headers


@pytest.mark.parametrize("text, emotion, status, detail", [
    ("   ", "neutral", 400, "texte vide"),
    ("Hello", "Happy", 400, f"emotion inconnue: Happy. admises: {SORTED_EMOTIONS}"),
    ("Hello", " happy", 400, f"emotion inconnue:  happy. admises: {SORTED_EMOTIONS}"),
])
def test_bad_requests_are_refused_before_the_engine_loads(load_server, private_tmp, tmp_path, speaker_wav,
                                                          text, emotion, status, detail):
    # An engine root with nothing installed: the refusals come first anyway.
    server = load_server({"KIV_EXPRESSIVE_ENGINE_ROOT": str(tmp_path / "nothing")})
    with TestClient(server.app, base_url=LOCAL) as client:
        response = generate(client, speaker_wav, text=text, emotion=emotion)
    assert response.status_code == status
    assert response.json() == {"detail": detail}
    assert server._tts is None


def test_missing_fields_are_refused_by_validation(client):
    assert client.post("/expressive", data={"text": "Hello"}).status_code == 422
    assert client.post("/expressive", files={"speaker": ("s.wav", b"RIFF", "audio/wav")}).status_code == 422


def test_engine_not_installed_answers_503(load_server, private_tmp, tmp_path, speaker_wav):
    root = tmp_path / "nothing"
    server = load_server({"KIV_EXPRESSIVE_ENGINE_ROOT": str(root)})
    with TestClient(server.app, base_url=LOCAL) as client:
        response = generate(client, speaker_wav)
        assert client.get("/status").json()["engine_installed"] is False
    assert response.status_code == 503
    assert response.json() == {"detail": f"Moteur expressif installe introuvable: {root}/checkpoints/config.yaml"}
    assert leftovers(private_tmp) == []


def test_generation_answers_the_engine_wav(server, client, speaker_wav, private_tmp, tmp_path):
    response = generate(client, speaker_wav, emotion="happy")
    assert response.status_code == 200, response.text
    assert response.headers["content-type"] == "audio/wav"
    assert 'filename="expressive_voice.wav"' in response.headers["content-disposition"]
    assert re.fullmatch(r"\d+\.\d{3}", response.headers["x-generation-time-s"])
    info, samples, _ = wav_facts(response.content, tmp_path)
    assert (info.samplerate, info.channels, info.subtype) == (22050, 1, "PCM_16")
    assert info.duration > 1.0
    # The session folder is gone once the answer has been sent.
    assert leftovers(private_tmp) == []

    call = server._tts.calls[-1]
    assert call["text"] == "Hello there. How are you today?"
    assert os.path.basename(call["spk_audio_prompt"]) == "speaker.wav"
    assert os.path.basename(call["output_path"]) == "output.wav"
    assert os.path.basename(os.path.dirname(call["output_path"])).startswith("expressive_")
    assert {k: call[k] for k in ("use_random", "interval_silence", "max_text_tokens_per_segment", "verbose",
                                 "emo_audio_prompt", "emo_alpha", "use_emo_text", "emo_text")} == {
        "use_random": False, "interval_silence": 200, "max_text_tokens_per_segment": 120, "verbose": False,
        "emo_audio_prompt": None, "emo_alpha": 1.0, "use_emo_text": False, "emo_text": None}
    expected = server._tts.normalize_emo_vec([0.8, 0, 0, 0, 0, 0, 0, 0], apply_bias=True)
    assert call["emo_vector"] == expected
    assert server._tts.options == {"use_fp16": True, "use_deepspeed": False, "use_cuda_kernel": False,
                                   "use_accel": False, "use_torch_compile": False}


@pytest.mark.parametrize("emotion, dimension", [
    ("neutral", None), ("calm", None), ("happy", 0), ("angry", 1), ("sad", 2), ("afraid", 3),
    ("disgusted", 4), ("melancholic", 5), ("surprised", 6),
])
def test_each_emotion_sends_its_vector(server, client, speaker_wav, emotion, dimension):
    response = generate(client, speaker_wav, text="Fine.", emotion=emotion)
    assert response.status_code == 200
    vector = server._tts.calls[-1]["emo_vector"]
    if dimension is None:
        assert vector is None
    else:
        assert len(vector) == 8
        assert [i for i, v in enumerate(vector) if v] == [dimension]


def test_emotions_and_speakers_change_the_voice(client, speaker_wav, tmp_path):
    text = "I can hardly believe what happened to us today."
    durations = {}
    for emotion in ("happy", "sad"):
        info, samples, path = wav_facts(generate(client, speaker_wav, text=text, emotion=emotion).content, tmp_path)
        durations[emotion] = (info.duration, float(abs(samples).max()), pitch_of(path))
    assert durations["sad"][0] > durations["happy"][0] * 1.1  # slower
    assert durations["sad"][1] < durations["happy"][1] * 0.8  # quieter
    assert durations["sad"][2] < durations["happy"][2]  # lower


def test_empty_reference_is_noticed_after_the_engine_loads(server, client, speaker_wav, private_tmp):
    response = client.post("/expressive", data={"text": "Hello"}, files={"speaker": ("s.wav", b"", "audio/wav")})
    assert response.status_code == 400
    assert response.json() == {"detail": "audio de reference vide"}
    assert server._tts is not None
    assert leftovers(private_tmp) == []
    assert generate(client, speaker_wav).status_code == 200


def test_engine_failure_answers_500_with_its_type(server, client, private_tmp):
    response = client.post("/expressive", data={"text": "Hello"},
                           files={"speaker": ("s.wav", b"not a recording", "audio/wav")})
    assert response.status_code == 500
    assert re.fullmatch(r"\w+: .+", response.json()["detail"])
    assert server._tts is not None  # a failed generation keeps the engine
    assert leftovers(private_tmp) == []


def test_engine_that_cannot_be_built_is_retried(load_server, private_tmp, tmp_path, speaker_wav, monkeypatch):
    # A checkout with its settings but without the engine's package.
    root = tmp_path / "broken"
    (root / "checkpoints").mkdir(parents=True)
    (root / "checkpoints" / "config.yaml").write_text("sample_rate: 22050\n")
    server = load_server({"KIV_EXPRESSIVE_ENGINE_ROOT": str(root)})
    for name in ("indextts.infer_v2", "indextts"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p != str(ENGINE_ROOT)])
    with TestClient(server.app, base_url=LOCAL, raise_server_exceptions=False) as client:
        response = generate(client, speaker_wav)
        assert response.status_code == 500
        assert server._tts is None
        assert client.get("/status").json()["ready"] is False


def test_unload_twice_then_generate_again(server, client, speaker_wav):
    assert client.post("/unload").json() == {"unloaded": False, "was_loaded": False}
    assert generate(client, speaker_wav).status_code == 200
    assert client.get("/status").json()["ready"] is True
    assert client.post("/unload").json() == {"unloaded": True, "was_loaded": True}
    assert client.post("/unload").json() == {"unloaded": False, "was_loaded": False}
    assert client.get("/status").json()["ready"] is False
    assert generate(client, speaker_wav).status_code == 200
    assert server._tts is not None


BOUNDARY = "kivtest"
SPEAKER_PART = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\nHello there.\r\n"
                f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"speaker\"; filename=\"speaker.wav\"\r\n"
                "Content-Type: audio/wav\r\n\r\n").encode() + b"\0" * 8192 + f"\r\n--{BOUNDARY}--\r\n".encode()


@pytest.mark.parametrize("request_limit, declared", [
    (5000, True),      # refused by its declared length
    (5000, False),     # counted as it streams in without a length
    (1 << 20, True),   # the body fits; the reference itself is over its limit
])
def test_reference_over_the_limit_is_refused_with_413(server, client, private_tmp, monkeypatch, request_limit,
                                                     declared):
    monkeypatch.setattr(server, "MAX_REFERENCE_BYTES", 4096)
    monkeypatch.setattr(server, "MAX_REQUEST_BYTES", request_limit)
    body = SPEAKER_PART if declared else (SPEAKER_PART[i:i + 1000] for i in range(0, len(SPEAKER_PART), 1000))
    response = client.post("/expressive", content=body,
                           headers={"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
    assert (response.status_code, response.json()) == (413, {"detail": "audio de reference trop volumineux (64 Mo au plus)"})
    assert leftovers(private_tmp) == []


def test_start_removes_what_stopped_sidecars_left(load_server, private_tmp):
    def folder(*parts, files=("speaker.wav",)):
        path = private_tmp.joinpath(*parts)
        path.mkdir(parents=True)
        for name in files:
            (path / name).write_bytes(b"voice")
        return path

    folder("kiv_expressive_999999_4243_abcdefgh", "expressive_abcd1234")  # a sidecar that no longer runs
    # Only that exact name form is taken for a sidecar's: a user's own
    # folders stay, whatever they hold.
    kept = [folder("expressive_projects", files=()).name, folder("expressive_k2j4h5g6").name,
            folder("expressive_notes", files=("notes.txt",)).name, folder("kiv_expressive_999999_4242").name]
    victim = folder("victim", files=("keep.txt",))
    (private_tmp / "kiv_expressive_999999_1_abcdefgh").symlink_to(victim)  # a link is not followed
    os.chown(folder("kiv_expressive_999999_2_abcdefgh"), OTHER_UID, OTHER_UID)  # another account's
    kept += ["kiv_expressive_999999_1_abcdefgh", "kiv_expressive_999999_2_abcdefgh", "victim"]
    server = load_server({"KIV_EXPRESSIVE_ENGINE_ROOT": str(ENGINE_ROOT)})
    mine = server.process_folder()  # a running sidecar's own folder stays
    with TestClient(server.app, base_url=LOCAL):
        pass
    assert sorted(p.name for p in private_tmp.iterdir()) == sorted([*kept, os.path.basename(mine)])
    assert (victim / "keep.txt").read_bytes() == b"voice"


def owned_by_another(path):
    os.chown(path, OTHER_UID, OTHER_UID)


def opened_to_all(path):
    os.chmod(path, 0o777)


def replaced_by_a_link(path):
    os.rename(path, f"{path}.moved")
    os.symlink(f"{path}.moved", path)


def replaced_by_a_file(path):
    os.rename(path, f"{path}.moved")
    with open(path, "w"):
        pass


def is_private(path):
    info = os.lstat(path)
    return stat.S_ISDIR(info.st_mode) and info.st_uid == os.getuid() and stat.S_IMODE(info.st_mode) == 0o700


@pytest.mark.parametrize("tamper", [owned_by_another, opened_to_all, replaced_by_a_link, replaced_by_a_file])
def test_only_a_private_folder_of_ours_is_used(server, client, private_tmp, speaker_wav, tamper):
    # Another account made the folder first under the name an earlier
    # version used: it is never written into.
    pid = os.getpid()
    predictable = private_tmp / f"kiv_expressive_{pid}_{server._process_start_ticks(pid)}"
    predictable.mkdir()
    predictable.chmod(0o777)
    owned_by_another(predictable)

    first = server.process_folder()
    assert first != str(predictable) and is_private(first)
    # Once the folder in use is no longer ours alone, the next session gets a new one.
    tamper(first)
    assert generate(client, speaker_wav).status_code == 200
    used = server.process_folder()
    assert used != first and is_private(used)
    assert os.listdir(predictable) == []
    if os.path.isdir(first):
        assert os.listdir(first) == []
