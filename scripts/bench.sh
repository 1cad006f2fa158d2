#!/usr/bin/env bash
# Runs every benchmark; each prints its figures as ratios against a baseline
# measured in the same run, each with its aim and whether it is met. A
# benchmark that fails does not stop the others: the failures are listed at
# the end and the run exits non-zero.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shopt -s nullglob
benches=(bench/*.sh)
[ ${#benches[@]} -gt 0 ] || { echo "no benchmarks yet"; exit 0; }
failed=()
for b in "${benches[@]}"; do
  echo "== $b"
  bash "$b" "$build"
  status=$?
  if [ $status -ne 0 ]; then
    echo "!! $b failed (exit status $status)"
    failed+=("$b")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== ${#failed[@]} of ${#benches[@]} benchmarks failed: ${failed[*]}"
  exit 1
fi
