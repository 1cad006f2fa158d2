// The steps every installation of a multi-part archive shares: fetch each
// part with retries, join the parts while their SHA-256 is checked, extract
// the archive into a folder and check its links. The installers put their own
// texts, events and folder moves around these steps.
//
//   const kiv::FetchRules rules{.attempts = 3, .check_on_arrival = true, .sleep = env.sleep};
//   if (auto got = kiv::fetch_part(url, part, table[n], rules); !got) ...   // got.error().kind says why
//   kiv::PartChecks checks(parts, table, reused);      // hashes the reused parts on threads of their own
//   auto joined = kiv::join_parts(archive, parts);     // ... while they are joined
//   auto extracted = kiv::extract_archive(archive, staging, tar);
//   if (auto verdict = checks.result(n); verdict && !*verdict) ...   // part n is damaged
#pragma once

#include <array>
#include <atomic>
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

#include "core/archive.h"
#include "core/download.h"
#include "core/failure.h"
#include "core/install_events.h"

namespace kiv {

// Pauses, in seconds, before the second, third and fourth attempt of a part.
inline constexpr std::array<int, 3> DOWNLOAD_RETRY_DELAYS = {2, 5, 10};

// How one part is fetched.
struct FetchRules {
    int attempts = 3;
    // The pause before attempt k + 2 is pauses[k] seconds (the last one repeats).
    std::span<const int> pauses = DOWNLOAD_RETRY_DELAYS;
    // Hash each fetched part and fetch it again on another digest; otherwise
    // the digest is left to the check that runs while the parts are joined.
    bool check_on_arrival = true;
    std::function<void(std::chrono::milliseconds)> sleep;
    DownloadLimits limits = {};
    // Set from elsewhere to end the fetch before its next attempt.
    const std::atomic<bool>* stop = nullptr;
};

// Fetches `url` into `file` (resumed, never past the part's size) with up to
// `rules.attempts` attempts. A file already at its full size costs no request
// (and, told once to `progress`, counts as fetched unless it is checked on
// arrival). A full disk ends the attempts at once. Fails with the last
// attempt's failure: the transfer's, the hashing's, or checksum when the
// digest differs (the file is then deleted); "stopped" (other) when the stop
// flag was set.
std::expected<void, Failure> fetch_part(std::string_view url, const std::filesystem::path& file,
                                        const ArchivePart& expected, const FetchRules& rules,
                                        const DownloadProgress& progress = {});

// The SHA-256 check of the flagged parts, each hashed on a thread of its own
// from construction on (the join and the extraction read the same parts, so
// the hashing reads them from the page cache). The destructor waits for the
// hashing.
class PartChecks {
  public:
    PartChecks(std::span<const std::filesystem::path> parts, std::span<const ArchivePart> table,
               const std::vector<bool>& check);
    // Waits for part i (0-based), as often as asked: nothing when it was not asked for, else
    // success, checksum on another digest, or the hashing's failure.
    std::optional<std::expected<void, Failure>> result(std::size_t i);

  private:
    std::vector<std::string> expected_;
    std::vector<std::shared_future<std::expected<std::string, Failure>>> digests_;
};

// Extracts `archive` into `target` with bsdtar, then fails when a link of the
// tree leads outside `target` (the host writes into it later).
std::expected<void, Failure> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                                             const std::filesystem::path& tar);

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
void download_progress_monitor(EventSink sink, std::vector<std::filesystem::path> parts, std::vector<ArchivePart> table,
                               std::shared_ptr<ProgressGate> gate);

}  // namespace kiv
