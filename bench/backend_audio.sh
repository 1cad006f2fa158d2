#!/usr/bin/env bash
# Backend audio: reference preparation and MP3 conversion of 10 minutes of
# audio, each against ffmpeg alone doing the same decoding or encoding.
set -euo pipefail
cd "$(dirname "$0")/.."
exec .venv/bin/python bench/backend_audio.py
