"""Stand-in clone node with the call shape of the Qwen3-TTS voice clone node.

`VoiceCloneNode().generate(**kw)` speaks `target_text` with espeak-ng in a
voice that follows the reference recording: the reference's fundamental
frequency chooses a male or female voice and its pitch, its syllable rate
sets the speaking rate. The result is returned as the node returns it: a
tuple whose first item is {"waveform": tensor [1, 1, samples],
"sample_rate": 24000}, in the requested precision. Nothing is downloaded.
"""

import collections
import os
import subprocess
import tempfile

import numpy as np
import soundfile as sf
import torch
import torchaudio

OUTPUT_SAMPLE_RATE = 24000
# espeak-ng ends with the service that runs this engine, however the service
# ends: setpriv has the kernel send it SIGKILL when its parent ends.
BOUND_TO_PARENT = ("setpriv", "--pdeathsig", "KILL", "--")
PRECISION_DTYPES = {"bf16": torch.bfloat16, "fp16": torch.float16, "fp32": torch.float32}
LANGUAGE_VOICES = {"english": "en-us", "french": "fr", "german": "de", "spanish": "es",
                   "italian": "it", "portuguese": "pt"}
FRENCH_MARKERS = set("éèêëàâùûçôîïœ")
FRENCH_WORDS = {"le", "la", "les", "des", "une", "est", "et", "je", "vous", "nous", "bonjour", "avec", "pour"}

# The "model": loaded by the first generation, kept until unloaded.
_cached_model = None


def unload_cached_model():
    """Drops the loaded model (the real node frees its graphics memory)."""
    global _cached_model
    _cached_model = None


def _load_model(model_choice, device, precision, attention):
    global _cached_model
    _cached_model = {"model_choice": model_choice, "device": device, "precision": precision,
                     "attention": attention}
    return _cached_model


def _voice_for(language, text):
    name = str(language or "").strip().lower()
    if name in LANGUAGE_VOICES:
        return LANGUAGE_VOICES[name]
    lowered = text.lower()
    if FRENCH_MARKERS & set(lowered) or FRENCH_WORDS & set(lowered.replace(",", " ").replace(".", " ").split()):
        return "fr"
    return "en-us"


def estimate_reference(waveform, sample_rate):
    """Median F0 (Hz) of the voiced frames and syllable rate (per second) of
    a [channels, samples] or [batch, channels, samples] waveform."""
    y = torch.as_tensor(waveform).detach().to("cpu", torch.float32)
    while y.dim() > 1:
        y = y.mean(dim=0)
    if sample_rate != 16000:
        y = torchaudio.functional.resample(y, int(sample_rate), 16000)
    y = y.numpy()
    sr = 16000
    frame, hop = 640, 320
    if len(y) < frame:
        return None, None
    frames = np.lib.stride_tricks.sliding_window_view(y, frame)[::hop]
    energy = np.sqrt((frames ** 2).mean(axis=1))
    voiced = frames[energy > max(energy.max() * 0.1, 1e-4)]
    lo, hi = sr // 400, sr // 60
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
    smooth = np.convolve(energy, np.ones(3) / 3, mode="same")
    peaks = (smooth[1:-1] > smooth[:-2]) & (smooth[1:-1] >= smooth[2:]) & (smooth[1:-1] > smooth.mean())
    rate = float(peaks.sum()) / max(len(voiced) * hop / sr, 0.5)
    return (float(np.median(pitches)) if pitches else None), rate


class VoiceCloneNode:
    # The arguments of recent calls, for whoever drives the node.
    calls = collections.deque(maxlen=64)

    def generate(self, target_text, model_choice="1.7B", device="auto", precision="bf16",
                 language="Auto", ref_audio=None, ref_text="", x_vector_only=True, seed=0,
                 max_new_tokens=2048, top_p=0.85, top_k=20, temperature=0.95,
                 repetition_penalty=1.05, attention="eager", unload_model_after_generate=False, **kwargs):
        if not isinstance(ref_audio, dict) or "waveform" not in ref_audio or "sample_rate" not in ref_audio:
            raise ValueError("ref_audio must hold waveform and sample_rate")
        reference = torch.as_tensor(ref_audio["waveform"])
        VoiceCloneNode.calls.append({
            "target_text": target_text, "model_choice": model_choice, "device": device,
            "precision": precision, "language": language, "ref_text": ref_text,
            "x_vector_only": x_vector_only, "seed": seed, "max_new_tokens": max_new_tokens,
            "top_p": top_p, "top_k": top_k, "temperature": temperature,
            "repetition_penalty": repetition_penalty, "attention": attention,
            "unload_model_after_generate": unload_model_after_generate,
            "ref_audio": {"sample_rate": int(ref_audio["sample_rate"]), "shape": tuple(reference.shape),
                          "peak": float(reference.abs().max()) if reference.numel() else 0.0},
            **kwargs,
        })
        if not str(target_text or "").strip():
            raise ValueError("target_text is empty")
        _load_model(model_choice, device, precision, attention)

        f0, syllable_rate = estimate_reference(reference, int(ref_audio["sample_rate"]))
        female = f0 is not None and f0 >= 165
        voice = f"{_voice_for(language, target_text)}+{'f2' if female else 'm2'}"
        centre = 210.0 if female else 120.0
        pitch = 50 if f0 is None else int(min(95, max(5, 50 + 60 * (f0 - centre) / centre)))
        wpm = 165 if not syllable_rate else int(min(260, max(120, 60 * syllable_rate / 1.4)))

        with tempfile.TemporaryDirectory(prefix="clone_node_") as workdir:
            out = os.path.join(workdir, "speech.wav")
            subprocess.run([*BOUND_TO_PARENT, "espeak-ng", "-v", voice, "-p", str(pitch), "-s", str(wpm), "-w", out],
                           input=str(target_text).encode("utf-8"), check=True, capture_output=True)
            samples, sr = sf.read(out, dtype="float32", always_2d=True)
        speech = torch.from_numpy(samples.mean(axis=1))
        speech = torchaudio.functional.resample(speech, sr, OUTPUT_SAMPLE_RATE)
        peak = float(speech.abs().max()) if speech.numel() else 0.0
        if peak > 0:
            speech = speech * (0.9 / peak)
        dtype = PRECISION_DTYPES.get(str(precision).lower(), torch.float32)
        waveform = speech.reshape(1, 1, -1).to(dtype)

        if unload_model_after_generate:
            unload_cached_model()
        return ({"waveform": waveform, "sample_rate": OUTPUT_SAMPLE_RATE},)


NODE_CLASS_MAPPINGS = {"VoiceCloneNode": VoiceCloneNode}
