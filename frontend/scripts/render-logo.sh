#!/bin/sh
# Renders public/logo.png (512 x 512, transparent corners) from scripts/logo.svg
# with the browser the tests use. Run by hand after changing the drawing.
set -eu
cd "$(dirname "$0")/.."
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars \
  --default-background-color=00000000 --window-size=512,512 \
  --screenshot="$(pwd)/public/logo.png" "file://$(pwd)/scripts/logo.svg"
