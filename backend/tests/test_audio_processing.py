"""Reference preparation, speed change, the clear voice equaliser, the
collapse of engine output and the ffmpeg conversion to WAV, with the real
ffmpeg, librosa and soundfile."""

import os

import numpy as np
import pytest
import soundfile as sf

SR = 24000
TOO_SHORT = "La voix de référence est trop courte. Utilisez au moins 2 secondes de parole claire."
STEP16 = 1 / 32767


@pytest.fixture(scope="module")
def main(tmp_path_factory):
    """One import of the service for the whole module: these functions keep
    no state between calls."""
    import conftest

    folder = conftest.make_runtime(tmp_path_factory.mktemp("audio") / "runtime")
    return conftest.import_service(folder, "kiv_main_audio")


@pytest.fixture
def no_ffmpeg(tmp_path, monkeypatch):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))


def tone(seconds, freq=220.0, amp=0.5, sr=SR):
    t = np.arange(int(round(seconds * sr))) / sr
    return (amp * np.sin(2 * np.pi * freq * t)).astype(np.float32)


def dominant_frequency(y, sr):
    spectrum = np.abs(np.fft.rfft(y * np.hanning(len(y))))
    return np.fft.rfftfreq(len(y), 1 / sr)[int(np.argmax(spectrum))]


def write(path, y, sr=SR, subtype="PCM_16"):
    sf.write(str(path), y, sr, subtype=subtype)
    return str(path)


# --- the channel rule -------------------------------------------------------

quiet = np.full(48000, 0.1, dtype=np.float32)
loud = np.full(48000, 0.3, dtype=np.float32)
grid = np.arange(100, dtype=np.float32).reshape(10, 10) / 1000


@pytest.mark.parametrize("audio, collapsed, averaged", [
    (np.stack([quiet, loud]), loud, loud),                  # 2 x 48000: rows are channels
    (np.stack([loud, quiet], axis=1), loud, loud),          # 48000 x 2: columns are channels
    (loud[None, :], loud, loud),                            # 1 x N: that row
    (np.stack([loud, -loud, loud]), loud, loud),            # tie: the first channel
    (grid, grid.reshape(-1), grid.mean(axis=1)),            # 10 x 10: neither reading
    (np.zeros((2, 0), np.float32), np.zeros(0), np.zeros(0)),
])
def test_channel_rule(main, audio, collapsed, averaged):
    np.testing.assert_array_equal(main.collapse_audio_to_mono_float32(audio), collapsed)
    np.testing.assert_array_equal(main.select_loudest_channel(audio, lambda a: a.mean(axis=1)), averaged)


@pytest.mark.parametrize("audio, limit, expected", [
    (np.float64(0.5), 0.94, [0.5]),
    ([np.nan, np.inf, -np.inf, 0.25], 0.94, [0, 0, 0, 0.25]),
    (np.ones((2, 3, 4)) * 0.5, 0.94, [0.5] * 24),
    ([0.2, -0.5], 0.94, [0.2, -0.5]),                       # under the ceiling: not amplified
    ([0.5, -2.0], 0.94, [0.5 * 0.939999 / 2, -0.939999]),  # one gain, just under the ceiling
    ([0.5, -2.0], 0.0, [0.5, -2.0]),                        # no ceiling at 0 or below
    ([], 0.94, []),
])
def test_collapse_values(main, audio, limit, expected):
    y = main.collapse_audio_to_mono_float32(audio, limit)
    assert y.dtype == np.float32 and y.ndim == 1
    np.testing.assert_allclose(y, expected, rtol=1e-6)
    if limit > 0:
        assert np.all(np.abs(y) < limit)


# --- reference preparation --------------------------------------------------

def test_long_reference_keeps_loudest_window_on_whole_second(main, tmp_path):
    y = tone(100, amp=0.1)
    y[7 * SR:97 * SR] *= 5  # the loudest 90 s start at 7 s
    y[97 * SR:97 * SR + SR // 2] *= 5  # ... and half a second more is not a candidate start
    src = write(tmp_path / "in.wav", y)
    out = main.prepare_reference_audio_for_clone(src, str(tmp_path / "out.wav"))

    got, sr = sf.read(out, dtype="float32")
    assert sr == SR and len(got) == 90 * SR
    window = sf.read(src, dtype="float32")[0][7 * SR:97 * SR]
    np.testing.assert_allclose(got, window / np.abs(window).max() * 0.98, atol=1.5 * STEP16)


def test_equally_loud_windows_keep_the_earliest(main):
    # Every whole-second window of an exactly periodic float signal holds the
    # same samples: all candidates tie. Running sums over the whole signal
    # round differently at each start and would pick a later one.
    period = np.random.default_rng(0).uniform(-0.5, 0.5, 240).astype(np.float32)
    y = np.tile(period, 100 * SR // 240)
    assert main.loudest_window_start(y, 90 * SR, SR) == 0


def _padded(lead, body, tail, floor=0.0):
    rng = np.random.default_rng(4)
    y = np.concatenate([np.zeros(lead), body, np.zeros(tail)]).astype(np.float32)
    return y + (floor * rng.normal(size=len(y))).astype(np.float32)


@pytest.mark.parametrize("y", [
    _padded(3001, tone(1.2, amp=0.5), 7777),
    _padded(12345, tone(2.0, amp=0.2), 300, floor=1e-4),          # a noise floor 66 dB down
    _padded(700, tone(0.5, amp=0.3) * np.linspace(0, 1, SR // 2), 5000),  # a fade-in
    _padded(0, tone(0.03, amp=0.5), 100),                        # shorter than a frame
    np.zeros(5000, np.float32),
    np.zeros(0, np.float32),
])
def test_trim_silence_agrees_with_librosa(main, y):
    import librosa
    np.testing.assert_array_equal(main.trim_silence(y), librosa.effects.trim(y, top_db=32)[0])


def test_loudest_window_start_handles_partial_seconds(main):
    y = np.full(10_000, 0.1, np.float32)
    y[3000:5500] = 0.9
    # windows of 2.5 steps of 1000: starts 0..7000, the loudest is 3000
    assert main.loudest_window_start(y, 2500, 1000) == 3000
    assert main.loudest_window_start(np.ones(5000, np.float32), 2500, 1000) == 0


@pytest.mark.parametrize("samples, ok", [
    (int(1.9 * SR), False),
    (2 * SR, True),
])
def test_minimum_reference_length(main, tmp_path, samples, ok):
    rng = np.random.default_rng(1)
    src = write(tmp_path / "in.wav", (rng.uniform(-0.3, 0.3, samples)).astype(np.float32))
    out = str(tmp_path / "out.wav")
    if ok:
        main.prepare_reference_audio_for_clone(src, out)
        assert sf.info(out).frames == samples
    else:
        with pytest.raises(ValueError) as err:
            main.prepare_reference_audio_for_clone(src, out)
        assert str(err.value) == TOO_SHORT
        assert not os.path.exists(out)


def test_reference_from_48k_stereo_keeps_one_channel(main, tmp_path):
    left = tone(3, amp=0.4, sr=48000)
    stereo = np.stack([np.zeros_like(left), left], axis=1)
    src = write(tmp_path / "in.wav", stereo, sr=48000, subtype="FLOAT")
    out = main.prepare_reference_audio_for_clone(src, str(tmp_path / "out.wav"))

    info = sf.info(out)
    assert (info.samplerate, info.channels, info.subtype) == (24000, 1, "PCM_16")
    got = sf.read(out, dtype="float32")[0]
    assert abs(np.abs(got).max() - 0.98) <= STEP16
    # the whole voiced channel, not a half-level average of the two
    assert np.sqrt(np.mean(got ** 2)) == pytest.approx(0.98 / np.sqrt(2), rel=0.01)


def test_silent_reference_is_written_as_silence(main, tmp_path):
    src = write(tmp_path / "in.wav", np.zeros(3 * SR, np.float32))
    out = main.prepare_reference_audio_for_clone(src, str(tmp_path / "out.wav"))
    got = sf.read(out, dtype="int16")[0]
    assert len(got) == 3 * SR and not got.any()


def test_unreadable_reference_raises_the_reader_error(main, tmp_path):
    src = tmp_path / "in.wav"
    src.write_bytes(b"not audio at all")
    with pytest.raises(sf.LibsndfileError):
        main.prepare_reference_audio_for_clone(str(src), str(tmp_path / "out.wav"))


# --- speed -------------------------------------------------------------------

@pytest.mark.parametrize("speed, expected_len", [
    (1.0, 2 * SR),
    (1.25, round(2 * SR / 1.25)),
    (0.5, 4 * SR),
    (0.0, 2 * SR),   # librosa refuses the rate: re-encoded at the input's speed
])
def test_change_speed_writes_16bit_mono(main, tmp_path, speed, expected_len):
    y = tone(2, freq=440.0, amp=0.6)
    src = write(tmp_path / "in.wav", np.stack([y, y], axis=1), subtype="FLOAT")
    out = str(tmp_path / "out.wav")
    main.change_audio_speed(src, out, speed)

    info = sf.info(out)
    assert (info.frames, info.samplerate, info.channels, info.subtype) == \
        (expected_len, SR, 1, "PCM_16")
    got = sf.read(out, dtype="float32")[0]
    assert dominant_frequency(got, SR) == pytest.approx(440.0, abs=3.0)


def test_change_speed_fallback_failure_propagates(main, tmp_path):
    with pytest.raises(Exception):
        main.change_audio_speed(str(tmp_path / "missing.wav"), str(tmp_path / "out.wav"), 1.0)


# --- the clear voice equaliser ----------------------------------------------

@pytest.mark.parametrize("amp, sr", [(0.99, 48000), (0.3, 24000)])
def test_voice_clarity(main, tmp_path, amp, sr):
    rng = np.random.default_rng(2)
    y = (amp * np.clip(rng.normal(0, 0.3, 2 * sr), -1, 1)).astype(np.float32)
    y[sr // 2] = amp  # a peak at the input's amplitude
    src = write(tmp_path / "in.wav", y, sr=sr)
    out = tmp_path / "out.wav"

    assert main.apply_voice_clarity(src, str(out)) is True
    info = sf.info(str(out))
    assert (info.samplerate, info.channels, info.subtype) == (24000, 1, "PCM_16")
    peak = np.abs(sf.read(str(out), dtype="float32")[0]).max()
    if amp > 0.94:
        # one gain to just under 0.94, then rounding to 16 bits
        assert abs(peak - 0.94) <= STEP16
    else:
        assert peak < 0.5
    assert sorted(os.listdir(tmp_path)) == ["in.wav", "out.wav"]


def test_voice_clarity_shapes_the_spectrum(main, tmp_path):
    # rumble under the 80 Hz high-pass falls away; presence at 2.5 kHz rises
    y = tone(2, freq=40.0, amp=0.3) + tone(2, freq=1000.0, amp=0.3) + tone(2, freq=2500.0, amp=0.3)
    src = write(tmp_path / "in.wav", y)
    assert main.apply_voice_clarity(src, str(tmp_path / "out.wav"))
    out = sf.read(str(tmp_path / "out.wav"), dtype="float32")[0]

    def level(signal, freq):
        spectrum = np.abs(np.fft.rfft(signal[SR // 2:SR // 2 + SR]))  # 1 Hz bins
        return 20 * np.log10(spectrum[int(freq)])

    change = {f: level(out, f) - level(y, f) for f in (40, 1000, 2500)}
    assert change[40] < change[1000] - 6
    assert 0.5 < change[2500] - change[1000] < 2.5


def test_without_ffmpeg_clarity_copies_and_conversion_fails(main, tmp_path, no_ffmpeg):
    src = write(tmp_path / "in.wav", tone(1))
    out = tmp_path / "out.wav"
    assert main.apply_voice_clarity(src, str(out)) is False
    assert out.read_bytes() == (tmp_path / "in.wav").read_bytes()
    assert not (tmp_path / "out.wav.f32.wav").exists()
    assert main.convert_to_wav(src, str(tmp_path / "conv.wav")) is False


# --- conversion to WAV --------------------------------------------------------

def test_convert_to_wav(main, tmp_path):
    # An Ogg recording whose name holds a byte that is not UTF-8: ffmpeg
    # echoes it in its log, which must not turn success into failure.
    stereo = np.stack([tone(1.5, sr=48000), tone(1.5, freq=330, sr=48000)], axis=1)
    write(tmp_path / "rec.wav", stereo, sr=48000)
    src = os.fsdecode(os.path.join(os.fsencode(tmp_path), b"rec-\xff.ogg"))
    assert main.convert_to_wav(str(tmp_path / "rec.wav"), src, 48000)
    assert main.convert_to_wav(src, str(tmp_path / "clean.wav")) is True

    info = sf.info(str(tmp_path / "clean.wav"))
    assert (info.samplerate, info.channels, info.subtype) == (24000, 1, "PCM_16")
    assert info.duration == pytest.approx(1.5, abs=0.05)

    (tmp_path / "junk.webm").write_bytes(b"\x00" * 100)
    assert main.convert_to_wav(str(tmp_path / "junk.webm"), str(tmp_path / "junk.wav")) is False
