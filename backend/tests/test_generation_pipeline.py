"""POST /generate_voice in-process, with the stand-in engines of the runtime:
what reaches the clone node, the reading engine and the sidecar, the
refusals, and the answer's format."""

import io
import os
import stat
import sys
import tempfile
import threading

import numpy as np
import pytest
import soundfile as sf
from conftest import leftovers, service_client
from generation_support import SITE_PACKAGES, FakeSidecar, check_generated_wav, furnish_runtime, make_presets, speak

ENGLISH = "Hello there, this is a cloned voice speaking."
FRENCH = "Bonjour, je m'appelle Marie et j'habite à Paris depuis longtemps."
SORTED_EMOTIONS = "afraid, angry, calm, disgusted, happy, melancholic, neutral, sad, surprised"


@pytest.fixture(scope="module")
def presets(tmp_path_factory):
    return make_presets(tmp_path_factory.mktemp("presets"))


@pytest.fixture(scope="module")
def voices(tmp_path_factory):
    folder = tmp_path_factory.mktemp("voices")
    return {
        "reference": speak(folder / "reference.wav", "This is my own voice. I speak slowly and clearly for you."),
        "short": speak(folder / "short.wav", "Hi.", rate=48000),
        "drive": speak(folder / "drive.wav", "Please read this sentence aloud.", "en-us+m3"),
    }


def prepare(load_backend, runtime_dir, presets, monkeypatch, tmp_path, comfy=True, env=None):
    furnish_runtime(runtime_dir, presets, comfy=comfy)
    monkeypatch.syspath_prepend(str(SITE_PACKAGES))
    jobs = tmp_path / "jobs"
    jobs.mkdir(exist_ok=True)
    monkeypatch.setattr(tempfile, "tempdir", str(jobs))
    for name in ("KIV_EXPRESSIVE_SIDECAR_URL", "KIV_MIC_REFERENCE_TEXT"):
        monkeypatch.delenv(name, raising=False)
    main = load_backend(env)
    main.jobs_folder = jobs
    return main


@pytest.fixture
def main(load_backend, runtime_dir, presets, monkeypatch, tmp_path):
    return prepare(load_backend, runtime_dir, presets, monkeypatch, tmp_path)


@pytest.fixture
def client(main):
    return service_client(main.app, raise_server_exceptions=False)


def generate(client, voices=None, reference=None, drive=None, **fields):
    files = {}
    if reference:
        files["reference_audio"] = (reference[0], open(voices[reference[1]], "rb"), "audio/wav")
    if drive:
        files["drive_audio"] = (drive[0], open(voices[drive[1]], "rb"), "audio/wav")
    data = {k: str(v).lower() if isinstance(v, bool) else v for k, v in fields.items() if v is not None}
    try:
        return client.post("/generate_voice", data=data, files=files or None)
    finally:
        for _, handle, _ in files.values():
            handle.close()


def last_clone_call(main):
    return main.VoiceCloneNode.calls[-1]


def assert_refused(response, status, code, text):
    assert response.status_code == status, response.text
    assert response.json() == {"error": text, "code": code}


def test_fidelity_answer_and_fixed_engine_settings(main, client, tmp_path):
    response = generate(client, text=ENGLISH, preset_voice="kiv_en_f_01")
    assert response.status_code == 200, response.text
    assert response.headers["content-type"] == "audio/wav"
    assert 'filename="generated_voice.wav"' in response.headers["content-disposition"]
    info = check_generated_wav(response.content, tmp_path, "fidelity")
    assert info.samplerate == 24000 and info.duration > 1.0
    call = last_clone_call(main)
    assert {k: v for k, v in call.items() if k not in ("target_text", "ref_audio")} == {
        "model_choice": "1.7B", "device": "auto", "precision": "bf16", "language": "English",
        "ref_text": "", "x_vector_only": True, "seed": 0, "max_new_tokens": 450, "top_p": 0.85,
        "top_k": 20, "temperature": 0.95, "repetition_penalty": 1.05, "attention": "eager",
        "unload_model_after_generate": False}
    assert call["target_text"] == ENGLISH
    assert call["ref_audio"]["peak"] == pytest.approx(0.98, abs=1e-4)
    assert leftovers(main.jobs_folder) == []


@pytest.mark.parametrize("style, status, used_clone", [
    (" Reading ", 200, False),
    ("FIDELITY", 200, True),
    (None, 200, True),
    ("clone", 400, None),
])
def test_style_normalisation(main, client, tmp_path, style, status, used_clone):
    response = generate(client, text=ENGLISH, style=style, preset_voice="kiv_en_f_01")
    if status == 400:
        assert_refused(response, 400, "bad_request",
                       "Mode de génération non supporté : clone. Utilisez Clone ou Lecture.")
        return
    assert response.status_code == 200, response.text
    check_generated_wav(response.content, tmp_path, "fidelity" if used_clone else "reading")
    assert bool(main.VoiceCloneNode.calls) == used_clone


@pytest.mark.parametrize("text, preview, status, spoken", [
    ("one two three four five six seven", True, 200, "one two three four five"),
    ("  spaced\tout\n words  ", True, 200, "spaced out words"),
    ("   ", True, 200, "Bonjour."),
    (("Hello world. " * 100)[:1200], False, 200, ("Hello world. " * 100)[:1200]),
    (("Hello world. " * 100)[:1201], False, 400, None),
    ("Hello world. " * 200, True, 200, "Hello world. Hello world. Hello"),
])
def test_preview_and_length_guard(main, client, text, preview, status, spoken):
    response = generate(client, text=text, preview=preview, preset_voice="kiv_en_m_02")
    if status == 400:
        assert_refused(response, 400, "bad_request", "Texte trop long pour une génération unique. "
                       "Le texte est découpé automatiquement par l'application.")
        assert not main.VoiceCloneNode.calls
        return
    assert response.status_code == 200, response.text
    assert last_clone_call(main)["target_text"] == spoken


def test_reading_has_no_length_guard_and_ignores_references(main, client, voices, tmp_path):
    text = ("Une phrase de lecture assez ordinaire. " * 130)[:5000]
    response = generate(client, voices, reference=("garbage.wav", "short"), text=text, style="reading",
                        preset_voice="../../etc/passwd", reading_voice="F1")
    assert response.status_code == 200, response.text
    check_generated_wav(response.content, tmp_path, "reading")
    assert not main.VoiceCloneNode.calls


def test_reading_engine_failure_is_an_engine_error(main, client, tmp_path, monkeypatch):
    no_programs = tmp_path / "no-programs"
    no_programs.mkdir()
    monkeypatch.setenv("PATH", str(no_programs))  # the reading engine's espeak-ng is missing
    response = generate(client, text="Bonjour.", style="reading", reading_voice="F1")
    assert_refused(response, 500, "engine_error",
                   "La génération avec le moteur de lecture a échoué. Aucun fallback autorisé.")
    assert leftovers(main.jobs_folder) == []


@pytest.mark.parametrize("length, budget", [(1, 384), (38, 384), (39, 390), (204, 2040), (205, 2048), (1200, 2048)])
def test_clone_token_budget(main, length, budget):
    assert main.clone_token_budget("x" * length) == budget


@pytest.mark.parametrize("quality, top_k", [("lent", 25), ("moyen", 20), ("LENT", 20), ("rapide", 20), (None, 20)])
def test_quality_mode(main, client, quality, top_k):
    response = generate(client, text="Short text.", quality_mode=quality, preset_voice="kiv_en_f_01")
    assert response.status_code == 200
    assert last_clone_call(main)["top_k"] == top_k


@pytest.mark.parametrize("text, language", [(ENGLISH, "English"), (FRENCH, "Auto")])
def test_language_follows_the_text(main, client, text, language):
    assert generate(client, text=text, preset_voice="kiv_fr_f_01").status_code == 200
    assert last_clone_call(main)["language"] == language


def test_preset_wins_over_an_upload(main, client, voices, presets):
    response = generate(client, voices, reference=("mine.wav", "reference"), text=ENGLISH,
                        preset_voice="  KIV_EN_M_02 ")
    assert response.status_code == 200, response.text
    preset_frames = sf.info(str(presets / "kiv_en_m_02.wav")).frames
    assert last_clone_call(main)["ref_audio"]["shape"] == (1, preset_frames)


def test_uploaded_reference_is_prepared(main, client, voices):
    response = generate(client, voices, reference=("Mic Take.WebM", "reference"), text=ENGLISH)
    assert response.status_code == 200, response.text
    ref = last_clone_call(main)["ref_audio"]
    assert ref["sample_rate"] == 24000 and ref["peak"] == pytest.approx(0.98, abs=1e-4)
    assert leftovers(main.jobs_folder) == []


@pytest.mark.parametrize("fields, reference, text", [
    ({"style": "fidelity"}, None, "Veuillez enregistrer une voix au micro ou uploader un fichier audio."),
    ({"style": "expressive"}, None, "Veuillez enregistrer une voix au micro ou uploader un fichier audio."),
    ({"style": "fidelity"}, ("short.wav", "short"),
     "La voix de référence est trop courte. Utilisez au moins 2 secondes de parole claire."),
    ({"style": "fidelity", "preset_voice": "../kiv_en_f_01"}, None, "Preset voice invalide."),
    ({"style": "expressive", "emotion": " joyful "}, None,
     f"Émotion non supportée : joyful. Émotions admises : {SORTED_EMOTIONS}."),
])
def test_refused_requests(main, client, voices, fields, reference, text):
    response = generate(client, voices, reference=reference, text=ENGLISH, **fields)
    assert_refused(response, 400, "bad_request", text)
    assert not main.VoiceCloneNode.calls
    assert leftovers(main.jobs_folder) == []
    assert main.ENGINE_STATE.snapshot()["status"] == "idle"


@pytest.mark.parametrize("mode, with_drive, from_drive", [
    ("speech", True, True),
    ("Speech", True, False),
    ("speech", False, False),
    ("text", True, False),
])
def test_speech_input(main, client, voices, mode, with_drive, from_drive):
    response = generate(client, voices, drive=("drive.ogg", "drive") if with_drive else None,
                        text="The typed text.", input_mode=mode, preset_voice="kiv_en_f_01")
    spoken = last_clone_call(main)["target_text"] if response.status_code == 200 else None
    if from_drive:
        transcript = main.transcribe_audio_whisper(str(voices["drive"]), "cpu")
        assert transcript
        assert spoken == transcript
    else:
        assert response.status_code == 200, response.text
        assert spoken == "The typed text."


@pytest.mark.parametrize("use_transcript, text, given, expect_text, expect_xvec", [
    (True, ENGLISH, "  These are my exact words.  ", "These are my exact words.", False),
    (True, FRENCH, "Ces mots-là.", "", True),
    (False, ENGLISH, "These are my exact words.", "", True),
])
def test_reference_transcript(main, client, use_transcript, text, given, expect_text, expect_xvec):
    response = generate(client, text=text, preset_voice="kiv_en_f_01",
                        use_reference_transcript=use_transcript, reference_text=given)
    assert response.status_code == 200, response.text
    call = last_clone_call(main)
    assert (call["ref_text"], call["x_vector_only"]) == (expect_text, expect_xvec)


def test_reference_transcript_made_by_transcription(main, client, presets):
    response = generate(client, text=ENGLISH, preset_voice="kiv_en_f_01", use_reference_transcript=True)
    assert response.status_code == 200, response.text
    call = last_clone_call(main)
    transcript = main.transcribe_audio_whisper(str(presets / "kiv_en_f_01.wav"), "cuda")
    assert call["ref_text"] == transcript
    assert call["x_vector_only"] is (not transcript.strip())


def test_clone_engine_failures(main, client, monkeypatch):
    # The stand-in refuses an empty text, like the real node.
    response = generate(client, text="   ", preset_voice="kiv_en_f_01")
    # The node's own message stays in the log.
    assert_refused(response, 500, "engine_error",
                   "La génération avec le moteur de diction a échoué : "
                   "erreur interne du moteur (le détail est dans les logs backend).")

    class Unexpected(main.VoiceCloneNode):
        def generate(self, **kwargs):
            super().generate(**kwargs)
            return {"waveform": None}

    monkeypatch.setattr(main, "VoiceCloneNode", Unexpected)
    response = generate(client, text=ENGLISH, preset_voice="kiv_en_f_01")
    assert_refused(response, 500, "engine_error", "La génération avec le moteur de diction a échoué : "
                   "Le moteur de diction a retourné un format invalide")
    assert leftovers(main.jobs_folder) == []


def test_without_clone_engine(load_backend, runtime_dir, presets, monkeypatch, tmp_path):
    main = prepare(load_backend, runtime_dir, presets, monkeypatch, tmp_path, comfy=False)
    client = service_client(main.app, raise_server_exceptions=False)
    assert_refused(generate(client, text=ENGLISH, preset_voice="kiv_en_f_01"), 500, "engine_error",
                   "Le moteur de diction n'est pas chargé. Veuillez vérifier l'installation du runtime.")
    # The expressive style still reaches the sidecar.
    with FakeSidecar() as peer:
        peer.answers["/expressive"] = (200, (presets / "kiv_en_f_01.wav").read_bytes(), "audio/wav")
        monkeypatch.setattr(main, "EXPRESSIVE_SIDECAR_URL", peer.url)
        response = generate(client, text=ENGLISH, style="expressive", preset_voice="kiv_en_f_01")
    assert response.status_code == 200, response.text
    assert [r["path"] for r in peer.requests] == ["/status", "/expressive"]


def test_expressive_forwarding(main, client, presets, tmp_path, monkeypatch):
    # First a fidelity generation loads the clone model.
    assert generate(client, text=ENGLISH, preset_voice="kiv_en_f_01").status_code == 200
    nodes = sys.modules[main.VoiceCloneNode.__module__]
    assert nodes._cached_model is not None

    # A sidecar that answers a 32-bit float stereo file: the answer is
    # re-encoded as 16-bit PCM mono; a conforming file passes byte for byte.
    samples, rate = sf.read(str(presets / "kiv_en_m_02.wav"), dtype="float32")
    stereo = tmp_path / "stereo.wav"
    sf.write(str(stereo), np.stack([samples * 0.1, samples], axis=1), rate, subtype="FLOAT")
    conforming = (presets / "kiv_en_f_01.wav").read_bytes()
    with FakeSidecar() as peer:
        monkeypatch.setattr(main, "EXPRESSIVE_SIDECAR_URL", peer.url)
        peer.answers["/expressive"] = (200, stereo.read_bytes(), "audio/wav")
        response = generate(client, text="  Wonderful news!  ", style="expressive", emotion=" HAPPY ",
                            preset_voice="kiv_en_m_02", speed=2.0)
        assert response.status_code == 200, response.text
        info = check_generated_wav(response.content, tmp_path, "expressive")
        assert info.samplerate == rate and info.frames == len(samples)
        out, _ = sf.read(io.BytesIO(response.content))
        assert abs(out).max() == pytest.approx(abs(samples).max(), abs=1e-3)  # the louder channel, unchanged

        peer.answers["/expressive"] = (200, conforming, "audio/wav")
        response = generate(client, text="Calm down.", style="expressive", preset_voice="kiv_en_f_01")
        assert response.status_code == 200
        # Only the RIFF size changes when the provenance chunk is appended.
        assert response.content[8:len(conforming)] == conforming[8:]

    assert nodes._cached_model is None  # unloaded before forwarding
    forwarded = [r for r in peer.requests if r["path"] == "/expressive"]
    body = forwarded[0]["body"]
    assert b'name="text"\r\n\r\n  Wonderful news!  \r\n' in body
    assert b'name="emotion"\r\n\r\nhappy\r\n' in body
    assert (presets / "kiv_en_m_02.wav").read_bytes() in body
    assert b'name="emotion"\r\n\r\nneutral\r\n' in forwarded[1]["body"]
    assert leftovers(main.jobs_folder) == []


def test_expressive_without_output_or_sidecar(main, client):
    main.EXPRESSIVE_SIDECAR_URL = "http://127.0.0.1:9"
    response = generate(client, text=ENGLISH, style="expressive", preset_voice="kiv_en_f_01")
    assert_refused(response, 500, "engine_error",
                   "Le moteur expressif est injoignable (port 47638). Vérifiez qu'il est installé et démarré.")


@pytest.mark.parametrize("held_step, answer", [
    ("prepare_reference_audio_for_clone", 409),  # stops at the checkpoint after speech input
    ("VoiceCloneNode.generate", 409),  # the generation runs to its end, then stops
    ("apply_voice_clarity", 200),  # after the last checkpoint: the WAV is answered
])
def test_cancel_during_a_running_step(main, client, voices, monkeypatch, held_step, answer):
    started, release = threading.Event(), threading.Event()
    seen_modes = []

    def hold():
        started.set()
        assert release.wait(30)
        seen_modes.extend(stat.S_IMODE(p.stat().st_mode) for p in main.jobs_folder.iterdir())

    if held_step == "VoiceCloneNode.generate":
        class Held(main.VoiceCloneNode):
            def generate(self, **kwargs):
                hold()
                return super().generate(**kwargs)

        monkeypatch.setattr(main, "VoiceCloneNode", Held)
    else:
        step = getattr(main, held_step)

        def held(*args, **kwargs):
            hold()
            return step(*args, **kwargs)

        monkeypatch.setattr(main, held_step, held)

    results = {}
    worker = threading.Thread(target=lambda: results.setdefault(
        "r", generate(client, voices, reference=("mine.wav", "reference"), text=ENGLISH)))
    worker.start()
    assert started.wait(30)
    assert main.ENGINE_STATE.snapshot()["status"] == "generating"
    busy = generate(client, text=ENGLISH, preset_voice="kiv_en_f_01")
    assert busy.status_code == 409 and busy.json()["code"] == "engine_busy"
    snapshot = client.post("/engine/cancel").json()
    assert snapshot["status"] == "cancelling" and snapshot["can_cancel"] is True
    release.set()
    worker.join(30)

    response = results["r"]
    if answer == 409:
        assert_refused(response, 409, "cancelled", "Génération annulée.")
    else:
        assert response.status_code == 200
        assert response.headers["content-type"] == "audio/wav"
    assert bool(main.VoiceCloneNode.calls) == (held_step != "prepare_reference_audio_for_clone")
    assert main.ENGINE_STATE.snapshot()["status"] == "idle"
    # The request folder was private while it lived, and is gone now.
    assert seen_modes == [0o700]
    assert leftovers(main.jobs_folder) == []


@pytest.mark.parametrize("name, extension", [
    ("take.webm", ".webm"),
    ("C:\\Users\\me\\Voice.M4A", ".M4A"),
    ("folder.d/recording", ".wav"),
    ("archive.tar.gz", ".gz"),
    ("noext", ".wav"),
    ("", ".wav"),
    (None, ".wav"),
    ("x.wav/../../evil", ".wav"),
    ("x.sh;rm -rf ~", ".wav"),
    ("x.abcdefghi", ".wav"),
    ("x.wav\n", ".wav"),
    ("x.", ".wav"),
])
def test_upload_extension(main, name, extension):
    assert main.upload_extension(name) == extension


@pytest.mark.parametrize("enabled, filename, heard, expect_prompt", [
    ("oui", "recorded_reference.webm", "prompt", True),
    (" 1 ", "recorded_reference.webm", None, False),
    ("0", "recorded_reference.webm", "prompt", None),
    ("true", "my_upload.wav", "prompt", None),
])
def test_microphone_prompt_as_reference_text(load_backend, runtime_dir, presets, voices, monkeypatch, tmp_path,
                                             enabled, filename, heard, expect_prompt):
    main = prepare(load_backend, runtime_dir, presets, monkeypatch, tmp_path,
                   env={"KIV_MIC_REFERENCE_TEXT": enabled})
    real_transcribe = main.transcribe_audio_whisper
    heard_paths = []

    def transcribe(path, device="cuda"):
        # What the recording holds: the calibration prompt read aloud, or the
        # stand-in transcriber's own reading of the test recording.
        heard_paths.append((os.path.basename(path), device))
        return main.MIC_REFERENCE_PROMPT_EN if heard == "prompt" else real_transcribe(path, device)

    monkeypatch.setattr(main, "transcribe_audio_whisper", transcribe)
    response = generate(service_client(main.app), voices, reference=(filename, "reference"), text=ENGLISH)
    assert response.status_code == 200, response.text
    call = last_clone_call(main)
    if expect_prompt is None:
        assert heard_paths == []
    else:
        assert heard_paths == [("ref_clone_ready.wav", "cuda")]
    if expect_prompt:
        assert (call["ref_text"], call["x_vector_only"]) == (main.MIC_REFERENCE_PROMPT_EN, False)
    else:
        assert (call["ref_text"], call["x_vector_only"]) == ("", True)


def test_two_references_give_two_voices(main, client):
    nodes = sys.modules[main.VoiceCloneNode.__module__]
    pitches = {}
    for preset in ("kiv_en_f_01", "kiv_en_m_02"):
        response = generate(client, text=ENGLISH, preset_voice=preset)
        assert response.status_code == 200
        samples, rate = sf.read(io.BytesIO(response.content), dtype="float32")
        pitches[preset] = nodes.estimate_reference(samples.reshape(1, -1), rate)[0]
    assert pitches["kiv_en_f_01"] > pitches["kiv_en_m_02"] * 1.3
