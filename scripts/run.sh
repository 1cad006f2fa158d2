#!/usr/bin/env bash
# Starts Kiv from the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
# Until the host window is built, Kiv is its backend service.
exec .venv/bin/python -u backend/main.py
