#!/usr/bin/env bash
# The page's direct generation (Create voice with a preset, a short text) from
# the click to the playable result, against curl posting the same form to the
# same backend.
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/generation_page.mjs "${1:-build}"
