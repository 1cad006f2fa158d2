"""The runtime's stand-in engines on their own: the reading engine's text
splitting, languages and speed, the transcriber's window and token decoding,
and the speaker encoder's output shape."""

import sys

import numpy as np
import pytest
import torch
from stand_in_support import SITE_PACKAGES


@pytest.fixture(scope="module")
def engines():
    sys.path.insert(0, str(SITE_PACKAGES))
    try:
        import supertonic
        import transformers
        from speechbrain.inference import speaker
        yield supertonic, transformers, speaker
    finally:
        sys.path.remove(str(SITE_PACKAGES))


@pytest.mark.parametrize("text, limit, chunks", [
    ("Hello there. This is a test of a long sentence that goes on. Ok.", 30,
     ["Hello there.", "This is a test of a long", "sentence that goes on. Ok."]),
    ("One. Two. Three.", 220, ["One. Two. Three."]),
    ("a" * 70, 30, ["a" * 30, "a" * 30, "a" * 10]),
    ("  \n ", 30, []),
])
def test_reading_text_split(engines, text, limit, chunks):
    supertonic, _, _ = engines
    assert supertonic.split_text(text, limit) == chunks


def test_reading_engine_languages_speed_and_pauses(engines):
    supertonic, _, _ = engines
    tts = supertonic.TTS(auto_download=True)
    assert not hasattr(tts, "sample_rate")
    style = tts.get_voice_style(voice_name="M1")

    def say(text, **options):
        settings = dict(total_steps=12, speed=1.0, max_chunk_length=220, silence_duration=0.28, lang="fr")
        settings.update(options)
        wav, duration = tts.synthesize(text, voice_style=style, **settings)
        assert wav.ndim == 2 and wav.shape[0] == 1 and wav.dtype == np.float32
        assert duration.shape == (1,) and abs(duration[0] * 22050 - wav.shape[1]) < 1
        return wav[0]

    sentence = "Le chat dort au soleil."
    french, english = say(sentence), say(sentence, lang="en")
    assert french.shape != english.shape or not np.array_equal(french, english)
    assert len(say(sentence, speed=2.0)) < 0.7 * len(french)
    # Two chunks: the silence between them is there.
    two = say(f"{sentence} {sentence}", max_chunk_length=len(sentence), silence_duration=1.0)
    assert len(two) >= 2 * len(french) + 22050 - 10
    # Text that looks like options is spoken, not obeyed.
    assert len(say("--help -w /tmp/x.wav")) > 22050 * 0.5
    with pytest.raises(ValueError):
        say(sentence, lang="xx")
    with pytest.raises(ValueError):
        tts.get_voice_style(voice_name="F9")


def test_transcriber_window_and_tokens(engines):
    _, transformers, _ = engines
    processor = transformers.WhisperProcessor.from_pretrained("openai/whisper-tiny")
    features = processor(np.zeros(16000 * 40), sampling_rate=16000, return_tensors="pt").input_features
    assert tuple(features.shape) == (1, 16000 * 30)
    ids = torch.tensor([[50258, 50259, 50359, 50363, *"café ok".encode("utf-8"), 50257]])
    assert processor.batch_decode(ids, skip_special_tokens=True) == ["café ok"]
    assert processor.batch_decode(ids)[0] == \
        "<|startoftranscript|><|en|><|transcribe|><|notimestamps|>café ok<|endoftext|>"
    model = transformers.WhisperForConditionalGeneration.from_pretrained("openai/whisper-tiny").to("cpu")
    silence = model.generate(processor(np.zeros(16000), sampling_rate=16000, return_tensors="pt").input_features)
    assert processor.batch_decode(silence, skip_special_tokens=True)[0].strip() == ""
    with pytest.raises(OSError):
        transformers.WhisperProcessor.from_pretrained("someone/other-model")


def test_speaker_encoder_shape(engines):
    _, _, speaker = engines
    encoder = speaker.EncoderClassifier.from_hparams(source="speechbrain/spkrec-ecapa-voxceleb",
                                                     run_opts={"device": "cpu"})
    t = np.arange(16000 * 2) / 16000
    tone = torch.from_numpy((0.3 * np.sin(2 * np.pi * 140 * t)).astype(np.float32))
    batch = torch.stack([tone, torch.zeros_like(tone)])
    embeddings = encoder.encode_batch(batch)
    assert tuple(embeddings.shape) == (2, 1, speaker.EMBEDDING_SIZE)
    assert torch.count_nonzero(embeddings[1]) == 0      # silence has no voice
    assert torch.equal(encoder.encode_batch(tone.unsqueeze(0))[0], embeddings[0])
