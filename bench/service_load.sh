#!/usr/bin/env bash
# Backend responsiveness: /status and /engine/state p99 while a 1 GB upload
# is marked and while it is encoded as MP3, against the idle service.
set -euo pipefail
cd "$(dirname "$0")/.."
exec .venv/bin/python bench/service_load.py
