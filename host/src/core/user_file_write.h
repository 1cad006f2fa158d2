// Writing a file that holds the user's data (saved audio, voice recordings):
// the bytes go to a temporary file in the same folder, which is flushed and
// then renamed over the destination, so the destination is either the old
// content or the complete new one, never a partial file.
//
//   if (auto done = kiv::replace_file_contents(path, bytes); !done) fail(done.error());
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace kiv {

// The system's text for an errno value: "No such file or directory (os error 2)".
std::string system_error_text(int error_number);

// Replaces (or creates) `path` with `bytes`. The folder must exist. A failure
// leaves the destination untouched and removes the temporary file.
std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes);

// Creates `folder` with all missing ancestors (an existing folder is fine).
std::expected<void, std::string> create_folder_tree(const std::filesystem::path& folder);

}  // namespace kiv
