#!/usr/bin/env python3
"""Generates the preset reference voices and their manifest.

    generate_presets.py OUTPUT_DIR

writes the 24 recordings kiv_{fr,en}_{f,m}_{01..06}.wav (24 kHz, mono,
16-bit PCM, a few seconds of speech each) and VOICE_SOURCES.json into
OUTPUT_DIR. Each preset is an espeak-ng voice variant with its own pitch and
speaking rate, so the 24 voices differ from one another; the manifest records
how each one was made. The output is the same on every run.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf
from scipy.signal import resample_poly

PRESET_SAMPLE_RATE = 24000
ESPEAK_SAMPLE_RATE = 22050
MANIFEST_NAME = "VOICE_SOURCES.json"

LANGUAGE_VOICES = {"fr": "fr", "en": "en-us"}

# (espeak-ng variant, pitch 0-99, rate in words per minute) for each of the
# six voices of a language and gender.
VOICE_TABLE = {
    "f": [("f1", 50, 160), ("f2", 62, 150), ("f3", 40, 170), ("f4", 56, 145), ("f5", 70, 165), ("f2", 30, 155)],
    "m": [("m1", 45, 160), ("m2", 55, 150), ("m3", 35, 170), ("m4", 62, 145), ("m5", 28, 165), ("m7", 50, 155)],
}

TEXTS = {
    "fr": [
        "Bonjour, je suis une voix de référence. Je lis ce texte calmement, "
        "pour que le moteur apprenne le timbre et le rythme de ma voix.",
        "Le matin, la ville s'éveille doucement. On entend les oiseaux, "
        "puis les premiers passants qui marchent vers la gare.",
    ],
    "en": [
        "Hello, I am a reference voice. I read this text calmly, so that the "
        "engine can learn the tone and the rhythm of my voice.",
        "In the morning the city wakes up slowly. You can hear the birds, "
        "then the first people walking to the station.",
    ],
}


def preset_voices():
    """Every preset as a dict: id, file, language, gender and how to speak it."""
    voices = []
    for language in ("fr", "en"):
        for gender in ("f", "m"):
            for number, (variant, pitch, rate) in enumerate(VOICE_TABLE[gender], start=1):
                preset_id = f"kiv_{language}_{gender}_{number:02d}"
                voices.append({
                    "id": preset_id,
                    "file": f"{preset_id}.wav",
                    "language": language,
                    "gender": gender,
                    "espeak_voice": f"{LANGUAGE_VOICES[language]}+{variant}",
                    "pitch": pitch,
                    "rate": rate,
                    "text": TEXTS[language][number % 2],
                })
    return voices


def speak(voice, text, output_path, espeak="espeak-ng"):
    """Speaks text with a preset's voice into a 24 kHz mono 16-bit WAV."""
    with tempfile.TemporaryDirectory(prefix="kiv-preset-") as folder:
        raw_path = os.path.join(folder, "raw.wav")
        subprocess.run(
            [espeak, "-v", voice["espeak_voice"], "-p", str(voice["pitch"]), "-s", str(voice["rate"]),
             "-b", "1", "-w", raw_path, "--stdin"],
            input=text.encode("utf-8"), stdout=subprocess.DEVNULL, check=True,
        )
        samples, rate = sf.read(raw_path, dtype="float64")
    if rate != ESPEAK_SAMPLE_RATE:
        raise RuntimeError(f"espeak-ng wrote {rate} Hz, expected {ESPEAK_SAMPLE_RATE} Hz")
    if samples.ndim > 1:
        samples = samples.mean(axis=1)
    resampled = resample_poly(samples, 160, 147)  # 22050 Hz -> 24000 Hz
    peak = float(np.max(np.abs(resampled))) if resampled.size else 0.0
    if peak > 0.95:
        resampled *= 0.95 / peak
    sf.write(output_path, resampled, PRESET_SAMPLE_RATE, subtype="PCM_16", format="WAV")


def generate(output_dir):
    espeak = shutil.which("espeak-ng")
    if not espeak:
        raise SystemExit("espeak-ng is required to generate the preset voices")
    os.makedirs(output_dir, exist_ok=True)
    voices = preset_voices()
    for voice in voices:
        speak(voice, voice["text"], os.path.join(output_dir, voice["file"]), espeak)
    manifest = {
        "description": "Kiv preset reference voices, synthesised with espeak-ng.",
        "sample_rate": PRESET_SAMPLE_RATE,
        "voices": voices,
    }
    # The manifest comes last: its presence marks a complete folder.
    manifest_path = os.path.join(output_dir, MANIFEST_NAME)
    with open(manifest_path + ".tmp", "w", encoding="utf-8") as handle:
        json.dump(manifest, handle, ensure_ascii=False, indent=2)
        handle.write("\n")
    os.replace(manifest_path + ".tmp", manifest_path)
    return voices


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    generate(argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
