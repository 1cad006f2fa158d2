"""AI-provenance marking of Kiv's audio files (completed with the audio work)."""

import logging

logger = logging.getLogger("kiv")


def stamp_wav(path, meta=None):
    return False


def build_ffmpeg_metadata_args(meta=None):
    return []
