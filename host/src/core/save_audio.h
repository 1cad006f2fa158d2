// Saving a finished audio file where the user chooses: the proposed name is
// made safe, the native save dialog (the shell's) is opened with it, and the
// bytes are written to the chosen path.
//
//   auto request = kiv::prepare_save_audio(file_name, bytes.size());  // or "Le fichier audio est vide."
//   // ... the shell shows the dialog for *request ...
//   auto saved = kiv::write_saved_audio(chosen_path, bytes);          // the path as text
//
// Large files the page holds as a Blob are not handed over as bytes: the web
// view downloads the Blob's blob: address into a temporary file beside the
// chosen path, which is then flushed and renamed into place. A download the
// page starts itself goes the same way to a free name of the download folder.
//
//   auto target = kiv::begin_downloaded_audio(chosen_path, size);    // space checked, temporary file reserved
//   ... the web view downloads into target->file.temp ...
//   auto saved = kiv::finish_downloaded_audio(*target, failure);      // the path as text, or the reason
//
// Every save of a download is counted from its begin to its finish: the
// window's close waits for them (saves_in_flight), then removes what is left
// (abandon_saves_in_flight).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/user_file_write.h"

namespace kiv {

inline constexpr std::string_view SAVE_DIALOG_TITLE = "Enregistrer l'audio Kiv";
inline constexpr std::string_view DEFAULT_AUDIO_FILE_NAME = "kiv_audio.wav";
inline constexpr std::string_view SAVE_CANCELLED = "save_cancelled";
inline constexpr std::string_view EMPTY_AUDIO_TEXT = "Le fichier audio est vide.";
inline constexpr std::string_view WRITE_FAILED_TEXT = "Impossible d'écrire le fichier audio : ";
inline constexpr std::string_view SAVES_CLOSED_TEXT = "Kiv se ferme : enregistrement refusé";

struct SaveFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot, lower case
};

struct SaveDialogRequest {
    std::string title;
    std::string proposed_name;
    std::vector<SaveFilter> filters;
};

// A name every file system accepts: forbidden characters and control
// characters become "_", white space then full stops are trimmed from both
// ends, an empty result becomes "kiv_audio.wav", and a reserved device stem
// (CON, NUL, COM1...) gets a leading "_".
std::string safe_audio_file_name(std::string_view file_name);

// The safe name's extension, lower-cased; "wav" when it has none.
std::string audio_file_extension(std::string_view safe_name);

// What the dialog shows, or the failure for empty bytes.
std::expected<SaveDialogRequest, std::string> prepare_save_audio(std::string_view file_name, std::size_t byte_count);

// Creates the chosen path's folder and writes the bytes there (replacing an
// existing file); answers the path as text (lossily converted to UTF-8).
std::expected<std::string, std::string> write_saved_audio(const std::filesystem::path& chosen,
                                                          std::span<const std::uint8_t> bytes);

// True for a blob: address made by the application's own page.
bool is_app_blob_url(std::string_view url);

// Why the web view's download failed, as the shell sorts the engine's error.
enum class DownloadFailureKind {
    blob_missing,     // the blob: address is unknown to the engine (revoked, or never made)
    blob_unreadable,  // the engine could not read the Blob's bytes
    write_stopped,    // the engine stopped writing the file (a write that failed, a cancelled download)
    engine_gone,      // the engine's network process ended during the download
    other,
};

struct DownloadFailure {
    DownloadFailureKind kind = DownloadFailureKind::other;
    std::string text;  // the engine's own text, often empty
};

// A download under way into a temporary file beside its destination.
struct DownloadTarget {
    FileReplacement file;
    std::uint64_t size = 0;      // the bytes expected (0: not known)
    bool reserved_name = false;  // the destination is an empty file made for it, removed when it fails
    std::uint64_t id = 0;        // its place among the saves in flight
};

// The reason of a failed download in words, never empty: a full disk says so
// (disk_full_message) when `free` bytes cannot hold `size`.
std::string download_failure_reason(const DownloadFailure& failure, const std::filesystem::path& folder,
                                    std::uint64_t size, std::optional<std::uint64_t> free);

// Creates the chosen path's folder, checks that `size` bytes fit there and
// reserves the temporary file beside it.
std::expected<DownloadTarget, std::string> begin_downloaded_audio(const std::filesystem::path& chosen,
                                                                  std::uint64_t size);

// A download the page started (suggested name, size when known) goes to
// `folder` (created when missing) under a free name: an existing file is
// never replaced (reserve_free_name).
std::expected<DownloadTarget, std::string> begin_page_download(const std::filesystem::path& folder,
                                                               std::string_view suggested_name, std::uint64_t size);

// After the download: puts the file in place and answers the path as text;
// a failed download (`failure`), an empty file or a save abandoned at the
// close removes the temporary file (and a reserved name) and leaves the
// destination untouched. Callable from any thread.
std::expected<std::string, std::string> finish_downloaded_audio(const DownloadTarget& target,
                                                                const std::optional<DownloadFailure>& failure);

// Saves begun and not finished yet.
std::size_t saves_in_flight();

// The window is closing: saves that begin from now on are refused.
void close_saves();
bool saves_closed();

// At the end of the close, once the downloads were stopped: the saves still
// in flight fail, their temporary files (and reserved names) are removed.
void abandon_saves_in_flight();

// A path as UTF-8 text, invalid bytes replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

}  // namespace kiv
