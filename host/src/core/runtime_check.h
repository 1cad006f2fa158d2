// Whether a runtime folder can run the backend, and the folders that earlier
// runtime versions held and that the current one no longer uses.
//
//   kiv::check_runtime_integrity(runtime);   // ok, "runtime_backend_missing", or
//                                            // "runtime_native_missing: venv/lib/..., ..."
//   auto ok = kiv::check_runtime(kiv::runtime_dir());   // the command: true or false, never an error
//   for (auto& p : kiv::obsolete_engine_paths(runtime)) ...   // 18 folders, fixed order
//
// The check looks at presence only (regular files, links followed): no size,
// no digest, no version; it does not look at python-base or ai_provenance.py.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// <root>/venv/lib/python3.11/site-packages.
std::filesystem::path runtime_site_packages(const std::filesystem::path& root);

// The native files of the runtime's numeric packages (CPython 3.11 on x86-64
// Linux, processor build), relative to site-packages, in the order they are
// checked and reported.
inline constexpr std::array<std::string_view, 5> RUNTIME_NATIVE_FILES = {
    "torch/_C.cpython-311-x86_64-linux-gnu.so",
    "torch/lib/libc10.so",
    "torch/lib/libtorch_cpu.so",
    "numpy/core/_multiarray_umath.cpython-311-x86_64-linux-gnu.so",
    "torchaudio/lib/libtorchaudio.so",
};

// <root>/venv/bin/python when it is an existing file, otherwise
// <root>/venv/bin/python3 (whether or not that exists).
std::filesystem::path backend_python_path(const std::filesystem::path& root);

// Fails with "runtime_backend_missing" when the interpreter or main.py is
// missing (the native files are then not examined), else with
// "runtime_native_missing: " and the missing native files as paths relative
// to `root`, joined with ", ".
std::expected<void, std::string> check_runtime_integrity(const std::filesystem::path& root);

// The command check_runtime: true exactly when the runtime folder is known
// and passes the integrity check. It never fails and never says why. When it
// answers true and no installation runs, a <data>/runtime_previous left
// beside the runtime by a cut swap is removed (best effort).
std::expected<bool, std::string> check_runtime(const std::expected<std::filesystem::path, std::string>& runtime);

// The 18 obsolete folders of earlier runtime versions, joined to `root`:
// model caches (under .cache), packages (under venv/lib/python3.11/site-packages)
// and clone-engine weights (under comfyUI).
std::vector<std::filesystem::path> obsolete_engine_paths(const std::filesystem::path& root);

}  // namespace kiv
