// The backend's two scripts, stored in the host byte for byte at build time
// (from backend/main.py and backend/ai_provenance.py), and their deployment
// into a runtime folder.
//
//   auto sync = kiv::sync_backend_scripts(runtime);
//   if (!sync) return fail(sync.error());          // English, or the French clean-up text
//   if (sync->scripts_changed) restart_the_running_backend();
//
// After a successful call the runtime's main.py and ai_provenance.py equal the
// stored texts and none of obsolete_engine_paths(runtime) exists. A script
// that is already equal is not written (it keeps its modification time).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv {

// The stored texts (UTF-8).
std::string_view stored_main_py();
std::string_view stored_ai_provenance_py();

struct ScriptSync {
    bool scripts_changed = false;   // a script was written, or main.py was patched
    bool obsolete_removed = false;  // at least one obsolete folder was deleted
};

// In order: main.py, ai_provenance.py (each written through a temporary file
// renamed into place when it differs), the attention patch of main.py
// (attention="sdpa" -> "eager"), then the deletion of the obsolete folders
// (a link there is removed as a link; a regular file is an error). Stops at
// the first failure; what was done before stays done. Failure texts:
//   "Failed to sync backend script <path>: <system text>"
//   "Failed to sync AI provenance module <path>: <system text>"
//   "Failed to read backend script <path>: <system text>"
//   "Failed to patch backend script <path>: <system text>"
//   "Impossible de nettoyer l'ancien moteur local (<path>): <system text>. Fermez Kiv complètement, ..."
std::expected<ScriptSync, std::string> sync_backend_scripts(const std::filesystem::path& runtime);

}  // namespace kiv
