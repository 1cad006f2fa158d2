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
// chosen path, which is then flushed and renamed into place.
//
//   auto target = kiv::begin_downloaded_audio(chosen_path);          // folder made, temporary file reserved
//   ... the web view downloads into target->temp ...
//   auto saved = kiv::finish_downloaded_audio(*target, failure);      // the path as text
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

// Creates the chosen path's folder and reserves the temporary file beside it.
std::expected<FileReplacement, std::string> begin_downloaded_audio(const std::filesystem::path& chosen);

// After the download: puts the file in place and answers the path as text;
// a failed download (its text in `failure`) or an empty file removes the
// temporary file and leaves the chosen path untouched.
std::expected<std::string, std::string> finish_downloaded_audio(const FileReplacement& target,
                                                                const std::optional<std::string>& failure);

// A path as UTF-8 text, invalid bytes replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

}  // namespace kiv
