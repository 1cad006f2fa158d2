/*
 * Measures free space, estimates the peak an installation still needs, and words the message for a
 * full disk. The functions share no state; the estimate reads current file sizes, so it shrinks as
 * parts arrive.
 */
#include "core/disk_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "core/install_events.h"
#include "linux/files.h"
#include "linux/process.h"

namespace kiv {

std::expected<std::uint64_t, std::string> free_space(const std::filesystem::path& path) {
    std::filesystem::path probe = path;
    std::error_code ec;
    // statvfs needs an existing path, so this climbs to the nearest existing parent and stops at
    // the root, which is its own parent.
    while (!probe.empty() && !std::filesystem::exists(probe, ec) && probe.has_parent_path() &&
           probe != probe.parent_path())
        probe = probe.parent_path();
    struct statvfs st {};
    if (::statvfs(probe.c_str(), &st) != 0) return std::unexpected(os::system_error_text(errno));
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::uint64_t installation_space_needed(std::span<const std::filesystem::path> parts,
                                        std::span<const ArchivePart> table, const std::filesystem::path& archive,
                                        std::uint64_t unpacked_size) {
    std::uint64_t missing = 0, total = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        total += table[i].size;
        // The cap keeps the subtraction below from wrapping when a file is larger than its table
        // entry. A part without a path counts as absent.
        const std::uint64_t present = i < parts.size() ? std::min(os::size_or_zero(parts[i]), table[i].size) : 0;
        missing += table[i].size - present;
    }
    // With 10 GB of parts, 4 of them present, no archive and 20 GB unpacked, the sum is 6 + 10 +
    // 20 = 36 GB before the margin.
    const std::uint64_t joined = total - std::min(os::size_or_zero(archive), total);
    const std::uint64_t needed = missing + joined + unpacked_size;
    return needed + needed / 20 + (std::uint64_t{64} << 20);
}

std::string disk_full_message(std::uint64_t needed, const std::filesystem::path& folder, bool is_en) {
    // Tenths of a gigabyte, rounded up: never less than what is needed.
    const std::uint64_t tenths = (needed + 99'999'999) / 100'000'000;
    // 25,210,000,000 bytes give 253 tenths, shown as 25.3 or 25,3.
    const std::string amount = std::to_string(tenths / 10) + (is_en ? "." : ",") + std::to_string(tenths % 10);
    return fill(is_en ? "Not enough disk space: {} GB must be free in {}."
                      : "Espace disque insuffisant : il faut {} Go libres dans {}.",
                {amount, folder.string()});
}

}  // namespace kiv
