#!/usr/bin/env bash
# The interface's text and audio modules in Node: cleaning and chunking of a
# 1 MB and a 10 MB book, the in-page WAV join of one hour of segments, and the
# memory of a whole export of two hours of speech.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
frontend/node_modules/.bin/esbuild bench/document_text.ts --bundle --platform=node --format=esm \
  --log-level=warning --outfile="$out/document_text.mjs"
node --expose-gc "$out/document_text.mjs" text
# Each join runs in a process of its own so that its peak memory is its own.
node --expose-gc "$out/document_text.mjs" join
node --expose-gc "$out/document_text.mjs" export
