"""Stand-in IndexTTS2 engine.

Speaks English with espeak-ng at 22,050 Hz, 16-bit PCM mono. The voice
follows the speaker prompt (its fundamental frequency picks a male or female
voice and its pitch) and the emotion vector shapes pitch, rate and level, so
two emotions or two speakers give audibly different speech. Nothing is
downloaded: the "checkpoints" are the settings in config.yaml.
"""

import os
import re
import subprocess
import tempfile

import numpy as np
import soundfile as sf

# espeak-ng ends with the service that runs this engine, however the service
# ends: setpriv has the kernel send it SIGKILL when its parent ends.
BOUND_TO_PARENT = ("setpriv", "--pdeathsig", "KILL", "--")

# Dimension order of an emotion vector.
EMOTION_DIMENSIONS = ("happy", "angry", "sad", "afraid", "disgusted", "melancholic", "surprised", "calm")

# How strongly each dimension is let through by normalize_emo_vec: emotions
# that exaggerate easily are toned down.
EMOTION_BIAS = (0.95, 0.85, 1.0, 1.0, 0.9, 0.95, 0.7, 0.6)
EMOTION_SUM_LIMIT = 0.8

# Per dimension at full weight: pitch offset (espeak pitch units), rate
# factor, level factor.
EMOTION_PROSODY = {
    "happy": (18, 1.12, 1.0),
    "angry": (6, 1.18, 1.0),
    "sad": (-16, 0.78, 0.55),
    "afraid": (22, 1.22, 0.7),
    "disgusted": (-8, 0.9, 0.8),
    "melancholic": (-12, 0.75, 0.6),
    "surprised": (28, 1.05, 0.95),
    "calm": (-5, 0.9, 0.75),
}

NEUTRAL_LEVEL = 0.8  # peak of neutral speech


def _read_config(cfg_path):
    """The `key: value` lines of config.yaml."""
    settings = {}
    with open(cfg_path, encoding="utf-8") as handle:
        for line in handle:
            line = line.split("#", 1)[0].strip()
            if ":" in line:
                key, value = line.split(":", 1)
                settings[key.strip()] = value.strip()
    return settings


def estimate_speaker(path):
    """Median fundamental frequency (Hz) of the voiced frames of a recording
    and its syllable rate (per second), by frame autocorrelation and energy
    peaks. Raises when the file cannot be read as audio."""
    samples, sr = sf.read(path, dtype="float32", always_2d=True)
    y = samples.mean(axis=1)
    if sr > 16000:  # plenty for voice pitch, and faster
        step = sr // 16000
        y, sr = y[::step], sr // step
    frame = int(sr * 0.04)
    hop = frame // 2
    if len(y) < frame:
        return None, None
    frames = np.lib.stride_tricks.sliding_window_view(y, frame)[::hop]
    energy = np.sqrt((frames ** 2).mean(axis=1))
    voiced = frames[energy > max(energy.max() * 0.1, 1e-4)]
    lo, hi = int(sr / 400), int(sr / 60)
    pitches = []
    for f in voiced[:400]:
        f = f - f.mean()
        spectrum = np.fft.rfft(f, 2 * frame)
        ac = np.fft.irfft(spectrum * np.conj(spectrum))[:frame]
        if ac[0] <= 0:
            continue
        lag = lo + int(np.argmax(ac[lo:hi]))
        if ac[lag] / ac[0] > 0.3:
            pitches.append(sr / lag)
    f0 = float(np.median(pitches)) if pitches else None
    # Syllable nuclei: peaks of the smoothed energy envelope above its mean.
    smooth = np.convolve(energy, np.ones(3) / 3, mode="same")
    peaks = (smooth[1:-1] > smooth[:-2]) & (smooth[1:-1] >= smooth[2:]) & (smooth[1:-1] > smooth.mean())
    voiced_seconds = max(len(voiced) * hop / sr, 0.5)
    rate = float(peaks.sum()) / voiced_seconds
    return f0, rate


class IndexTTS2:
    def __init__(self, model_dir, cfg_path, use_fp16=False, use_deepspeed=False,
                 use_cuda_kernel=False, use_accel=False, use_torch_compile=False):
        if not os.path.isfile(cfg_path):
            raise FileNotFoundError(f"config not found: {cfg_path}")
        settings = _read_config(cfg_path)
        self.model_dir = model_dir
        self.sample_rate = int(settings.get("sample_rate", 22050))
        self.voice = settings.get("voice", "en-us")
        self.base_wpm = int(settings.get("base_words_per_minute", 170))
        self.options = {"use_fp16": use_fp16, "use_deepspeed": use_deepspeed,
                        "use_cuda_kernel": use_cuda_kernel, "use_accel": use_accel,
                        "use_torch_compile": use_torch_compile}
        # Every infer() call's arguments, for whoever drives the engine.
        self.calls = []

    def normalize_emo_vec(self, emo_vector, apply_bias=True):
        vector = [float(v) for v in emo_vector]
        if len(vector) != len(EMOTION_DIMENSIONS):
            raise ValueError(f"emotion vector needs {len(EMOTION_DIMENSIONS)} values")
        if apply_bias:
            vector = [v * b for v, b in zip(vector, EMOTION_BIAS)]
        total = sum(vector)
        if total > EMOTION_SUM_LIMIT:
            vector = [v * EMOTION_SUM_LIMIT / total for v in vector]
        return vector

    def _prosody(self, emo_vector):
        pitch, rate, level = 0.0, 1.0, 1.0
        for weight, name in zip(emo_vector or (), EMOTION_DIMENSIONS):
            dp, dr, dl = EMOTION_PROSODY[name]
            # A vector sums to at most 0.8: scale so one full emotion counts whole.
            w = weight / EMOTION_SUM_LIMIT
            pitch += w * dp
            rate *= dr ** w
            level *= dl ** w
        return pitch, rate, level

    def _speak(self, text, voice, pitch, wpm, workdir):
        out = os.path.join(workdir, "segment.wav")
        subprocess.run([*BOUND_TO_PARENT, "espeak-ng", "-v", voice, "-p", str(pitch), "-s", str(wpm), "-w", out],
                       input=text.encode("utf-8"), check=True, capture_output=True)
        samples, sr = sf.read(out, dtype="float32")
        if sr != self.sample_rate:
            raise RuntimeError(f"espeak-ng wrote {sr} Hz, expected {self.sample_rate} Hz")
        return samples

    @staticmethod
    def _segments(text, max_tokens):
        """Sentences, packed into segments of at most max_tokens words."""
        sentences = [s for s in re.split(r"(?<=[.!?;:])\s+", text.strip()) if s]
        segments, current = [], []
        for sentence in sentences:
            words = sentence.split()
            while words:
                room = max_tokens - len(current)
                if room <= 0:
                    segments.append(" ".join(current))
                    current = []
                    continue
                current.extend(words[:room])
                words = words[room:]
            if len(current) >= max_tokens // 2:
                segments.append(" ".join(current))
                current = []
        if current:
            segments.append(" ".join(current))
        return segments

    def infer(self, spk_audio_prompt, text, output_path, emo_audio_prompt=None, emo_alpha=1.0,
              emo_vector=None, use_emo_text=False, emo_text=None, use_random=False,
              interval_silence=200, verbose=False, max_text_tokens_per_segment=120, **kwargs):
        self.calls.append({
            "spk_audio_prompt": spk_audio_prompt, "text": text, "output_path": output_path,
            "emo_audio_prompt": emo_audio_prompt, "emo_alpha": emo_alpha,
            "emo_vector": None if emo_vector is None else list(emo_vector),
            "use_emo_text": use_emo_text, "emo_text": emo_text, "use_random": use_random,
            "interval_silence": interval_silence, "verbose": verbose,
            "max_text_tokens_per_segment": max_text_tokens_per_segment, **kwargs,
        })
        f0, syllable_rate = estimate_speaker(spk_audio_prompt)
        female = f0 is not None and f0 >= 165
        voice = f"{self.voice}+{'f3' if female else 'm3'}"
        centre = 210.0 if female else 120.0
        base_pitch = 50 if f0 is None else 50 + 60 * (f0 - centre) / centre
        base_wpm = self.base_wpm if not syllable_rate else 60 * syllable_rate / 1.4

        pitch_offset, rate_factor, level_factor = self._prosody(
            [v * emo_alpha for v in emo_vector] if emo_vector is not None else None)
        pitch = int(min(95, max(5, base_pitch + pitch_offset)))
        wpm = int(min(320, max(90, min(260, max(120, base_wpm)) * rate_factor)))

        silence = np.zeros(int(self.sample_rate * interval_silence / 1000), dtype=np.float32)
        pieces = []
        with tempfile.TemporaryDirectory(prefix="indextts_") as workdir:
            for segment in self._segments(text, max(1, int(max_text_tokens_per_segment))):
                if pieces:
                    pieces.append(silence)
                pieces.append(self._speak(segment, voice, pitch, wpm, workdir))
        audio = np.concatenate(pieces) if pieces else silence
        peak = float(np.abs(audio).max()) if audio.size else 0.0
        if peak > 0:
            audio = audio * (NEUTRAL_LEVEL * level_factor / peak)
        sf.write(output_path, np.clip(audio, -1.0, 1.0), self.sample_rate, subtype="PCM_16")
        if verbose:
            print(f"[indextts] {voice} pitch={pitch} wpm={wpm} -> {output_path}")
        return output_path
