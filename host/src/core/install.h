// The runtime installation: download the five archive parts (resumed,
// checked by SHA-256), join them, extract the archive with bsdtar into
// <data>/runtime_installing, check it, and swap it in place of <data>/runtime.
// An installed runtime that passes its check is only verified.
//
//   auto reply = kiv::install_runtime(sink, locale);  // "Installation started" / "Installation démarrée"
//   // then, from a detached worker thread, through `sink`:
//   //   install-status (text), install-progress (0..100), and exactly one
//   //   install-error (text) or install-success (text) at the end.
//
// The extracted tree must keep its links inside the runtime (links into the
// system's /usr excepted) and reaches the disk before the swap; a backup left
// beside a present runtime by a cut swap is removed at the start.
//
// One installation at a time: a second request while one runs is refused in
// its reply only (no event: the listeners see exactly one terminal event per
// run), and runtime_install_active() lets the backend start refuse meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/archive.h"
#include "core/data_lock.h"
#include "core/disk_space.h"
#include "core/download.h"
#include "core/install_events.h"

namespace kiv {

// What a run depends on. default_install_environment() gives the product's
// (the user's data folder, port 47637, the published archive); tests replace
// members.
struct InstallEnvironment {
    // The folder that holds "kiv" (and the former folder), or the failure text.
    std::function<std::expected<std::filesystem::path, std::string>()> data_root;
    // Moves <root>/Dorvo to <root>/kiv when only the former exists.
    std::function<std::expected<void, std::string>(const std::filesystem::path& root)> migrate_legacy_folder;
    std::function<void()> stop_backend;
    // One probe of the backend's port (250 ms connection time-out).
    std::function<bool()> backend_port_busy;
    std::function<std::expected<void, std::string>(const std::filesystem::path& runtime)> check_runtime_integrity;
    std::function<std::expected<void, std::string>(const std::filesystem::path& runtime)> sync_backend_scripts;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Forces the extracted tree to disk before the swap removes the old runtime.
    std::function<std::expected<void, std::string>(const std::filesystem::path& tree)> flush_tree = kiv::flush_tree;
    // The data folder belongs to one process at a time.
    std::function<std::expected<void, DataLockError>(const std::filesystem::path& data)> lock_data_folder =
        kiv::lock_data_folder;
    // Room left for the user in the file system of the data folder.
    std::function<std::expected<std::uint64_t, std::string>(const std::filesystem::path& data)> free_space =
        kiv::free_space;

    std::string base_url;  // parts are <base_url>/<remote_base>.zip.NNN
    std::string remote_base = "kiv-runtime";
    std::vector<ArchivePart> parts;   // expected size and SHA-256 of each part
    std::uint64_t unpacked_size = 0;  // the bytes the archive's files take once extracted
    DownloadLimits limits;
    std::filesystem::path tar = std::filesystem::path(BSDTAR_PATH);
};

InstallEnvironment default_install_environment();

// The local part files <data>/kiv-runtime.zip.001 ... .005.
std::vector<std::filesystem::path> part_file_names(const std::filesystem::path& data, std::size_t count = 5);

// The remote address of part n (1-based).
std::string runtime_part_url(const InstallEnvironment& env, int n);

// True while an installation runs (start_backend and restart_backend refuse then).
bool runtime_install_active();

// The command body: starts the worker on a detached thread and answers at
// once with the start text, or refuses (error text, no event) while another
// installation runs.
std::expected<std::string, std::string> install_runtime(EventSink sink, const std::optional<std::string>& locale,
                                                        InstallEnvironment env = default_install_environment());

// The whole run on the calling thread (the command's worker body). Sends its
// events through `sink`; ends with exactly one install-error or install-success.
// Callers hold the installation slot (install_runtime does).
void install_runtime_worker(const EventSink& sink, bool is_en, const InstallEnvironment& env);

}  // namespace kiv
