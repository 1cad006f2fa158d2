/*
 * Brings a runtime folder in line with the script texts built into the host, then clears old
 * engine folders out of it. Each step works on the disk state left by the one before: the
 * attention patch reads main.py back after the sync. The first error ends the run, and its text
 * names the path concerned. On success the caller learns what changed through the two flags.
 */
#include "core/backend_scripts.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include "core/runtime_check.h"
#include "core/user_file_write.h"
#include "linux/files.h"
#include "linux/process.h"

namespace kiv {
namespace {

// Makes `path` hold `stored`; answers whether it wrote.
std::expected<bool, std::string> sync_one(const std::filesystem::path& path, std::string_view stored,
                                          std::string_view failure) {
    // A file that is missing or cannot be read counts as different, so the read error is dropped
    // and the write below decides the outcome.
    if (auto current = os::read_whole_file(path); current && *current == stored) return false;
    if (auto written = replace_file_contents(path, stored); !written)
        return std::unexpected(std::string(failure) + " " + path.string() + ": " + written.error());
    return true;
}

// `from` must not be empty: it would match at every position and the loop would never end. The
// search resumes after the inserted text, so a `to` that contains `from` is not replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string cleanup_text(const std::filesystem::path& path, const std::string& detail) {
    return "Impossible de nettoyer l'ancien moteur local (" + path.string() + "): " + detail +
           ". Fermez Kiv complètement, attendez quelques secondes, puis relancez l'application.";
}

}  // namespace

std::expected<ScriptSync, std::string> sync_backend_scripts(const std::filesystem::path& runtime) {
    ScriptSync result;
    const auto main_py = runtime / "main.py";

    auto main_written = sync_one(main_py, stored_main_py(), "Failed to sync backend script");
    if (!main_written) return std::unexpected(main_written.error());
    auto provenance_written =
        sync_one(runtime / "ai_provenance.py", stored_ai_provenance_py(), "Failed to sync AI provenance module");
    if (!provenance_written) return std::unexpected(provenance_written.error());
    result.scripts_changed = *main_written || *provenance_written;

    // The clone engine must run with eager attention.
    auto text = os::read_whole_file(main_py);
    if (!text) return std::unexpected("Failed to read backend script " + main_py.string() + ": " + text.error());
    std::string patched = *text;
    replace_all(patched, "attention=\"sdpa\"", "attention=\"eager\"");
    replace_all(patched, "attention='sdpa'", "attention='eager'");
    // Without either sdpa spelling the texts are equal and main.py is not rewritten.
    if (patched != *text) {
        if (auto written = replace_file_contents(main_py, patched); !written)
            return std::unexpected("Failed to patch backend script " + main_py.string() + ": " + written.error());
        result.scripts_changed = true;
    }

    for (const auto& path : obsolete_engine_paths(runtime)) {
        auto removed = remove_folder_if_present(path);
        if (!removed) return std::unexpected(cleanup_text(path, removed.error()));
        // Once true it stays true, even when a later folder was already absent.
        result.obsolete_removed = result.obsolete_removed || *removed;
    }
    return result;
}

}  // namespace kiv
