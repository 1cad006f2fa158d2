// The steps every installation of a multi-part archive shares: fetch each
// part with retries, join the parts while their SHA-256 is checked, extract
// the archive into a folder and check its links. The installers put their own
// texts, events and folder moves around these steps; everything runs on the
// caller's thread (but the hashing and the `fetching` timer).
//
//   const kiv::PartsPlan plan{
//       .parts = parts, .table = table, .url = [&](int n) { return part_url(n); }, .archive = data / "x.zip",
//       .rules = {.attempts = 3, .check_on_arrival = true, .sleep = env.sleep},
//       .rounds = 2,  // a part found damaged at the join is fetched once more
//       .unpack = [&]() -> std::expected<void, std::string> {   // runs while the kept parts are hashed
//           auto done = kiv::extract_archive(archive, staging, tar, {.tick = [&] { sink("progress", ...); }});
//           if (!done) return std::unexpected(done.error().text);
//           return {};
//       },
//       .discard = [&] { std::filesystem::remove_all(staging); }};
//   const kiv::PartsEvents events{.part = on_part, .bytes = [&](int n, std::uint64_t on_disk) { ... },
//                                 .fetching = [&] { ... }};   // every 300 ms, on the timer thread
//   if (auto done = kiv::fetch_and_join_parts(plan, events); !done)
//       ...   // done.error(): the part not fetched and why, else the join's or the unpack's failure and the
//             // damaged parts (left on disk for the caller)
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
    std::function<void(std::chrono::milliseconds)> sleep = {};
    DownloadLimits limits = {};
    // Set from elsewhere to end the fetch: the transfer is cut and no attempt follows.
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

// Set for good when the window closes: the installations' fetches then end
// at once (the process is about to end; what was fetched stays for the next run).
std::atomic<bool>& installations_closing();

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

// Extracts `archive` into `target` with bsdtar (told to `ticker` while it
// runs), then fails when a link of the tree leads outside `target` (the host
// writes into it later).
std::expected<void, Failure> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                                             const std::filesystem::path& tar, const TarTicker& ticker = {});

// What one installation hands fetch_and_join_parts.
struct PartsPlan {
    std::span<const std::filesystem::path> parts = {};  // the local part files, in order
    std::span<const ArchivePart> table = {};            // their sizes and digests
    std::function<std::string(int n)> url = {};         // the address of part n (1-based)
    std::filesystem::path archive = {};                 // the joined archive
    FetchRules rules = {};
    // A part that fails its check at the join is fetched again while rounds are left.
    int rounds = 1;
    // Runs once the parts are joined, while the parts not checked on arrival
    // are still being hashed; fails with the caller's own text. Optional.
    std::function<std::expected<void, std::string>()> unpack = {};
    // Undoes what `unpack` left, after a round that failed. Optional.
    std::function<void()> discard = {};
};

// What fetch_and_join_parts tells its caller, on the calling thread but for
// `fetching`. Each is optional.
struct PartsEvents {
    // Part n (1-based) is next: fetched, or kept because it is already at its full size.
    std::function<void(int n)> part = {};
    // The bytes of part n on disk: once when it is kept or resumed, then after every block written.
    std::function<void(int n, std::uint64_t on_disk)> bytes = {};
    // Called at once and then every `fetching_every` while the parts are
    // fetched (pauses between attempts and hashing included), from the
    // pipeline's one timer thread; its last call has returned before
    // `joining`, or before a failed fetch is returned.
    std::function<void()> fetching = {};
    std::chrono::milliseconds fetching_every{300};
    // Every part is on disk; the join starts.
    std::function<void()> joining = {};
    // Part n passed the check at the join; told in part order, up to the first part that failed.
    std::function<void(int n)> verified = {};
};

// A part (1-based) that failed the check at the join, and why.
struct DamagedPart {
    int n = 0;
    Failure failure;
};

// Why fetch_and_join_parts failed: part `unfetched` (1-based; 0 when every
// part was fetched) could not be fetched, with `fetch`; else the last round's
// join failure, unpack text and damaged parts (each present when it failed).
struct PartsFailure {
    int unfetched = 0;
    Failure fetch;
    std::optional<JoinFailure> join;
    std::optional<std::string> unpack;
    std::vector<DamagedPart> damaged;  // in part order, still on disk
};

// Rounds of: fetch each part not yet verified (on the first round a part
// already at its full size is kept without a request), join them into the
// archive while the parts not checked on arrival are hashed, run the unpack
// step, then collect the checks. A round with a damaged part, a failed join
// or a failed unpack deletes the archive and calls `discard`; when a part was
// damaged and a round is left, the damaged parts are deleted and fetched
// again. A failed fetch ends at once (the archive is left as it is).
std::expected<void, PartsFailure> fetch_and_join_parts(const PartsPlan& plan, const PartsEvents& events = {});

// What the user reads when part `n` (of `count`) could not be downloaded, by the
// failure's kind: the file is missing on the server, the file is corrupted,
// the file cannot be written here (with the system's text), else the server
// cannot be reached. A full disk has its own text (disk_full_message), which
// the caller words with the space it needs.
std::string download_error_message(int n, const Failure& failure, bool is_en, int count = 5);

// The runtime's download progress: 18 points per part, by its present size
// against the expected one (full when expected is 0, nothing when absent).
double download_progress(std::span<const std::filesystem::path> parts, std::span<const ArchivePart> table);

}  // namespace kiv
