// Download of one archive part and its verification.
//
//   if (auto got = kiv::download_part(url, part_path, expected_size); !got)
//       last_error = got.error();                       // "HTTP 404", "incomplete: ...", ...
//   auto digest = kiv::sha256_file(part_path);          // 64 lowercase hex digits
//
// `download_part` resumes a partial file with a Range request and never
// hashes; the caller compares the digest and retries (fetch_part, core/parts_pipeline.h).
// Addresses: https anywhere, http only to the loopback interface, file:// for
// a local folder. Redirects are followed (to https only), TLS is verified, a
// transfer that stalls or trickles is cut, and no part grows past its expected size.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.h"
#include "core/install_events.h"

namespace kiv {

// One file of a multi-part archive: its size and SHA-256 (lowercase hex).
struct ArchivePart {
    std::uint64_t size;
    std::string_view sha256;
};

// Files are read and written through buffers of this size.
inline constexpr std::size_t TRANSFER_BUFFER_SIZE = 8 * 1024 * 1024;

// "<base>.zip.<NNN>", NNN the part number on three zero-filled digits.
std::string part_file_name(std::string_view base, int n);

// Limits of one transfer. A connection that moves fewer than
// `stall_bytes_per_second` for `stall_time` is cut (and resumed by the next attempt).
struct DownloadLimits {
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds stall_time{60};
    long stall_bytes_per_second = 1024;
    // Set from elsewhere to cut the transfer; it then fails with "stopped" (other).
    const std::atomic<bool>* stop = nullptr;
};

// Refuses addresses other than https, http to the loopback interface
// (127.0.0.0/8, localhost, ::1) and, when `allow_file`, file:// for a local folder.
std::expected<void, std::string> check_download_address(std::string_view url, bool allow_file = true);

// libcurl's one-time global set-up; every transfer calls it first.
void curl_global_once();

// Told the bytes of the part on disk: once when a transfer resumes a
// partial file, then after every block written.
using DownloadProgress = std::function<void(std::uint64_t bytes_on_disk)>;

// Fetches `url` into `path` until the file holds at least `expected_size`
// bytes. Failures carry their kind: not_found (HTTP 404/410, a missing
// file:// source), unreachable (transport, other statuses, a cut body),
// checksum (a body longer than the part), disk_full or file (writing). A file already that large costs no request. A
// partial file is resumed with "Range: bytes=<size>-": a 206 appends (and restarts the part when its Content-Range does
// not start at the present size), a 200 rewrites the file. Failures: the transfer's text, "HTTP <status>", a file
// error, "incomplete: <size> of <expected> bytes" (the partial file stays), or "too large: more than <expected> bytes"
// when the server sends more than the part holds (nothing past the expected size is written; the file is deleted so
// that the next attempt starts the part over).
std::expected<void, Failure> download_part(std::string_view url, const std::filesystem::path& path,
                                           std::uint64_t expected_size, const DownloadLimits& limits = {},
                                           const DownloadProgress& progress = {});

// Fetches the whole body of `url` into `path` (created or truncated), for a
// file whose size is not known beforehand, never past `max_size` bytes
// ("too large: ..."); same addresses and limits.
std::expected<void, Failure> download_file(std::string_view url, const std::filesystem::path& path,
                                           std::uint64_t max_size, const DownloadLimits& limits = {});

// SHA-256 of the file as 64 lowercase hex digits, or the system's error.
std::expected<std::string, Failure> sha256_file(const std::filesystem::path& path);

}  // namespace kiv
