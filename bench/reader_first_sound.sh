#!/usr/bin/env bash
# Continuous reading: the time from "Prepare reading" to the first sound in
# the page, against the backend's own time for the first two segments.
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/reader_first_sound.mjs
