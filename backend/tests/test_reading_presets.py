"""Reading voices (the espeak-ng reading engine really speaks), text
cleaning, sample-rate resolution, and preset voices: the generated presets,
the manifest shapes and the resolution of names."""

import hashlib
import json
import os
import re

import numpy as np
import pytest
import soundfile as sf
from stand_in_support import load_service, preset_generator, unload_service


@pytest.fixture(scope="module")
def main(tmp_path_factory):
    module = load_service(tmp_path_factory.mktemp("reading") / "runtime", "kiv_main_reading")
    yield module
    unload_service()


@pytest.fixture(scope="module")
def generated_presets(tmp_path_factory):
    folder = tmp_path_factory.mktemp("presets")
    preset_generator().generate(str(folder))
    return folder


@pytest.fixture
def presets_at(main, monkeypatch):
    """Points the service at a presets folder."""
    def point(folder):
        monkeypatch.setattr(main, "PRESETS_DIR", str(folder))
        monkeypatch.setattr(main, "PRESETS_MANIFEST", os.path.join(str(folder), "VOICE_SOURCES.json"))
        return folder
    return point


# --- voice names, options, text cleaning -------------------------------------

@pytest.mark.parametrize("given, expected", [
    ("f3", "F3"), ("  F3 ", "F3"), ("m5", "M5"), (None, "M2"), ("", "M2"),
])
def test_voice_names(main, given, expected):
    assert main.normalize_supertonic_voice_name(given) == expected


@pytest.mark.parametrize("given, shown", [("X9", "X9"), (" x9 ", "X9"), ("F6", "F6"), ("   ", "")])
def test_unsupported_voice_names(main, given, shown):
    with pytest.raises(ValueError) as error:
        main.normalize_supertonic_voice_name(given)
    assert str(error.value) == (f"Voix de lecture non supportée : {shown}. "
                                "Utilisez une voix de lecture intégrée.")


def test_synthesis_options_are_fresh_copies(main):
    options = main.supertonic_reading_synthesis_options()
    assert options == {"total_steps": 12, "speed": 1.0, "max_chunk_length": 220,
                       "silence_duration": 0.28, "lang": "fr"}
    options["lang"] = "en"
    assert main.supertonic_reading_synthesis_options()["lang"] == "fr"


@pytest.mark.parametrize("text, cleaned", [
    ("Salut 👋🏽 toi", "Salut toi"),                       # emoji + skin-tone modifier
    ("ok ✓ fini", "ok fini"),                              # U+2713, category So
    ("famille 👨\u200d👩\u200d👧 ici", "famille ici"),     # zero-width joiners (Cf)
    ("x\ufe0fy", "x y"),                                   # variation selector
    ("a\tb\nc\u00a0d", "a b c d"),                         # tab, line break, no-break space
    ("\ufb01n", "fin"),                                    # ligature through NFKC
    ("bell\x07 here", "bell here"),                        # control character
    ("Élève à l'école, ça déçoit où ? « Œuvre » !", "Élève à l'école, ça déçoit où ? « Œuvre » !"),
    ("1 + 2 = 3 € ou $ ; 50 %", "1 + 2 = 3 € ou $ ; 50 %"),  # math and currency symbols stay
    ("   loin   et  large  ", "loin et large"),
    ("👋🏽🎉", ""),
    (None, ""),
])
def test_text_cleaning(main, text, cleaned):
    assert main.sanitize_text_for_reading_engine(text) == cleaned


# --- sample rate --------------------------------------------------------------

class Engine:
    def __init__(self, rate=None):
        if rate is not None:
            self.sample_rate = rate


@pytest.mark.parametrize("engine, metadata, wav, expected", [
    (Engine(24000), 44100, None, 24000),                       # the engine's attribute first
    (Engine(8000), 16000, None, 16000),                        # 8000 itself is refused
    (Engine(), 44100, None, 44100),
    (Engine(), 22050.9, None, 22050),                          # truncated
    (Engine(), np.float32(22050.0), None, 22050),              # numpy scalars are numbers
    (Engine(), np.int64(16000), None, 16000),
    (Engine(np.int32(32000)), None, None, 32000),
    (Engine(), {"sr": 24000}, None, 24000),
    (Engine(), {"rate": 8000, "audio_sample_rate": 48000}, None, 48000),
    (Engine(), {"sample_rate": "24000", "sampling_rate": 16000}, None, 16000),  # text is no number
    (Engine(), {"sr": 8000}, None, 44100),
    (Engine(), 2.0, np.zeros(48000), 24000),                  # a duration in seconds
    (Engine(), np.array([2.0], dtype=np.float32), np.zeros((1, 44100)), 22050),
    (Engine(), 0.1, np.zeros(48000), 44100),                  # inferred 480000 is out of range
    (Engine(), 0.0, np.zeros(48000), 44100),
    (Engine(), "abc", np.zeros(48000), 44100),
    (Engine(), float("inf"), np.zeros(48000), 44100),
    (Engine(), None, np.zeros(48000), 44100),
    (Engine(), None, None, 44100),
])
def test_sample_rate_resolution(main, engine, metadata, wav, expected):
    rate = main.resolve_supertonic_sample_rate(engine, metadata, wav)
    assert rate == expected and type(rate) is int


# --- reading synthesis --------------------------------------------------------

def test_each_reading_voice_speaks_distinctly(main, tmp_path):
    digests = set()
    for voice in main.SUPPORTED_SUPERTONIC_VOICES:
        path = tmp_path / f"{voice}.wav"
        assert main.generate_voice_supertonic_reading(
            "Bonjour, je lis ce texte à voix haute. Une deuxième phrase suit.", str(path), voice.lower())
        info = sf.info(str(path))
        assert (info.channels, info.subtype, info.format) == (1, "PCM_16", "WAV")
        # The engine gives no rate: it is inferred from the duration.
        assert info.samplerate == 22050 and info.duration > 1.5
        samples, _ = sf.read(str(path), dtype="float32")
        assert np.sqrt(np.mean(samples ** 2)) > 0.01 and np.max(np.abs(samples)) <= 0.95
        digests.add(hashlib.sha256(samples.tobytes()).hexdigest())
    assert len(digests) == 10


def test_reading_engine_is_built_once_and_retried_after_a_failure(main, tmp_path, monkeypatch, caplog):
    monkeypatch.setattr(main, "_SUPERTONIC_MODEL_CACHE", None)
    empty = tmp_path / "no-programs"
    empty.mkdir()
    with monkeypatch.context() as without_espeak:
        without_espeak.setenv("PATH", str(empty))
        assert main.generate_voice_supertonic_reading("Bonjour.", str(tmp_path / "a.wav")) is False
    assert main._SUPERTONIC_MODEL_CACHE is None
    assert "[Lecture] Erreur de synthèse kiv Lecture : espeak-ng" in caplog.text
    assert main.generate_voice_supertonic_reading("Bonjour.", str(tmp_path / "b.wav")) is True
    engine = main._SUPERTONIC_MODEL_CACHE
    assert engine is not None
    assert main.generate_voice_supertonic_reading("Encore.", str(tmp_path / "c.wav"), "F1") is True
    assert main._SUPERTONIC_MODEL_CACHE is engine


def test_reading_failures_and_fallbacks(main, tmp_path, caplog):
    # A voice outside the ten fails the synthesis without raising.
    assert main.generate_voice_supertonic_reading("Bonjour.", str(tmp_path / "x.wav"), "X9") is False
    assert "Erreur de synthèse kiv Lecture : Voix de lecture non supportée : X9." in caplog.text
    assert not (tmp_path / "x.wav").exists()
    # Text made only of emoji is spoken as "Bonjour.".
    emoji, hello = tmp_path / "emoji.wav", tmp_path / "hello.wav"
    assert main.generate_voice_supertonic_reading("👋🏽🎉", str(emoji), "F2")
    assert main.generate_voice_supertonic_reading("Bonjour.", str(hello), "F2")
    assert emoji.read_bytes() == hello.read_bytes()
    # A write that cannot happen is a failure too.
    assert main.generate_voice_supertonic_reading("Bonjour.", str(tmp_path / "missing" / "x.wav")) is False


def test_long_text_is_chunked_with_pauses(main, tmp_path):
    sentence = "Ceci est une phrase de longueur moyenne pour la lecture. "
    long_path, short_path = tmp_path / "long.wav", tmp_path / "short.wav"
    assert main.generate_voice_supertonic_reading(sentence * 8, str(long_path), "M1")
    assert main.generate_voice_supertonic_reading(sentence, str(short_path), "M1")
    assert sf.info(str(long_path)).duration > 6 * sf.info(str(short_path)).duration


# --- preset voices --------------------------------------------------------------

PRESET_NAME = re.compile(r"^kiv_(fr|en)_(f|m)_0[1-6]$")


def test_generated_presets(main, generated_presets, presets_at):
    manifest = json.loads((generated_presets / "VOICE_SOURCES.json").read_text(encoding="utf-8"))
    names = {voice["id"] for voice in manifest["voices"]}
    assert len(names) == 24 and all(PRESET_NAME.match(name) for name in names)
    digests = set()
    for name in names:
        info = sf.info(str(generated_presets / f"{name}.wav"))
        assert (info.samplerate, info.channels, info.subtype) == (24000, 1, "PCM_16")
        assert info.duration >= 2.0
        digests.add(hashlib.sha256((generated_presets / f"{name}.wav").read_bytes()).hexdigest())
    assert len(digests) == 24
    presets_at(generated_presets)
    assert main.load_preset_allowlist() == names
    for name in names:
        assert main.resolve_preset_path(name.upper()) == os.path.join(str(generated_presets), f"{name}.wav")


def test_presets_are_distinct_voices(generated_presets):
    """Within each language and gender the six voices differ in pitch."""
    from stand_in_support import median_pitch

    for language in ("fr", "en"):
        for gender in ("f", "m"):
            pitches = []
            for number in range(1, 7):
                samples, rate = sf.read(str(generated_presets / f"kiv_{language}_{gender}_0{number}.wav"),
                                        dtype="float32")
                pitches.append(median_pitch(samples, rate))
            assert len({round(12 * np.log2(p / 50)) for p in pitches}) >= 4, pitches
            assert (min(pitches) > 150) if gender == "f" else (max(pitches) < 160), pitches


def write_manifest(folder, content, wavs=()):
    folder.mkdir(parents=True, exist_ok=True)
    if content is not None:
        text = content if isinstance(content, str) else json.dumps(content)
        (folder / "VOICE_SOURCES.json").write_text(text, encoding="utf-8")
    for name in wavs:
        (folder / name).write_bytes(b"")
    return folder


@pytest.mark.parametrize("manifest, wavs, expected", [
    ({"voices": [{"id": "a"}, {"file": "b.wav"}, "plain", 3, {"id": "", "file": "c.wav"},
                 {"id": None, "file": "d"}, {"id": "e.wav.wav"}, {"other": "x"}]},
     ["z.wav"], {"a", "b", "c", "d"}),                           # "e.wav" keeps a dot: dropped
    ([{"id": "top"}, {"file": "level.WAV"}], [], {"top"}),        # ".WAV" is not removed: dropped
    ({"voices": [{"id": "Upper"}, {"id": "../x"}, {"id": "ok-1"}]}, [], {"ok-1"}),
    ({"voices": []}, ["a.wav"], set()),                          # a valid manifest is authoritative
    ({"presets": [{"id": "a"}]}, ["scan.wav", "notes.txt", "UP.wav"], {"scan"}),  # no "voices"
    ({"voices": "nope"}, ["scan.wav"], {"scan"}),
    ("not json {", ["scan.wav"], {"scan"}),
    (None, ["scan.wav", "x.WAV"], {"scan"}),                       # no manifest
])
def test_preset_allowlist(main, tmp_path, presets_at, manifest, wavs, expected):
    presets_at(write_manifest(tmp_path / "presets", manifest, wavs))
    assert main.load_preset_allowlist() == expected


def test_preset_allowlist_without_folder(main, tmp_path, presets_at):
    presets_at(tmp_path / "absent")
    assert main.load_preset_allowlist() == set()
    with pytest.raises(ValueError, match=r"^Preset voice kiv_fr_f_01 not found\.$"):
        main.resolve_preset_path("kiv_fr_f_01")


def test_preset_allowlist_is_read_afresh(main, tmp_path, presets_at):
    folder = presets_at(write_manifest(tmp_path / "presets", None, ["one.wav"]))
    assert main.load_preset_allowlist() == {"one"}
    write_manifest(folder, None, ["two.wav"])
    assert main.load_preset_allowlist() == {"one", "two"}


def test_preset_resolution(main, tmp_path, presets_at):
    folder = presets_at(write_manifest(tmp_path / "presets", {"voices": [{"id": "kiv_fr_f_01"}, {"id": "kiv_gone"}]},
                                       ["kiv_fr_f_01.wav", "kiv_unlisted.wav"]))
    assert main.resolve_preset_path("  KIV_FR_F_01 ") == os.path.join(str(folder), "kiv_fr_f_01.wav")
    for name, message in [
        ("kiv_gone", "Preset voice kiv_gone not found."),          # listed, recording missing
        ("KIV_Unlisted", "Preset voice kiv_unlisted not found."),  # on disk, not listed
        ("", "Preset voice vide."),
        ("   ", "Preset voice vide."),
        (None, "Preset voice vide."),
    ]:
        with pytest.raises(ValueError) as error:
            main.resolve_preset_path(name)
        assert str(error.value) == message


@pytest.mark.parametrize("name", [
    "../kiv_fr_f_01", "..", "kiv_fr_f_01.wav", "presets/kiv_fr_f_01", "..\\kiv", "C:kiv",
    "/etc/passwd", "kiv fr", "kiv\x00", "ｋiv", "kiv_é", "kiv_fr_f_01\n..",
])
def test_unsafe_preset_names_are_refused_before_any_file_access(main, monkeypatch, name):
    def no_file_access(*args, **kwargs):
        raise AssertionError("file access")

    monkeypatch.setattr(main, "load_preset_allowlist", no_file_access)
    for function in ("isfile", "exists"):
        monkeypatch.setattr(os.path, function, no_file_access)
    with pytest.raises(ValueError) as error:
        main.resolve_preset_path(name)
    assert str(error.value) == "Preset voice invalide."
