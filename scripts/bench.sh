#!/usr/bin/env bash
# Runs every benchmark; each prints its figures as ratios against a baseline
# measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shopt -s nullglob
ran=0
for b in bench/*.sh; do
  echo "== $b"
  bash "$b" "$build"
  ran=1
done
[ $ran -eq 1 ] || echo "no benchmarks yet"
