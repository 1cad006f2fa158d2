#!/usr/bin/env bash
# The expressive engine: its installation pipeline on parts already on disk
# (verify five parts, join them, extract the archive, delete the downloads)
# on a generated 2 GiB archive, against cat + bsdtar -xf of the same parts;
# and a start of the sidecar with a prepared environment up to its first
# /status answer, against running server.py directly with the same
# interpreter. Prints the ratios and the pipeline's peak memory. The sidecar
# part runs in a private network namespace when it can (its port is fixed).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath "${1:-build}")
driver="$build/host/kiv_expressive_bench"
[ -x "$driver" ] || { echo "expressive: $driver is missing (build first)"; exit 1; }

work="$build/bench-expressive"
rm -rf "$work"
mkdir -p "$work/src" "$work/parts"
trap 'rm -rf "$work"' EXIT

# 2 GiB of content that does not compress: 32 files of 64 MiB, stored under index-tts/.
mkdir -p "$work/src/index-tts/checkpoints"
echo "sample_rate: 22050" > "$work/src/index-tts/checkpoints/config.yaml"
for i in $(seq -w 1 32); do
  head -c $((64 << 20)) /dev/urandom > "$work/src/index-tts/blob$i"
done
(cd "$work/src" && zip -q -0 -r ../archive.zip index-tts)
rm -rf "$work/src"
size=$(stat -c %s "$work/archive.zip")
part=$(( (size + 4) / 5 ))
split -d -a 3 --numeric-suffixes=1 -b "$part" "$work/archive.zip" "$work/parts/kiv-expressive.zip."
rm "$work/archive.zip"
parts=("$work"/parts/kiv-expressive.zip.00[1-5])
: > "$work/table"
for p in "${parts[@]}"; do
  echo "$(stat -c %s "$p") $(sha256sum "$p" | cut -d' ' -f1)" >> "$work/table"
done

now() { date +%s.%N; }
elapsed() { local t0 t1; t0=$(now); "$@"; t1=$(now); awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'; }
smaller() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b) ? a : b }'; }

baseline() {
  rm -rf "$work/out" "$work/joined.zip" && mkdir "$work/out"
  cat "${parts[@]}" > "$work/joined.zip"
  /usr/bin/bsdtar -xf "$work/joined.zip" -C "$work/out"
}
# The run deletes its parts when it succeeds: it gets links to the same files.
engine="$work/data/kiv/engines/expressive-poc"
ours() {
  rm -rf "$work/data" && mkdir -p "$engine"
  ln "${parts[@]}" "$engine/"
  /usr/bin/time -v -o "$work/time.txt" "$driver" install "$work/data" "$work/table"
}

# Warm the page cache once, then alternate and keep each side's best of three.
# Each timed run starts with the earlier run's writes on the disk, so neither
# side pays for the other's writeback.
baseline
best_base=999999 best_ours=999999
for _ in 1 2 3; do
  sync
  best_base=$(smaller "$(elapsed baseline)" "$best_base")
  sync
  best_ours=$(smaller "$(elapsed ours)" "$best_ours")
done
[ -f "$engine/index-tts/checkpoints/config.yaml" ] || { echo "expressive: the pipeline did not unpack the engine"; exit 1; }
peak=$(grep 'Maximum resident' "$work/time.txt" | awk '{print $NF}')
rm -rf "$work/out" "$work/joined.zip" "$work/data" "$work/parts"
awk -v b="$best_base" -v o="$best_ours" -v p="$peak" 'BEGIN {
  printf "expressive install pipeline, 2 GiB in 5 parts: baseline (cat + bsdtar -xf) %.2f s, kiv %.2f s, ratio %.2fx (aim: 1.1x or less, %s)\n", b, o, o / b, (o / b <= 1.1) ? "met" : "NOT met"
  printf "expressive install pipeline peak memory (kiv and its bsdtar): %.1f MiB (aim: 64 MiB or less, %s)\n", p / 1024, (p / 1024 <= 64) ? "met" : "NOT met"
}'

# The sidecar: the published checkout with its environment prepared once.
data="$work/sidecar"
home="$work/home"
mkdir -p "$data/kiv/engines/expressive-poc" "$home/.local/bin"
cp -r "$build/expressive/tree/index-tts" "$data/kiv/engines/expressive-poc/"
ln -s "$root/.venv/bin/uv" "$home/.local/bin/uv"
export UV_CACHE_DIR="$work/uv-cache"
"$driver" prepare "$data" "$home"
checkout="$data/kiv/engines/expressive-poc/index-tts"
runs=5

sidecar_figures() {
  ours_best=$("$driver" start "$data" "$home" "$runs" | sort -g | head -1)
  direct_best=999999
  for _ in $(seq $runs); do
    t0=$(now)
    (cd "$checkout" && KIV_EXPRESSIVE_ENGINE_ROOT="$checkout" PYTHONIOENCODING=utf-8 PYTHONUTF8=1 \
      exec .venv/bin/python "$data/kiv/engines/expressive-poc/server.py" >/dev/null 2>&1) &
    pid=$!
    until curl -sf http://127.0.0.1:47638/status >/dev/null 2>&1; do sleep 0.01; done
    t1=$(now)
    kill "$pid"; wait "$pid" 2>/dev/null || true
    while curl -s http://127.0.0.1:47638/status >/dev/null 2>&1; do sleep 0.01; done
    direct_best=$(smaller "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$direct_best")
  done
  awk -v d="$direct_best" -v o="$ours_best" 'BEGIN {
    printf "expressive sidecar start to first /status, prepared environment: server.py directly %.2f s, kiv %.2f s, ratio %.2fx (aim: 1.2x or less, %s)\n", d, o, o / d, (o / d <= 1.2) ? "met" : "NOT met"
  }'
}
export -f sidecar_figures now smaller
export driver data home checkout runs
if unshare -n true 2>/dev/null; then
  unshare -n bash -c 'ip link set lo up && sidecar_figures'
else
  sidecar_figures
fi
