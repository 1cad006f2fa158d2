/*
 * Decides whether a runtime folder can be used by looking for its files, and names the folders
 * that are no longer needed. check_runtime is the outer call: it reduces the detailed result of
 * check_runtime_integrity to true or false and, after a success, may clear a leftover backup. The
 * paths under site-packages are built from one constant.
 */
#include "core/runtime_check.h"

#include <system_error>

#include "core/archive.h"
#include "core/install.h"

namespace kiv {
namespace {

// The error_code overload keeps an unreadable or absent path from throwing: it counts as no file,
// as do a directory and a dangling link.
bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

constexpr std::string_view kSitePackages = "venv/lib/python3.11/site-packages";

}  // namespace

std::filesystem::path runtime_site_packages(const std::filesystem::path& root) { return root / kSitePackages; }

// The python3 fallback is returned untested, so a caller must check the result itself, as
// check_runtime_integrity does.
std::filesystem::path backend_python_path(const std::filesystem::path& root) {
    auto python = root / "venv" / "bin" / "python";
    if (is_file(python)) return python;
    return root / "venv" / "bin" / "python3";
}

std::expected<void, std::string> check_runtime_integrity(const std::filesystem::path& root) {
    if (!is_file(backend_python_path(root)) || !is_file(root / "main.py"))
        return std::unexpected(std::string("runtime_backend_missing"));
    // Gathers every missing file before failing, so one answer lists them all; an empty string
    // afterwards means none was missing.
    std::string missing;
    for (std::string_view native : RUNTIME_NATIVE_FILES) {
        const auto relative = std::filesystem::path(kSitePackages) / native;
        if (is_file(root / relative)) continue;
        if (!missing.empty()) missing += ", ";
        missing += relative.string();
    }
    if (!missing.empty()) return std::unexpected("runtime_native_missing: " + missing);
    return {};
}

std::expected<bool, std::string> check_runtime(const std::expected<std::filesystem::path, std::string>& runtime) {
    // The order matters: the path is dereferenced only once `runtime` is known to hold one. A
    // folder that fails returns here, before any backup is touched.
    if (!runtime || !check_runtime_integrity(*runtime)) return false;
    // A swap cut while it deleted the old runtime left it beside this one; an
    // installation in progress owns that folder.
    if (!runtime_install_active()) (void)remove_leftover_backup(runtime->parent_path(), *runtime);
    return true;
}

// Only builds paths: nothing is tested for existence or deleted here.
std::vector<std::filesystem::path> obsolete_engine_paths(const std::filesystem::path& root) {
    static constexpr std::string_view kF5Base = "models--SWivid--F5-TTS";
    static constexpr std::string_view kF5French = "models--RASPIAUDIO--F5-French-MixedSpeakers-reduced";
    static constexpr std::string_view kWhisperTurbo = "models--openai--whisper-large-v3-turbo";
    const auto hub = root / ".cache" / "huggingface" / "hub";
    const auto site = runtime_site_packages(root);
    const auto qwen = root / "comfyUI" / "models" / "qwen-tts";
    return {
        hub / kF5French,
        hub / kF5Base,
        root / ".cache" / "huggingface" / kWhisperTurbo,
        root / ".cache" / "huggingface" / ".locks" / kWhisperTurbo,
        hub / ".locks" / kF5French,
        hub / ".locks" / kF5Base,
        site / "f5_tts",
        site / "cached_path",
        site / "demucs",
        site / "pyannote",
        site / "pyannoteai",
        site / "pyannote_audio-4.0.4.dist-info",
        qwen / "Qwen3-TTS-12Hz-0.6B-Base",
        qwen / "Qwen3-TTS-12Hz-1.7B-CustomVoice",
        qwen / "Qwen3-TTS-12Hz-1.7B-VoiceDesign",
        hub / "models--Qwen--Qwen3-TTS-12Hz-0.6B-Base",
        hub / "models--Qwen--Qwen3-TTS-12Hz-1.7B-CustomVoice",
        hub / "models--Qwen--Qwen3-TTS-12Hz-1.7B-VoiceDesign",
    };
}

}  // namespace kiv
