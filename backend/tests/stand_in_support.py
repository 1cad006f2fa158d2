"""One import of the service per test module, with the runtime's stand-in
engines (runtime/site-packages) importable, and spoken fixtures made with the
preset generator."""

import importlib.util
import sys

import conftest
import numpy as np
import soundfile as sf

SITE_PACKAGES = conftest.REPO / "runtime" / "site-packages"
PRESETS_SOURCE = conftest.REPO / "runtime" / "presets"


def load_service(folder, name):
    """Imports main.py from a fresh runtime folder; the stand-ins stay on the
    path (the service imports them lazily) until `unload_service`."""
    runtime = conftest.make_runtime(folder)
    sys.path.insert(0, str(SITE_PACKAGES))
    return conftest.import_service(runtime, name)


def unload_service():
    if str(SITE_PACKAGES) in sys.path:
        sys.path.remove(str(SITE_PACKAGES))


def preset_generator():
    spec = importlib.util.spec_from_file_location("generate_presets", PRESETS_SOURCE / "generate_presets.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def voice(espeak_voice, pitch=50, rate=160):
    return {"espeak_voice": espeak_voice, "pitch": pitch, "rate": rate}


def spoken(path, espeak_voice, text, pitch=50, rate=160):
    """text spoken into a 24 kHz mono WAV; answers the samples."""
    preset_generator().speak(voice(espeak_voice, pitch, rate), text, str(path))
    samples, _ = sf.read(str(path), dtype="float32")
    return samples


def median_pitch(samples, rate):
    import librosa

    f0 = librosa.yin(samples, fmin=50, fmax=500, sr=rate, frame_length=2048)
    level = librosa.feature.rms(y=samples, frame_length=2048, hop_length=512)[0][: len(f0)]
    return float(np.median(f0[: len(level)][level > 0.1 * level.max()]))
