// Where the application keeps its files: one per-user folder <data> =
// <data home>/kiv (the data home is $XDG_DATA_HOME, else $HOME/.local/share),
// with the runtime in <data>/runtime. A former version kept the same content
// in <data home>/Dorvo; migrate_legacy_folder moves it once.
//
//   auto runtime = kiv::runtime_dir();                 // or "HOME env var not found"
//   auto root = kiv::data_root();                      // the folder that holds kiv/ and Dorvo/
//   kiv::migrate_legacy_folder(*root);                 // Dorvo -> kiv when only Dorvo exists
//   kiv::create_private_directories(*runtime / "logs");  // missing folders made with mode 0700
//
// Layout of <data>: kiv-runtime.zip(.001-.005) while downloading,
// runtime_installing/ and runtime_previous/ during an installation,
// runtime/ (python-base/, venv/, main.py, ai_provenance.py, presets/, .cache/,
// comfyUI/, logs/backend.log), voices/<id>.wav, engines/expressive-poc/.
// Computing a path creates nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv {

inline constexpr std::string_view DATA_FOLDER_NAME = "kiv";
inline constexpr std::string_view LEGACY_DATA_FOLDER_NAME = "Dorvo";
// The web view keeps its own files (local storage, HSTS, caches) in folders
// named after the application identifier, never in <data>: the former
// folder's migration must still find <data> absent on a first start.
inline constexpr std::string_view WEB_VIEW_FOLDER_NAME = "app.kiv.desktop";

// The user's data home, the folder that holds <data> and the former folder.
// Fails with "HOME env var not found".
std::expected<std::filesystem::path, std::string> data_root();

// <data> = <data home>/kiv. Fails with "HOME env var not found".
std::expected<std::filesystem::path, std::string> app_data_dir();

// <data>/runtime. Fails with "HOME env var not found".
std::expected<std::filesystem::path, std::string> runtime_dir();

// The same, below a given data home (tests, and callers that read it once).
std::filesystem::path app_data_dir_in(const std::filesystem::path& root);
std::filesystem::path runtime_dir_in(const std::filesystem::path& root);

// Moves <root>/Dorvo to <root>/kiv with one rename when nothing exists at
// <root>/kiv and the former folder does; otherwise does nothing. Fails with
// the system's text of a refused rename; both folders then stay as they were.
std::expected<void, std::string> migrate_legacy_folder(const std::filesystem::path& root);

// The web view's data and cache folders, <data home>/app.kiv.desktop and
// <cache home>/app.kiv.desktop, created (or tightened) with mode 0700.
struct WebViewFolders {
    std::filesystem::path data;
    std::filesystem::path cache;
};
std::expected<WebViewFolders, std::string> prepare_web_view_folders();

// Like create_private_directories, and the folder itself, when it existed
// already, is tightened to 0700 (<data>, which an earlier program may have
// made readable by all). Fails with the system's text.
std::expected<void, std::string> create_private_folder(const std::filesystem::path& folder);

// Tightens <data> to 0700 when it exists; creates nothing. Best effort.
void tighten_data_folder();

// Creates the folder and its missing parents, each new one with mode 0700
// (the user's data stays private); existing folders keep their mode. Fails
// with the system's text.
std::expected<void, std::string> create_private_directories(const std::filesystem::path& path);

}  // namespace kiv
