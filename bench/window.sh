#!/usr/bin/env bash
# The Kiv window: start to first paint, and a 100 MB save through the page bridge.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" .venv/bin/python bench/window.py "$build" 2>/dev/null
