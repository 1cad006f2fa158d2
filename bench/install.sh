#!/usr/bin/env bash
# The runtime installation pipeline (join five parts and extract the archive
# while their digests are checked) on a generated 2 GiB archive, against
# cat + bsdtar -xf of the same parts in the same run: the two steps no
# installation can avoid, so the verification has to hide behind them. Prints the time ratio and peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
driver="$build/host/kiv_install_bench"
[ -x "$driver" ] || { echo "install: $driver is missing (build first)"; exit 1; }

work="$build/bench-install"
rm -rf "$work"
mkdir -p "$work/src"
trap 'rm -rf "$work"' EXIT

# 2 GiB of content that does not compress: 32 files of 64 MiB, stored.
for i in $(seq -w 1 32); do
  head -c $((64 << 20)) /dev/urandom > "$work/src/blob$i"
done
(cd "$work/src" && zip -q -0 -r ../archive.zip .)
rm -rf "$work/src"
size=$(stat -c %s "$work/archive.zip")
part=$(( (size + 4) / 5 ))
split -d -a 3 --numeric-suffixes=1 -b "$part" "$work/archive.zip" "$work/kiv-runtime.zip."
rm "$work/archive.zip"
parts=("$work"/kiv-runtime.zip.00[1-5])
: > "$work/table"
for p in "${parts[@]}"; do
  echo "$(stat -c %s "$p") $(sha256sum "$p" | cut -d' ' -f1)" >> "$work/table"
done

now() { date +%s.%N; }
peak_kib() { grep 'Maximum resident' "$1" | awk '{print $NF}'; }

baseline() {
  rm -rf "$work/out" "$work/joined.zip" && mkdir "$work/out"
  cat "${parts[@]}" > "$work/joined.zip"
  /usr/bin/bsdtar -xf "$work/joined.zip" -C "$work/out"
}
ours() {
  rm -rf "$work/out" "$work/joined.zip"
  /usr/bin/time -v -o "$work/time.txt" "$driver" "$work/table" "$work/joined.zip" "$work/out" "${parts[@]}"
}

# Warm the page cache once, then alternate and keep each side's best of three.
# Each timed run starts with the earlier run's writes on the disk, so neither
# side pays for the other's writeback.
elapsed() { local t0 t1; t0=$(now); "$@"; t1=$(now); awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'; }
smaller() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b) ? a : b }'; }
baseline
best_base=999999 best_ours=999999
for _ in 1 2 3; do
  sync
  best_base=$(smaller "$(elapsed baseline)" "$best_base")
  sync
  best_ours=$(smaller "$(elapsed ours)" "$best_ours")
done
peak=$(peak_kib "$work/time.txt")
awk -v b="$best_base" -v o="$best_ours" -v p="$peak" 'BEGIN {
  printf "install pipeline, 2 GiB in 5 parts: baseline (cat + bsdtar -xf) %.2f s, kiv %.2f s, ratio %.2fx (aim: 1.05x or less, %s)\n", b, o, o / b, (o / b <= 1.05) ? "met" : "NOT met"
  printf "install pipeline peak memory (kiv and its bsdtar): %.1f MiB (aim: 64 MiB or less, %s)\n", p / 1024, (p / 1024 <= 64) ? "met" : "NOT met"
}'
