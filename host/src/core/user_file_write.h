// Writing files, making and removing folders. A file is written to a temporary file in
// the same folder, which is flushed and then renamed over the destination,
// so the destination holds either its old content or the complete new one,
// never a partial file (saved audio, voice recordings, backend scripts,
// pyvenv.cfg).
//
//   if (auto done = kiv::replace_file_contents(path, bytes); !done) fail(done.error());
//   kiv::create_folder_tree(chosen.parent_path());          // missing folders, usual mode
//   kiv::create_folder_tree(data / "voices", 0700);         // missing folders, private
//   auto removed = kiv::remove_folder_if_present(leftover);  // true when something went
//
// Failures are the system's text ("No such file or directory").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kiv {

// The failure text for a destination that exists but is no regular file (a
// link, a pipe, a device).
inline constexpr std::string_view NOT_A_REGULAR_FILE_TEXT = "Not a regular file";

// Replaces (or creates) `path` with `bytes`. A replaced file keeps its mode; a
// new one gets the usual mode (0666 less the umask). The temporary name
// (".kiv-<12 hex>.tmp") does not depend on the destination's, so any name the
// folder accepts can be written. A destination that is not a regular file
// (folder: "Is a directory"; link, pipe, device: NOT_A_REGULAR_FILE_TEXT) is
// refused untouched. The folder must exist. A failure leaves the destination
// untouched and removes the temporary file.
std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path, std::string_view bytes);
std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes);

// A file written by someone else (the web view's download) under a temporary
// name beside its destination, then put in place like replace_file_contents
// does: flushed, given the replaced file's mode (or the usual mode), renamed.
//
//   auto pending = kiv::reserve_file_replacement(path);  // empty file at pending->temp
//   ... the writer fills pending->temp ...
//   auto done = kiv::commit_file_replacement(*pending);   // or abandon_file_replacement
struct FileReplacement {
    std::filesystem::path destination;
    std::filesystem::path temp;
    mode_t mode = 0;  // what the destination gets
};

// Refuses a destination that is no regular file (as replace_file_contents
// does) and creates an empty temporary file beside it.
std::expected<FileReplacement, std::string> reserve_file_replacement(const std::filesystem::path& path);
// Flushes the temporary file, gives it the mode and renames it over the
// destination; on failure the temporary file is removed.
std::expected<void, std::string> commit_file_replacement(const FileReplacement& replacement);
void abandon_file_replacement(const FileReplacement& replacement);

// Creates an empty file in `folder` under `name`, or the first free name of
// "stem (1).ext", "stem (2).ext"...: each is made with O_EXCL, so an existing
// file (or link) is never opened, and a name taken meanwhile by someone else
// is skipped. Answers the path made; the folder must exist.
std::expected<std::filesystem::path, std::string> reserve_free_name(const std::filesystem::path& folder,
                                                                    std::string_view name);

// Flushes a written file to the disk.
std::expected<void, std::string> sync_file(const std::filesystem::path& path);

// Creates `folder` with all missing ancestors, each new one with `mode`
// (less the umask); existing folders keep theirs. Something other than a
// folder in the way is a failure.
std::expected<void, std::string> create_folder_tree(const std::filesystem::path& folder, mode_t mode = 0777);

// Deletes a folder with everything in it when it exists (links followed to
// tell); a link there is removed as a link, what it points at stays. Answers
// whether something was removed; a file there fails with "Not a directory".
std::expected<bool, std::string> remove_folder_if_present(const std::filesystem::path& folder);

}  // namespace kiv
