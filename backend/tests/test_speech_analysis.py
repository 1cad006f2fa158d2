"""English detection, speaker separation, transcription and the microphone
calibration prompt, with the runtime's stand-in engines really running
(espeak-ng voices, the spectral speaker encoder, pocketsphinx)."""

import sys

import numpy as np
import pytest
import soundfile as sf
from stand_in_support import load_service, median_pitch, spoken, unload_service

SR = 24000


@pytest.fixture(scope="module")
def main(tmp_path_factory):
    module = load_service(tmp_path_factory.mktemp("analysis") / "runtime", "kiv_main_analysis")
    yield module
    unload_service()


# --- English detection ------------------------------------------------------

@pytest.mark.parametrize("text, english", [
    ("Hello, and welcome to the show.", True),   # and, welcome, to, the
    ("Go to the the end", True),                   # " the " once, " to " once
    ("the cat and the dog", True),
    ("Bonjour et merci", False),                   # no English hit
    ("the big dog the", False),                    # words only at the ends
    ("Élève: the cat is in the hat and you know it", False),  # two accented letters
    ("le chat et le chien and the dog is here", False),       # two French hits
    ("go\tto\tthe\tend of it", False),             # tabs do not delimit words
    ("", False),
    (None, False),
])
def test_is_english_text(main, text, english):
    assert main.is_english_text(text) is english


# --- microphone recordings and the calibration prompts -----------------------

@pytest.mark.parametrize("name, expected", [
    ("recorded_reference.webm", True),
    ("recorded_reference.ogg", True),
    ("my_recorded_reference.wav", True),
    ("RECORDED_REFERENCE.webm", False),
    ("voice.wav", False),
    ("", False),
    (None, False),
])
def test_is_microphone_reference(main, name, expected):
    assert main.is_microphone_reference(name) is expected


def test_prompt_word_rule(main):
    french = main._normalize_prompt_words(main.MIC_REFERENCE_PROMPT_FR)
    english = main._normalize_prompt_words(main.MIC_REFERENCE_PROMPT_EN)
    assert (len(french), len(english)) == (41, 39)
    assert french & english == {"clone", "diction", "simple", "kiv"}
    # Accents go, short words go, punctuation splits, NFKC folds ligatures.
    assert main._normalize_prompt_words("Sérénité, d'un ﬁn LE été-là") == {"serenite", "fin", "ete"}


def test_match_mic_calibration_prompt(main):
    fr, en = main.MIC_REFERENCE_PROMPT_FR, main.MIC_REFERENCE_PROMPT_EN
    french_only = sorted(main._normalize_prompt_words(fr) - main._normalize_prompt_words(en))
    english_only = sorted(main._normalize_prompt_words(en) - main._normalize_prompt_words(fr))
    assert len(french_only) >= 21 and len(english_only) >= 20
    cases = [
        (fr, fr),
        (en, en),
        (en.upper(), en),
        (" ".join(french_only[:21]), fr),   # 21/41
        (" ".join(french_only[:20]), None),  # 20/41 is below one half
        (" ".join(english_only[:20]), en),  # 20/39
        (" ".join(english_only[:19]), None),
        (fr + " " + en, fr),                 # both complete: the tie goes to French
        ("", None),
        (None, None),
        ("ok la", None),                     # no word longer than two letters
    ]
    for transcript, expected in cases:
        assert main.match_mic_calibration_prompt(transcript) == expected, transcript


# --- speaker separation ------------------------------------------------------

HIGH = ("en-us+f5", 80)
LOW = ("en-us+m3", 20)
LONG_LINES = [
    "The weather was calm this morning and the boats left the harbour early.",
    "Everyone on the quay watched them disappear slowly behind the lighthouse.",
    "By noon the first of them came back with a full load of fresh fish.",
]
SHORT_LINE = "I was there too and I saw them come back."
PAUSE = np.zeros(int(0.6 * SR), dtype=np.float32)


def conversation(tmp_path, turns):
    """Writes turns of (voice, text) with pauses between them as one WAV."""
    parts = []
    for index, ((espeak_voice, pitch), text) in enumerate(turns):
        parts += [spoken(tmp_path / f"turn{index}.wav", espeak_voice, text, pitch), PAUSE]
    path = tmp_path / "conversation.wav"
    sf.write(str(path), np.concatenate(parts), SR, subtype="PCM_16")
    return str(path)


def test_two_voices_keep_the_longer_speaker(main, tmp_path, caplog):
    caplog.set_level("INFO", logger="kiv")
    source = conversation(tmp_path, [(HIGH, LONG_LINES[0]), (LOW, SHORT_LINE), (HIGH, LONG_LINES[1]),
                                     (HIGH, LONG_LINES[2])])
    result = main.run_diarization_primary_speaker(source, str(tmp_path), "cpu")
    assert result == str(tmp_path / "primary_voice.wav")
    info = sf.info(result)
    assert (info.samplerate, info.channels, info.subtype) == (16000, 1, "PCM_16")
    samples, rate = sf.read(result, dtype="float32")
    # Only the high voice is left, without the pauses.
    assert median_pitch(samples, rate) > 160
    high_speech = sum(len(spoken(tmp_path / "x.wav", HIGH[0], line, HIGH[1])) for line in LONG_LINES) / SR
    assert 0.7 * high_speech < info.duration < 1.05 * high_speech
    assert "Multiple voices detected" in caplog.text


def test_one_voice_keeps_the_input(main, tmp_path, caplog):
    caplog.set_level("INFO", logger="kiv")
    source = conversation(tmp_path, [(LOW, line) for line in LONG_LINES])
    assert main.run_diarization_primary_speaker(source, str(tmp_path), "cpu") == source
    assert "likely 1 speaker" in caplog.text
    assert not (tmp_path / "primary_voice.wav").exists()


def test_inputs_that_are_not_separated(main, tmp_path, caplog):
    caplog.set_level("INFO", logger="kiv")
    t = np.arange(5 * SR) / SR
    steady = tmp_path / "steady.wav"     # one continuous interval
    sf.write(str(steady), (0.3 * np.sin(2 * np.pi * 180 * t)).astype(np.float32), SR)
    one_piece = tmp_path / "one_piece.wav"  # two intervals, only one of 0.5 s or more
    sf.write(str(one_piece), np.concatenate([0.3 * np.sin(2 * np.pi * 180 * t[: SR]), np.zeros(SR),
                                             0.3 * np.sin(2 * np.pi * 180 * t[: SR // 10])]), SR)
    # Two speakers, but the main one speaks for less than 2 s.
    brief = conversation(tmp_path, [(HIGH, "Hello there, my friend."), (LOW, "Hi, how are you?")])
    missing = str(tmp_path / "missing.wav")
    for path in (str(steady), str(one_piece), brief, missing):
        assert main.run_diarization_primary_speaker(path, str(tmp_path), "cpu") == path
    assert "Audio too short or silent" in caplog.text
    assert "Not enough speech segments" in caplog.text
    assert "Failed:" in caplog.text
    assert "Primary speaker too short" in caplog.text
    assert not (tmp_path / "primary_voice.wav").exists()


def test_missing_packages_keep_the_input(main, tmp_path, monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "speechbrain.inference.speaker", None)
    source = conversation(tmp_path, [(HIGH, LONG_LINES[0]), (LOW, SHORT_LINE)])
    assert main.run_diarization_primary_speaker(source, str(tmp_path), "cpu") == source
    assert "Skipping. Missing packages" in caplog.text


def test_undefined_centroid_distance_counts_as_one_speaker(main, tmp_path, monkeypatch, caplog):
    # An encoder that answers only zeros leaves both centres at zero, whose
    # cosine distance is not a number.
    import torch
    from speechbrain.inference.speaker import EncoderClassifier

    monkeypatch.setattr(EncoderClassifier, "encode_batch", lambda self, wavs, *a, **k: torch.zeros(1, 1, 8))
    caplog.set_level("INFO", logger="kiv")
    source = conversation(tmp_path, [(HIGH, LONG_LINES[0]), (LOW, SHORT_LINE), (HIGH, LONG_LINES[1])])
    assert main.run_diarization_primary_speaker(source, str(tmp_path), "cpu") == source
    assert "likely 1 speaker" in caplog.text


# --- transcription -----------------------------------------------------------

def words_of(text):
    return set(text.lower().replace(",", " ").replace(".", " ").split())


def test_transcription_of_an_english_sentence(main, tmp_path):
    sentence = "I read this text aloud in a calm and natural tone."
    path = tmp_path / "sentence.wav"
    spoken(path, "en-us+f2", sentence, pitch=62, rate=150)
    main._WHISPER_CACHE.clear()
    first = main.transcribe_audio_whisper(str(path), "cpu")
    assert first == first.strip() and first
    assert len(words_of(first) & words_of(sentence)) >= 4, first
    # One transcriber, whatever device the caller names, loaded once.
    cached = dict(main._WHISPER_CACHE)
    assert list(cached) == [main._resolve_whisper_device("cpu")] == [main._resolve_whisper_device("cuda")]
    assert main.transcribe_audio_whisper(str(path), "cuda") == first
    assert main._WHISPER_CACHE == cached and main._WHISPER_CACHE["cpu"][1] is cached["cpu"][1]


def test_transcription_failures_answer_empty_text(main, tmp_path, monkeypatch, caplog):
    assert main.transcribe_audio_whisper(str(tmp_path / "missing.wav")) == ""
    assert "Transcription failed" in caplog.text
    # A model that is not in the local cache is not fetched.
    path = tmp_path / "sentence.wav"
    spoken(path, "en-us+f2", "Hello and welcome.")
    monkeypatch.setattr(main, "WHISPER_MODEL_ID", "someone/other-model")
    monkeypatch.setattr(main, "_WHISPER_CACHE", {})
    assert main.transcribe_audio_whisper(str(path)) == ""


def test_english_prompt_read_by_a_preset_voice(main, tmp_path):
    """The calibration prompt as an English preset voice reads it: the
    transcript shares many of the prompt's words and is never taken for the
    French prompt."""
    from stand_in_support import preset_generator

    generator = preset_generator()
    preset = next(v for v in generator.preset_voices() if v["id"] == "kiv_en_m_05")
    path = tmp_path / "prompt.wav"
    generator.speak(preset, main.MIC_REFERENCE_PROMPT_EN, str(path))
    transcript = main.transcribe_audio_whisper(str(path), "cpu")
    prompt_words = main._normalize_prompt_words(main.MIC_REFERENCE_PROMPT_EN)
    overlap = len(prompt_words & main._normalize_prompt_words(transcript))
    print(f"word overlap on the English prompt: {overlap}/{len(prompt_words)}")
    assert overlap >= 15, transcript
    assert main.match_mic_calibration_prompt(transcript) in (None, main.MIC_REFERENCE_PROMPT_EN)
