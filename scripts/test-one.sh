#!/usr/bin/env bash
# Runs one test, found by the shape of its name:
#   a ctest entry          make test-one T=window_reader
#   a pytest file or test  make test-one T=backend/tests/test_provenance.py::test_golden_chunk_layout
#   a vitest file          make test-one T=frontend/tests/lib/chunk.test.ts
#   a GoogleTest case      make test-one T='FetchPart.*'
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m -- "$1")  # relative to the checkout, as make gives it
t=${2:-}
if [ -z "$t" ]; then
  echo "usage: make test-one T=<ctest entry | pytest path[::test] | vitest file | GoogleTest filter>" >&2
  exit 2
fi
py=${KIV_PYTHON:-$PWD/.venv/bin/python}

if (cd "$build" && ctest -N -R "^${t}\$" | grep -q "Total Tests: [1-9]"); then
  cd "$build" && exec ctest --output-on-failure -R "^${t}\$"
fi
case "$t" in
  *.py | *.py::*)
    exec env KIV_BUILD_DIR="$build" "$py" -m pytest -q -p no:cacheprovider "$t" ;;
  frontend/*.ts | frontend/*.tsx)
    cd frontend && exec node node_modules/vitest/vitest.mjs run "${t#frontend/}" ;;
  *.ts | *.tsx)
    cd frontend && exec node node_modules/vitest/vitest.mjs run "$t" ;;
  *.mjs)
    cd frontend && exec env KIV_PYTHON="$py" KIV_BUILD_DIR="$build" node --test "${t#frontend/}" ;;
esac
# Anything else is a GoogleTest filter over the host's core tests, run with the
# environment ctest gives them. A filter that selects no test is an error: it
# would otherwise pass having run nothing.
core_tests="$build/host/kiv_core_tests"
if ! "$core_tests" --gtest_list_tests --gtest_filter="$t" | grep -q '^  '; then
  echo "test-one: '$t' matches no ctest entry (ctest -N in $build lists them), no test file and no GoogleTest case" >&2
  exit 1
fi
exec env KIV_SOURCE_DIR="$PWD" KIV_BUILD_DIR="$build" KIV_PYTHON="$py" "$core_tests" --gtest_filter="$t"
