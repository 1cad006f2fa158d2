/*
 * Fetches an archive's parts, joins and unpacks them, and accepts the result only when every part
 * has matched its SHA-256. fetch_and_join_parts drives the rounds: fetch_part downloads with
 * retries while a Timer ticks, then PartChecks hashes on other threads while the calling thread
 * joins and unpacks. If a hash fails, the joined archive and the damaged parts are deleted, and
 * the next round fetches those parts alone. The remaining functions extract an archive, word a
 * failed download and turn file sizes into progress.
 */
#include "core/parts_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "linux/files.h"

namespace kiv {
namespace {

bool stopped(const FetchRules& rules) { return rules.stop && rules.stop->load(); }

// Calls `tick` at once and then every `every` on a thread of its own, until
// destroyed: the destructor returns after the last call. Without a thread to
// spare there are no calls.
class Timer {
  public:
    Timer(const std::function<void()>& tick, std::chrono::milliseconds every) {
        // An empty tick starts no thread; the destructor then finds nothing to join.
        if (!tick) return;
        try {
            thread_ = std::thread([this, tick, every] {
                std::unique_lock lock(mutex_);
                do {
                    // The lock is released during tick, so the destructor can set done_ meanwhile.
                    // wait_for tests done_ before it sleeps, so a wake-up sent during a tick is
                    // not lost.
                    lock.unlock();
                    tick();
                    lock.lock();
                } while (!wake_.wait_for(lock, every, [this] { return done_; }));
            });
        } catch (const std::system_error&) {}
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() {
        if (!thread_.joinable()) return;
        {
            // Setting done_ under the mutex keeps the change from falling between the waiting
            // thread's test and its sleep, which would delay the join by a whole interval.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

std::expected<void, Failure> fetch_part(std::string_view url, const std::filesystem::path& file,
                                        const ArchivePart& expected, const FetchRules& rules,
                                        const DownloadProgress& progress) {
    const Failure stop_failure{FailureKind::other, "stopped"};
    std::optional<Failure> last_error;
    DownloadLimits limits = rules.limits;
    // The run's stop flag goes to the download too, unless the limits bring their own.
    if (!limits.stop) limits.stop = rules.stop;
    for (int attempt = 1; attempt <= rules.attempts; ++attempt) {
        if (stopped(rules)) return std::unexpected(stop_failure);
        if (attempt > 1 && !rules.pauses.empty()) {
            // Attempt 2 takes the first pause, and the last one repeats when the list runs out:
            // with pauses 2 and 5, attempts 2, 3 and 4 wait 2, 5 and 5 seconds.
            const auto k = std::min<std::size_t>(static_cast<std::size_t>(attempt - 2), rules.pauses.size() - 1);
            if (rules.sleep) rules.sleep(std::chrono::seconds(rules.pauses[k]));
            if (stopped(rules)) return std::unexpected(stop_failure);
        }
        // A file at or past its expected size is not downloaded again; its content is left to the
        // hash.
        if (const auto present = os::size_or_zero(file); present >= expected.size) {
            if (progress) progress(present);
        } else if (auto got = download_part(url, file, expected.size, limits, progress); !got) {
            // A stop can surface as a failed download, so it is tested first and not reported as a
            // network error.
            if (stopped(rules)) return std::unexpected(stop_failure);
            last_error = got.error();
            if (last_error->kind == FailureKind::disk_full) break;  // no retry fills an empty disk
            continue;
        }
        if (!rules.check_on_arrival) return {};
        auto digest = sha256_file(file);
        if (!digest) {
            last_error = digest.error();
            continue;
        }
        if (*digest == expected.sha256) return {};
        last_error = Failure{FailureKind::checksum, "checksum mismatch"};
        std::error_code ignored;
        // Without this removal the next attempt would find a full-size file, skip the download and
        // fail the same check again.
        std::filesystem::remove(file, ignored);
    }
    // Each failed attempt sets last_error, so the default Failure is returned only when
    // rules.attempts is below 1.
    return std::unexpected(last_error.value_or(Failure{}));
}

std::atomic<bool>& installations_closing() {
    static std::atomic<bool> closing{false};
    return closing;
}

// Both vectors get an entry for every part, checked or not, so result(i) can use the part's own
// index. A part not checked keeps an invalid future.
PartChecks::PartChecks(std::span<const std::filesystem::path> parts, std::span<const ArchivePart> table,
                       const std::vector<bool>& check) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        expected_.emplace_back(i < table.size() ? table[i].sha256 : std::string_view{});
        digests_.emplace_back();
        if (i >= check.size() || !check[i]) continue;
        // The path is copied into the task, which therefore does not depend on the caller's list.
        auto hash = [part = parts[i]] { return sha256_file(part); };
        try {
            digests_.back() = std::async(std::launch::async, hash);
        } catch (const std::system_error&) {
            digests_.back() = std::async(std::launch::deferred, hash);  // no thread to spare: hashed when asked
        }
    }
}

// The outer optional is empty for a part that was not to be checked; the inner value tells pass or
// failure. get() waits until the hash is finished.
std::optional<std::expected<void, Failure>> PartChecks::result(std::size_t i) {
    if (i >= digests_.size() || !digests_[i].valid()) return std::nullopt;
    const auto& digest = digests_[i].get();
    if (!digest) return std::unexpected(digest.error());
    if (*digest != expected_[i]) return std::unexpected(Failure{FailureKind::checksum, "checksum mismatch"});
    return std::expected<void, Failure>{};
}

// The target folder must exist, as tar's -C only changes into it. Links can be checked only once
// the tree is there, so a failed check leaves the extracted files for the caller to remove.
std::expected<void, Failure> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                                             const std::filesystem::path& tar, const TarTicker& ticker) {
    const std::vector<std::string> tar_args = {"-xf", archive.string(), "-C", target.string()};
    if (auto extracted = run_tar_extract(tar_args, tar, ticker); !extracted) return extracted;
    if (auto inside = check_links_stay_inside(target); !inside)
        return std::unexpected(Failure{FailureKind::other, inside.error()});
    return {};
}

std::expected<void, PartsFailure> fetch_and_join_parts(const PartsPlan& plan, const PartsEvents& events) {
    const std::size_t count = std::min(plan.parts.size(), plan.table.size());
    std::vector<bool> verified(count, false);
    // Left only by a return. With plan.rounds at 2, parts found damaged in round 1 are fetched
    // again, and damage in round 2 is reported.
    for (int round = 1;; ++round) {
        // The parts, each fetched unless verified by an earlier round or, on
        // the first, already at its full size (an earlier run's): such a part
        // is checked while the parts are joined, as is every part not checked
        // on arrival.
        std::vector<bool> check_at_join(count, false);
        std::optional<Timer> timer(std::in_place, events.fetching, events.fetching_every);
        for (std::size_t i = 0; i < count; ++i) {
            if (verified[i]) continue;
            const int n = static_cast<int>(i) + 1;
            if (events.part) events.part(n);
            // Only the first round lets a full-size file skip fetch_part. In later rounds a
            // damaged part that could not be deleted still goes through it.
            if (const auto present = os::size_or_zero(plan.parts[i]); round == 1 && present >= plan.table[i].size) {
                if (events.bytes) events.bytes(n, present);
                check_at_join[i] = true;
                continue;
            }
            DownloadProgress on_block;
            if (events.bytes) on_block = [&events, n](std::uint64_t on_disk) { events.bytes(n, on_disk); };
            if (auto got = fetch_part(plan.url(n), plan.parts[i], plan.table[i], plan.rules, on_block); !got) {
                PartsFailure failure;
                failure.unfetched = n;
                failure.fetch = got.error();
                return std::unexpected(std::move(failure));
            }
            if (plan.rules.check_on_arrival)
                verified[i] = true;
            else
                check_at_join[i] = true;
        }

        // Waits for the timer's thread to end, so no fetching event can overlap or follow the
        // joining event.
        timer.reset();

        // Join, then unpack, while the parts are hashed: their check hides
        // behind both. Nothing unpacked counts before every part has passed.
        if (events.joining) events.joining();
        // Created before the join so that hashing runs alongside it; created later, it would add
        // its whole time to the run.
        PartChecks checks(plan.parts.first(count), plan.table.first(count), check_at_join);
        // Join and unpack failures are collected rather than returned at once, because a damaged
        // part may be their cause and only the hashes can tell.
        PartsFailure failure;
        if (auto joined = join_parts(plan.archive, plan.parts.first(count)); !joined)
            failure.join = joined.error();
        else if (plan.unpack)
            if (auto unpacked = plan.unpack(); !unpacked) failure.unpack = unpacked.error();
        for (std::size_t i = 0; i < count; ++i) {
            const auto checked = checks.result(i);
            if (!checked) continue;
            if (*checked) {
                verified[i] = true;
                // Events stop at the first damaged part: if part 2 of 5 fails, only part 1 is
                // announced, yet parts 3 to 5 are marked verified and not fetched again.
                if (failure.damaged.empty() && events.verified) events.verified(static_cast<int>(i) + 1);
            } else {
                failure.damaged.push_back({static_cast<int>(i) + 1, checked->error()});
            }
        }
        if (!failure.join && !failure.unpack && failure.damaged.empty()) return {};

        // The parts stay for the next run; the joined archive would only double them on disk.
        if (plan.discard) plan.discard();
        std::error_code ignored;
        std::filesystem::remove(plan.archive, ignored);
        // With no damaged part another round would join the same bytes again, so a join or unpack
        // failure is final.
        if (failure.damaged.empty() || round >= plan.rounds) return std::unexpected(std::move(failure));
        // Deleted so that the next round downloads the part afresh; n is 1-based, hence the minus
        // one.
        for (const auto& damaged : failure.damaged) std::filesystem::remove(plan.parts[damaged.n - 1], ignored);
    }
}

std::string download_error_message(int n, const Failure& failure, bool is_en, int count) {
    const auto part = std::to_string(n), total = std::to_string(count);
    switch (failure.kind) {
        case FailureKind::not_found:
            return fill(is_en ? "Download error (Part {}/{}) : runtime file not found on the Kiv server. "
                                "Try again later or contact support."
                              : "Erreur de téléchargement (Partie {}/{}) : fichier runtime introuvable sur le serveur "
                                "Kiv. Réessayez plus tard ou contactez le support.",
                        {part, total});
        case FailureKind::checksum:
            return fill(
                is_en ? "Corrupted file (Part {}/{}). Please retry." : "Fichier corrompu (Partie {}/{}). Réessayez.",
                {part, total});
        case FailureKind::file:
        case FailureKind::disk_full:
            return fill(is_en ? "Download error (Part {}/{}) : unable to write the file on this computer ({})."
                              : "Erreur de téléchargement (Partie {}/{}) : impossible d'écrire le fichier sur cet "
                                "ordinateur ({}).",
                        {part, total, failure.text});
        // These two kinds share the connection message below, which leaves out failure.text.
        case FailureKind::unreachable:
        case FailureKind::other:
            break;
    }
    return fill(is_en ? "Download error (Part {}/{}) : unable to reach the Kiv server. Check your connection and "
                        "try again."
                      : "Erreur de téléchargement (Partie {}/{}) : impossible de joindre le serveur Kiv. Vérifiez "
                        "votre connexion puis réessayez.",
                {part, total});
}

// Each part is worth 18 points by its size on disk: one full part and one half give 27, five full
// parts give 90. A missing file adds nothing, and an oversized one counts as full.
double download_progress(std::span<const std::filesystem::path> parts, std::span<const ArchivePart> table) {
    double sum = 0;
    for (size_t i = 0; i < parts.size() && i < table.size(); ++i) {
        std::error_code ec;
        auto size = std::filesystem::file_size(parts[i], ec);
        if (ec) continue;
        // An expected size of 0 would mean dividing by zero, so such a part counts as full once
        // its file exists.
        if (table[i].size == 0)
            sum += 18;
        else
            sum += 18 * std::min(static_cast<double>(size) / static_cast<double>(table[i].size), 1.0);
    }
    return sum;
}

}  // namespace kiv
