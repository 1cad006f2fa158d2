#!/usr/bin/env bash
# Voice generation: the backend's overhead on a reading chunk against the
# reading engine alone, and the status/state latency during fidelity work.
set -euo pipefail
cd "$(dirname "$0")/.."
exec .venv/bin/python bench/generation.py
