// The expressive engine's Python environment, <checkout>/.venv, made by uv
// from the project files that come with the engine archive.
//
//   auto python = kiv::prepare_expressive_environment(env);   // <checkout>/.venv/bin/python, or the French error text
//
// Every call first finds uv (<home>/.local/bin/uv, else uv on PATH, else
// uv's pinned wheel installed into <home>/.local/bin). A prepared
// environment (marker <engine>/.kiv-expressive-environment-v1 and the
// interpreter present) is returned at once. Otherwise the setup log
// <engine>/logs/expressive-setup.log is reset and these commands run in
// <checkout>, each appending its output to the log:
//   1. uv venv --allow-existing --system-site-packages --python <base python> .venv
//   2. uv sync --locked
//   3. uv pip install --python <interpreter> --no-deps --require-hashes --no-index --find-links wheels
//                     -r sidecar-requirements.txt      (the wheels come with the engine archive)
//   4. <interpreter> -c "import indextts, torch, fastapi, uvicorn, multipart"
// and the marker is written ("ready\n"). Nothing is retried; a failure
// leaves what the commands made and no marker. One preparation runs at a
// time per engine folder (a lock on <engine>/.kiv-expressive-environment.lock,
// waited for); every command dies with the host.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/expressive_engine.h"

namespace kiv {

std::expected<std::filesystem::path, std::string> prepare_expressive_environment(const ExpressiveEnvironment& env);

// True when `program --version` starts and exits with 0 (a bare name is
// looked up on PATH); its output is discarded.
bool ensure_uv(const std::filesystem::path& program);

// Runs one setup command in `cwd` with both output streams appended to
// `log`. Failure texts: the log cannot be opened, the program cannot start
// ("Impossible de lancer uv : {}"), or its exit status with the log's path
// ("Préparation des dépendances échouée (exit code: N). Journal : <log>").
std::expected<void, std::string> run_uv_sync(const std::filesystem::path& program, const std::filesystem::path& cwd,
                                             const std::filesystem::path& log, const std::vector<std::string>& args);

// Fetches uv's wheel from env.uv_wheel_url, checks its SHA-256 against
// env.uv_wheel_sha256 before anything else, and puts its uv binary at
// <home>/.local/bin/uv. Answers the installed program, or the French text.
std::expected<std::filesystem::path, std::string> install_uv(const ExpressiveEnvironment& env,
                                                             const std::filesystem::path& home);

}  // namespace kiv
