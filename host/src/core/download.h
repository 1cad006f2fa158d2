// Download of one archive part and its verification.
//
//   if (auto got = kiv::download_part(url, part_path, expected_size); !got)
//       last_error = got.error();                       // "HTTP 404", "incomplete: ...", ...
//   auto digest = kiv::sha256_file(part_path);          // 64 lowercase hex digits
//
// `download_part` resumes a partial file with a Range request and never
// hashes; the caller compares the digest and retries (DOWNLOAD_RETRY_DELAYS).
// Addresses: https anywhere, http only to the loopback interface, file:// for
// a local folder. Redirects are followed (to https only), TLS is verified, a
// transfer that stalls or trickles is cut, and no part grows past its expected size.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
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

// Pauses, in seconds, before the second, third and fourth attempt of a part.
inline constexpr std::array<int, 3> DOWNLOAD_RETRY_DELAYS = {2, 5, 10};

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
// checksum (a body longer than the part), disk_full or file (writing). A file already that large costs no request. A partial file is
// resumed with "Range: bytes=<size>-": a 206 appends (and restarts the part
// when its Content-Range does not start at the present size), a 200 rewrites
// the file. Failures: the transfer's text, "HTTP <status>", a file error,
// "incomplete: <size> of <expected> bytes" (the partial file stays), or
// "too large: more than <expected> bytes" when the server sends more than the
// part holds (nothing past the expected size is written; the file is deleted
// so that the next attempt starts the part over).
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

// The SHA-256 of each file, hashed in parallel (one thread per file), in
// the files' order.
std::vector<std::expected<std::string, Failure>> sha256_files(std::span<const std::filesystem::path> paths);

// The SHA-256 of the parts whose flag is set, hashed on threads of their own
// while the caller goes on (the join and the extraction read the same parts,
// so the hashing reads them from the page cache). One slot per part, empty
// for the parts not asked for. The future's destructor waits for the hashing.
using PartDigests = std::vector<std::optional<std::expected<std::string, Failure>>>;
std::future<PartDigests> hash_parts_in_background(std::span<const std::filesystem::path> parts,
                                                  const std::vector<bool>& hash);

// What the user reads when part `n` (of `count`) could not be downloaded, by the
// failure's kind: the file is missing on the server, the file is corrupted,
// the file cannot be written here (with the system's text), else the server
// cannot be reached. A full disk has its own text (disk_full_message), which
// the caller words with the space it needs.
std::string download_error_message(int n, const Failure& failure, bool is_en, int count = 5);

// One pass of the download monitor: 18 points per part, by its present size
// against the expected one (full when expected is 0, nothing when absent).
double download_progress(std::span<const std::filesystem::path> parts, std::span<const ArchivePart> table);

// Thread body: sends "install-progress" with download_progress() every 300 ms
// until the gate is stopped.
void download_progress_monitor(EventSink sink, std::vector<std::filesystem::path> parts,
                               std::vector<ArchivePart> table, std::shared_ptr<ProgressGate> gate);

}  // namespace kiv
