// Reading files with plain system calls: a whole small file, or only the end
// of a large one. Errors come back as the system's text, never as exceptions
// (a folder where a file is expected is an error like any other).
//
//   auto text = kiv::os::read_whole_file(path);            // or "Is a directory", ...
//   auto tail = kiv::os::read_file_end(log, 9603);         // the last bytes and where they start
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace kiv::os {

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// The file's size, 0 when it is absent or cannot be read (a part not yet
// fetched counts as nothing fetched).
std::uint64_t size_or_zero(const std::filesystem::path& path);

struct FileEnd {
    std::string bytes;
    std::uint64_t offset = 0;  // where `bytes` starts in the file
};

// The last `max_bytes` bytes of the file (all of it when it is smaller).
std::expected<FileEnd, std::string> read_file_end(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace kiv::os
