#!/usr/bin/env bash
# Runs the speech service on 127.0.0.1:47637 as an installed runtime holds it:
# this checkout's main.py and ai_provenance.py copied into a runtime folder
# (<build>/dev-backend) beside the clone engine and the preset voices the build
# made, with the runtime's stand-in engines on the module path. No token is
# set, so the service accepts calls without one. `make backend` runs it after
# building the preset voices; its test runs it the same way.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m -- "${1:?usage: backend.sh <build folder>}")  # relative to the checkout, as make gives it
py=${KIV_PYTHON:-$root/.venv/bin/python}

presets="$build/resources/presets"
if [ ! -f "$presets/VOICE_SOURCES.json" ]; then
  echo "backend: no preset voices in $presets; build them first (make backend does)" >&2
  exit 1
fi
runtime="$build/dev-backend"
mkdir -p "$runtime"
cp backend/main.py backend/ai_provenance.py "$runtime/"
ln -sfn "$root/runtime/comfyUI" "$runtime/comfyUI"
ln -sfn "$presets" "$runtime/presets"

cd "$runtime"
export PYTHONPATH="$root/runtime/site-packages${PYTHONPATH:+:$PYTHONPATH}"
echo "backend: serving http://127.0.0.1:47637 from $runtime"
exec "$py" -u main.py
