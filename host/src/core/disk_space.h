// Disk space for an installation: what is free, what the rest of an
// installation needs, and the one text that tells the user a disk is full.
//
//   auto needed = kiv::installation_space_needed(parts, table, archive, unpacked_size);
//   if (auto free = kiv::free_space(data); free && *free < needed)
//       fail(kiv::disk_full_message(needed, data, is_en));   // "Espace disque insuffisant : il faut 25,3 Go libres
//       dans ..."
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "core/download.h"

namespace kiv {

// The bytes an unprivileged user may still write in the file system that
// holds `path` (or its nearest existing parent), or the system's text.
std::expected<std::uint64_t, std::string> free_space(const std::filesystem::path& path);

// What the rest of an installation takes on disk at its peak: the bytes its
// parts still miss, the joined archive (less what a joined archive already
// on disk holds, since the join rewrites it) and the unpacked tree, with a
// margin of 5 % and 64 MiB for the file system's own needs.
std::uint64_t installation_space_needed(std::span<const std::filesystem::path> parts,
                                        std::span<const ArchivePart> table, const std::filesystem::path& archive,
                                        std::uint64_t unpacked_size);

// "Espace disque insuffisant : il faut N Go libres dans <folder>." or its
// English text; N in gigabytes (10^9 bytes), rounded up to one decimal.
std::string disk_full_message(std::uint64_t needed, const std::filesystem::path& folder, bool is_en);

}  // namespace kiv
