#!/usr/bin/env bash
# Starts Kiv from the build folder (`make run` builds everything first).
# Without a display, Kiv runs under a virtual display (Xvfb) and says so; without
# a session bus, it gets one of its own (the single-instance guard needs it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
app="$build/kiv"
if [ ! -x "$app" ]; then
  echo "run: $app is missing; build it with: make build" >&2
  exit 1
fi
cmd=("$app")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display on this machine: starting Kiv under a virtual display (Xvfb); its window is not visible here"
  cmd=(xvfb-run -a -s "-screen 0 1280x1024x24" "${cmd[@]}")
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  cmd=(dbus-run-session -- "${cmd[@]}")
fi
exec "${cmd[@]}"
