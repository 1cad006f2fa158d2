/*
 * Installs the expressive engine in one pass on a detached thread: lock the data folder, fetch and
 * join the parts, extract them, prepare the Python environment, then delete the downloads. The
 * starting call claims a process-wide slot, and the worker wraps the event sink so that the slot
 * frees just before the terminal event. Each step of the run returns its error text at once, and
 * the worker turns that result, or an exception, into the closing event. Files are removed in an
 * order that lets a failed run be started again without fetching intact parts twice.
 */
#include "core/expressive_install.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "core/archive.h"
#include "core/data_dirs.h"
#include "core/data_lock.h"
#include "core/disk_space.h"
#include "core/download.h"
#include "core/expressive_environment.h"
#include "core/parts_pipeline.h"

namespace kiv {
namespace {

constexpr int kAttempts = 4;
// Claimed by the exchange in install_expressive_engine. Released by the worker's sink wrapper,
// after the worker returns without a terminal event, or when the thread cannot start.
std::atomic<bool> g_active{false};

// The error code overload keeps a missing or undeletable file from throwing, so clean-up cannot
// change the outcome of a run.
void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

using RunResult = std::expected<void, std::string>;

// The download failure of part n, naming the expressive engine (the
// runtime's texts name the runtime).
std::string expressive_download_error(int n, int count, const Failure& failure, bool is_en) {
    const auto part = std::to_string(n), total = std::to_string(count);
    switch (failure.kind) {
        case FailureKind::not_found:
            return fill(is_en ? "Download error (Part {}/{}) : expressive engine file not found on the Kiv server. "
                                "Try again later or contact support."
                              : "Erreur de téléchargement (Partie {}/{}) : fichier du moteur expressif introuvable sur "
                                "le serveur Kiv. Réessayez plus tard ou contactez le support.",
                        {part, total});
        // These texts speak of the part and the local disk, not of the runtime, so the shared
        // message serves.
        case FailureKind::checksum:
        case FailureKind::file:
        case FailureKind::disk_full:
            return download_error_message(n, failure, is_en, count);
        // An unsorted failure is reported like an unreachable server, by the text after the
        // switch.
        case FailureKind::unreachable:
        case FailureKind::other:
            break;
    }
    return fill(is_en ? "Download error (Part {}/{}) : unable to reach the Kiv server for the expressive engine. "
                        "Check your connection and try again."
                      : "Erreur de téléchargement (Partie {}/{}) : impossible de joindre le serveur Kiv pour le moteur "
                        "expressif. Vérifiez votre connexion puis réessayez.",
                {part, total});
}

RunResult run_installation(ExpressiveProgress& progress, bool is_en, const ExpressiveEnvironment& env) {
    auto L = [&](std::string_view fr, std::string_view en) { return localized(is_en, fr, en); };
    auto Lf = [&](std::string_view fr, std::string_view en, std::initializer_list<std::string_view> args) {
        return fill(is_en ? en : fr, args);
    };

    // 1-2. The engine folder.
    auto engine = expressive_engine_dirs(env);
    if (!engine) return std::unexpected(L("Variable HOME introuvable.", "HOME not found."));
    // Two levels up: <data home>/kiv/engines/expressive-poc gives <data home>/kiv, the folder the
    // lock covers.
    const auto data = engine->parent_path().parent_path();
    // Only a lock held elsewhere ends the run; any other locking failure lets it go on.
    if (auto locked = lock_data_folder(data); !locked && locked.error().busy)
        return std::unexpected(data_folder_busy_message(locked.error(), data, is_en));
    if (auto made = create_private_directories(*engine); !made)
        return std::unexpected(
            Lf("Impossible de créer le dossier du moteur : {}", "Cannot create engine folder: {}", {made.error()}));
    const int count = static_cast<int>(env.parts.size());
    std::vector<std::filesystem::path> parts;
    for (int n = 1; n <= count; ++n) parts.push_back(*engine / part_file_name("kiv-expressive", n));
    const auto archive = *engine / "kiv-expressive.zip";
    std::uint64_t total = 0;
    for (const auto& part : env.parts) total += part.size;
    // The space needed is computed again at each call, so the message reflects the files present
    // when the disk filled up, not those at the start.
    auto disk_full = [&] {
        return std::unexpected(
            disk_full_message(installation_space_needed(parts, env.parts, archive, env.unpacked_size), *engine, is_en));
    };
    // When the free space cannot be read the check is skipped, and a full disk then shows up as a
    // failure of a later step.
    if (auto free = env.free_space(*engine);
        free && *free < installation_space_needed(parts, env.parts, archive, env.unpacked_size))
        return disk_full();

    // 3-5. Download: a part already at its full size costs no request; the
    //      others are fetched, resumed, with up to four attempts. Then
    //      verification, with the join running alongside: both read the same
    //      parts, so the hashing costs next to nothing more. Each part's event
    //      goes out once it and those before it are verified. A part with
    //      another digest is deleted and the joined archive goes too.
    std::vector<std::uint64_t> before = {0};  // the bytes of the parts before part n
    // Running sums: sizes 10, 20 and 30 give {0, 10, 30, 60}, so part 3 starts at before[2] = 30.
    for (const auto& part : env.parts) before.push_back(before.back() + part.size);
    // The plan and its events refer to locals of this function, which outlive the call below. With
    // check_on_arrival off, a part's digest is checked only after the download, unlike in the
    // runtime's installation.
    const PartsPlan plan{.parts = parts,
                         .table = env.parts,
                         .url = [&](int n) { return expressive_part_url(env, n); },
                         .archive = archive,
                         .rules = {.attempts = kAttempts,
                                   .check_on_arrival = false,
                                   .sleep = env.sleep,
                                   .limits = env.limits,
                                   .stop = &installations_closing()}};
    // Joining has no percent of its own: it repeats the highest one and changes only the phase.
    const PartsEvents events{
        .bytes = [&](int n, std::uint64_t on_disk) { progress.send_download(before[n - 1] + on_disk, total); },
        .joining = [&] { progress.send(progress.highest(), InstallPhase::verifying); },
        .verified =
            [&](int n) {
                // Verification covers 75 to 83. With five parts the rounded steps are 77, 78, 80,
                // 81 and 83. No division by zero can occur, as a verified part means count is at
                // least 1.
                progress.send(75 + static_cast<unsigned>(std::lround(8.0 * n / count)), InstallPhase::verifying);
            }};
    // The causes are tested in the order of the steps: a part not fetched, then a damaged part,
    // then the join.
    if (auto done = fetch_and_join_parts(plan, events); !done) {
        const auto& failure = done.error();
        if (failure.unfetched) {
            if (failure.fetch.kind == FailureKind::disk_full) return disk_full();
            return std::unexpected(expressive_download_error(failure.unfetched, count, failure.fetch, is_en));
        }
        // Only the first damaged part is reported. A part that could not be read keeps its file,
        // since its bytes were not shown to be wrong.
        if (!failure.damaged.empty()) {
            const auto& [n, why] = failure.damaged.front();
            const auto number = std::to_string(n);
            if (why.kind != FailureKind::checksum)
                return std::unexpected(Lf("Part {} : {}", "Part {}: {}", {number, why.text}));
            // Without this the next run would find the part at its full size, fetch nothing and
            // fail on the same digest again.
            remove_quietly(parts[n - 1]);
            return std::unexpected(Lf("Part {} : empreinte SHA-256 invalide. Reessayez.",
                                      "Part {}: invalid SHA-256 checksum. Retry.", {number}));
        }
        // Nothing was unfetched or damaged, so the join is what failed, and the dereference below
        // relies on that.
        progress.send(83, InstallPhase::concatenating);
        const auto& joined = *failure.join;
        if (joined.failure.kind == FailureKind::disk_full) return disk_full();
        const auto text =
            joined.part ? fill("part {}: {}", {std::to_string(joined.part), joined.failure.text}) : joined.failure.text;
        return std::unexpected(Lf("Concaténation des parts impossible : {}", "Cannot concatenate parts: {}", {text}));
    }
    // The join ran during verification and is already finished, so both ends of its range go out
    // together.
    progress.send(83, InstallPhase::concatenating);
    progress.send(88, InstallPhase::concatenating);

    // 6-7. Extraction over <engine>. The marker, written first and removed
    //      once the unpacked engine is complete, keeps an unpacking cut
    //      short (a closed window, a full disk) from counting as installed.
    if (auto made = create_private_directories(*engine); !made)
        return std::unexpected(Lf("Dossier cible impossible : {}", "Target folder failed: {}", {made.error()}));
    const auto extracting = *engine / EXPRESSIVE_EXTRACTING_MARKER;
    // An empty file: it takes no data block, so a disk already full is found
    // by the extraction below and said as such.
    if (const int fd = ::open(extracting.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        fd >= 0) {
        ::close(fd);
    } else {
        // Taken before the removal below, which may overwrite errno.
        const auto failure = Failure::from_errno(errno);
        remove_quietly(archive);
        if (failure.kind == FailureKind::disk_full) return disk_full();
        return std::unexpected(Lf("Dossier cible impossible : {}", "Target folder failed: {}", {failure.text}));
    }
    progress.send(88, InstallPhase::extracting);
    if (auto extracted = extract_archive(archive, *engine, env.tar); !extracted) {
        // The parts stay for the next run; the joined archive would only double them on disk.
        remove_quietly(archive);
        if (extracted.error().kind == FailureKind::disk_full) return disk_full();
        return std::unexpected(
            L("Extraction du moteur impossible (bsdtar requis).", "Extraction failed (bsdtar required)."));
    }
    progress.send(93, InstallPhase::extracting);

    // 8-10. The engine's configuration, its environment.
    const auto checkout = *engine / "index-tts";
    // This overload throws on an error other than a missing file; the worker catches it. Returning
    // here leaves the marker in place, so the incomplete engine does not count as installed.
    if (!std::filesystem::is_regular_file(checkout / "checkpoints" / "config.yaml"))
        return std::unexpected(L("Le moteur installé est incomplet (config.yaml manquant).",
                                 "Installed engine is incomplete (config.yaml missing)."));
    // The marker vouches for the unpacked files only, so it goes before the environment is
    // prepared. If that step fails, the parts and the archive are still on disk.
    remove_quietly(extracting);
    progress.send(93, InstallPhase::preparing);
    // An empty function would throw when called, hence the direct fallback.
    auto prepared = env.prepare_environment ? env.prepare_environment(env) : prepare_expressive_environment(env);
    if (!prepared) return std::unexpected(prepared.error());
    progress.send(99, InstallPhase::preparing);
    progress.send(99, InstallPhase::finalizing);

    // 11-12. Clean-up.
    for (const auto& part : parts) remove_quietly(part);
    // Deleted last, once nothing that can fail remains.
    remove_quietly(archive);
    progress.send(100, InstallPhase::finalizing);
    return {};
}

}  // namespace

std::string_view install_phase_name(InstallPhase phase) {
    switch (phase) {
        case InstallPhase::downloading:
            return "downloading";
        case InstallPhase::verifying:
            return "verifying";
        case InstallPhase::concatenating:
            return "concatenating";
        case InstallPhase::extracting:
            return "extracting";
        case InstallPhase::preparing:
            return "preparing";
        case InstallPhase::finalizing:
            return "finalizing";
    }
    // Reached only by a value outside the enumeration.
    return "downloading";
}

void ExpressiveProgress::send(unsigned percent, InstallPhase phase) {
    // After 83, a candidate of 80 is sent as 83. The value is stored before the sink is called, so
    // a failed send still counts.
    highest_ = std::min(100u, std::max(highest_, percent));
    nlohmann::ordered_json payload;
    payload["percent"] = highest_;
    payload["phase"] = install_phase_name(phase);
    try {
        if (sink_) sink_("expressive-install-progress", payload);
    } catch (...) {
        // A failed send changes nothing in the run.
    }
}

void ExpressiveProgress::send_download(std::uint64_t bytes, std::uint64_t total) {
    // 400 of 1000 bytes gives 30. A total of zero counts as a finished download, 75, and avoids
    // the division.
    const double share = total == 0 ? 75.0 : static_cast<double>(bytes) / static_cast<double>(total) * 75.0;
    // The clamp comes before the cast because converting a double outside the range of unsigned is
    // undefined.
    send(static_cast<unsigned>(std::clamp(share, 0.0, 255.0)), InstallPhase::downloading);
}

std::string expressive_part_url(const ExpressiveEnvironment& env, int n) {
    // Trailing slashes are dropped so that exactly one separates the base from the file name.
    std::string base = env.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + part_file_name("kiv-expressive", n);
}

void install_expressive_worker(const EventSink& raw_sink, bool is_en, const ExpressiveEnvironment& env) {
    EventSink sink = [&raw_sink](const std::string& event, const nlohmann::json& payload) {
        try {
            if (raw_sink) raw_sink(event, payload);
        } catch (...) {
            // A failed send changes nothing in the run.
        }
    };
    // Progress goes through the guarded sink, as do the terminal events below.
    ExpressiveProgress progress(sink);
    RunResult result;
    try {
        result = run_installation(progress, is_en, env);
    } catch (const std::exception& e) {
        result = std::unexpected(fill(is_en ? "Unexpected error while installing the expressive engine: {}"
                                            : "Erreur inattendue pendant l'installation du moteur expressif : {}",
                                      {e.what()}));
    } catch (...) {
        result = std::unexpected(localized(is_en, "Erreur inattendue pendant l'installation du moteur expressif.",
                                           "Unexpected error while installing the expressive engine."));
    }
    // The one place that sends a terminal event; run_installation itself reports progress and
    // returns its result.
    if (result)
        sink("expressive-install-done", true);
    else
        sink("expressive-install-error", result.error());
}

std::expected<std::string, std::string> install_expressive_engine(EventSink sink,
                                                                  const std::optional<std::string>& locale,
                                                                  ExpressiveEnvironment env) {
    const bool is_en = locale_is_english(locale ? &*locale : nullptr);
    // The exchange tests and claims in one step, so two simultaneous requests cannot both pass.
    if (g_active.exchange(true))
        return std::unexpected(localized(is_en, "Une installation du moteur expressif est déjà en cours.",
                                         "An installation of the expressive engine is already in progress."));
    try {
        // Captured by value, since the caller returns while the detached thread runs. The sink is
        // copied, not moved, because the catch below still needs it.
        std::thread([sink, is_en, env = std::move(env)] {
            // The slot frees before the terminal event goes out: a page that
            // starts again as soon as it hears the end is not refused.
            bool released = false;
            const EventSink releasing = [&](const std::string& event, const nlohmann::json& payload) {
                // Whatever is not progress is terminal. The flag limits the release to once: a
                // second store could free a slot that a newer run has claimed.
                if (event != "expressive-install-progress" && !released) {
                    released = true;
                    g_active.store(false);
                }
                if (sink) sink(event, payload);
            };
            install_expressive_worker(releasing, is_en, env);
            if (!released) g_active.store(false);
        }).detach();
    } catch (const std::exception& e) {
        // No worker exists to release the slot, and keeping it would refuse every later request.
        g_active.store(false);
        auto text = fill(is_en ? "Unable to start the installation: {}" : "Impossible de démarrer l'installation : {}",
                         {e.what()});
        // A throwing sink must not replace the reply to the caller.
        try {
            if (sink) sink("expressive-install-error", text);
        } catch (...) {}
        return std::unexpected(text);
    }
    return std::string("started");
}

}  // namespace kiv
