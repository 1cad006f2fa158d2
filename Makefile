# Kiv: `make run` starts the application, `make test` runs every test suite.
# Both install what they need first (scripts/setup.sh is idempotent).
BUILD ?= build
VENV := $(CURDIR)/.venv
PY := $(VENV)/bin/python
# The Node.js the set-up installs where the machine has none recent enough
# comes first for every step (the folder is absent otherwise).
export PATH := $(VENV)/node/bin:$(PATH)

.PHONY: setup configure build run test test-one lint format bench backend clean

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_PYTHON=$(PY) >/dev/null

build: configure
	@cmake --build $(BUILD)

# The speech service alone, as an installed runtime holds it: the stand-in
# engines and the preset voices the build makes (scripts/backend.sh).
backend: configure
	@cmake --build $(BUILD) --target kiv_presets
	@bash scripts/backend.sh $(BUILD)

run: build
	@bash scripts/run.sh $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure --timeout 900 -j$$(nproc)

# One test: a ctest entry, a pytest file or test, a vitest file or a GoogleTest
# filter, e.g. `make test-one T=frontend/tests/lib/chunk.test.ts`.
test-one: build
	@bash scripts/test-one.sh $(BUILD) '$(T)'

# The three languages' linters and formatters, as CI runs them; `make format`
# rewrites what the formatters would change.
CXX_SOURCES = $(shell git ls-files 'host/*.cpp' 'host/*.h' 'bench/*.cpp')

lint: setup
	@$(VENV)/bin/ruff check .
	@cd frontend && node node_modules/eslint/bin/eslint.js --max-warnings 0 . && node node_modules/prettier/bin/prettier.cjs --check --log-level warn src tests e2e
	@clang-format --dry-run -Werror $(CXX_SOURCES)

format: setup
	@$(VENV)/bin/ruff check --fix-only --quiet .
	@cd frontend && node node_modules/prettier/bin/prettier.cjs --write --log-level warn src tests e2e
	@clang-format -i $(CXX_SOURCES)

bench: build
	@bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
