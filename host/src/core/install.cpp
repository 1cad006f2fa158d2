#include "core/install.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/archive.h"
#include "core/data_dirs.h"
#include "core/data_lock.h"
#include "core/disk_space.h"
#include "core/parts_pipeline.h"
#include "core/utf8.h"

namespace kiv {
namespace {

std::atomic<bool> g_install_active{false};

const char* const kBusyFr =
    "Le moteur Kiv est déjà en cours d'exécution et peut verrouiller des fichiers du runtime local. Fermez Kiv "
    "complètement, attendez quelques secondes, puis relancez l'installation.";
const char* const kBusyEn =
    "The Kiv engine is already running and may lock local runtime files. Close Kiv completely, wait a few seconds, "
    "then restart the installation.";

std::string format_localized(bool is_en, std::string_view fr, std::string_view en, std::string_view arg) {
    return fill(is_en ? en : fr, {arg});
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// Stops the backend and waits up to 20 probes for its port to free.
bool free_backend_port(const InstallEnvironment& env) {
    env.stop_backend();
    for (int i = 0; i < 20; ++i) {
        if (!env.backend_port_busy()) break;
        env.sleep(std::chrono::milliseconds(250));
    }
    return !env.backend_port_busy();
}

using RunResult = std::expected<std::string, std::string>;  // success text or error text

RunResult run_installation(const EventSink& sink, bool is_en, const InstallEnvironment& env) {
    auto status = [&](std::string text) { sink("install-status", std::move(text)); };
    auto progress = [&](double value) { sink("install-progress", value); };
    auto L = [&](std::string_view fr, std::string_view en) { return localized(is_en, fr, en); };
    auto Lf = [&](std::string_view fr, std::string_view en, std::string_view arg) {
        return format_localized(is_en, fr, en, arg);
    };
    const std::string_view sync_fr = "Synchronisation du moteur local impossible : {}";
    const std::string_view sync_en = "Unable to synchronize the local engine: {}";

    // The data folder; the former one is moved into place once it is ours.
    auto root = env.data_root();
    if (!root) return std::unexpected(L("Variable HOME introuvable.", "HOME environment variable not found."));
    // Paths of the run.
    const auto data = app_data_dir_in(*root);

    // No other process may work on the same data folder, from here on.
    if (auto locked = env.lock_data_folder(data); !locked && locked.error().busy)
        return std::unexpected(data_folder_busy_message(locked.error(), data, is_en));
    if (auto moved = env.migrate_legacy_folder(*root); !moved)
        return std::unexpected(
            Lf("Migration du dossier local vers Kiv impossible : {}. Fermez complètement l'ancienne "
               "application puis relancez Kiv.",
               "Unable to migrate the local folder to Kiv: {}. Close the old application "
               "completely, then relaunch Kiv.",
               moved.error()));
    const auto archive = data / "kiv-runtime.zip";
    const auto runtime = data / "runtime";
    const auto installing = data / "runtime_installing";
    const auto parts = part_file_names(data, env.parts.size());

    // The data folder itself, private also when an earlier program made it.
    if (auto made = create_private_folder(data); !made)
        return std::unexpected(Lf("Impossible de créer le dossier d'installation : {}",
                                  "Unable to create the installation folder: {}", made.error()));

    // A swap cut between its two renames left only the backup: put it back first.
    if (auto restored = restore_interrupted_swap(data, runtime); !restored) return std::unexpected(restored.error());

    // No backend may run from the runtime while it is checked or replaced.
    if (!free_backend_port(env)) return std::unexpected(L(kBusyFr, kBusyEn));

    // A swap cut while it removed the old runtime left its backup beside the new one.
    if (auto removed = remove_leftover_backup(data, runtime); !removed) return std::unexpected(removed.error());

    auto delete_archives = [&] {
        for (const auto& part : parts) remove_quietly(part);
        remove_quietly(archive);
    };

    // Already installed: refresh the scripts and verify only.
    if (env.check_runtime_integrity(runtime)) {
        if (auto synced = env.sync_backend_scripts(runtime); !synced)
            return std::unexpected(Lf(sync_fr, sync_en, synced.error()));
        progress(100);
        status(L("Moteur local déjà installé. Vérification terminée.",
                 "Local engine already installed. Verification complete."));
        delete_archives();
        return L("Moteur local vérifié avec succès !", "Local engine verified successfully!");
    }

    // A stale extraction folder of an earlier run.
    if (auto removed = remove_dir_if_present(installing, "le dossier temporaire d'installation"); !removed)
        return std::unexpected(removed.error());

    // Room for the rest of the installation, before anything is fetched.
    auto space_needed = [&] { return installation_space_needed(parts, env.parts, archive, env.unpacked_size); };
    auto disk_full = [&] { return std::unexpected(disk_full_message(space_needed(), data, is_en)); };
    if (auto free = env.free_space(data); free && *free < space_needed()) return disk_full();

    // The parts, each fetched with up to three attempts unless an earlier run
    // left it at its full size; such a part is checked while the parts are
    // joined and extracted. A part that fails that check is deleted with the
    // joined archive and the extracted tree, and fetched again (once: a
    // fetched part is checked as it arrives).
    const int count = static_cast<int>(parts.size());
    // Download progress from the part files' sizes, every 300 ms.
    const PartsEvents events{
        .part =
            [&](int n) {
                status(fill(is_en ? "Downloading part {}/{} of the Kiv engine..."
                                  : "Téléchargement de la partie {}/{} du moteur Kiv...",
                            {std::to_string(n), std::to_string(count)}));
            },
        .fetching = [&] { progress(download_progress(parts, env.parts)); },
        .fetching_every = std::chrono::milliseconds(300),
        .joining =
            [&] {
                progress(91);
                status(L("Reconstitution du package d'installation...", "Rebuilding the installation package..."));
            }};
    // Extraction into a fresh folder, with a time-based progress estimate
    // (a value every 200 ms). Nothing extracted is used before every part
    // has passed its check (the parts come from this user's own private
    // folder, where only a broken disk or a cut write can have changed them).
    auto unpack = [&]() -> std::expected<void, std::string> {
        progress(93);
        status(L("Extraction du moteur Kiv complet...", "Extracting the complete Kiv engine..."));
        if (auto made = create_private_directories(installing); !made)
            return std::unexpected(Lf("Impossible de préparer l'installation temporaire : {}",
                                      "Unable to prepare the temporary installation: {}", made.error()));
        ExtractionEstimate estimate;
        const TarTicker ticker{.tick = [&] {
            if (auto value = estimate.next()) progress(*value);
        }};
        if (auto extracted = extract_archive(archive, installing, env.tar, ticker); !extracted) {
            if (extracted.error().kind == FailureKind::disk_full) return disk_full();
            return std::unexpected(Lf("Erreur d'extraction : {}", "Extraction error: {}", extracted.error().text));
        }
        return {};
    };
    const PartsPlan plan{.parts = parts,
                         .table = env.parts,
                         .url = [&](int n) { return runtime_part_url(env, n); },
                         .archive = archive,
                         .rules = {.attempts = 3,
                                   .check_on_arrival = true,
                                   .sleep = env.sleep,
                                   .limits = env.limits,
                                   .stop = &installations_closing()},
                         .rounds = 2,
                         .unpack = unpack,
                         .discard =
                             [&] {
                                 std::error_code ignored;
                                 std::filesystem::remove_all(installing, ignored);
                             }};
    if (auto done = fetch_and_join_parts(plan, events); !done) {
        const auto& failure = done.error();
        if (failure.unfetched) {
            if (failure.fetch.kind == FailureKind::disk_full) return disk_full();
            return std::unexpected(download_error_message(failure.unfetched, failure.fetch, is_en));
        }
        for (const auto& damaged : failure.damaged) remove_quietly(parts[damaged.n - 1]);
        if (failure.join) {
            if (failure.join->failure.kind == FailureKind::disk_full) return disk_full();
            return std::unexpected(
                Lf("Erreur d'assemblage du package : {}", "Package assembly error: {}", failure.join->failure.text));
        }
        if (failure.unpack) return std::unexpected(*failure.unpack);
        return std::unexpected(
            download_error_message(failure.damaged.front().n, {FailureKind::checksum, "checksum mismatch"}, is_en));
    }

    // The new runtime must be complete and carry this application's scripts.
    progress(99);
    if (auto checked = env.check_runtime_integrity(installing); !checked)
        return std::unexpected(
            Lf("Installation incomplète : le moteur local n'a pas tous ses fichiers natifs requis "
               "({}). Réessayez l'installation.",
               "Incomplete installation: the local engine is missing required native files ({}). "
               "Retry the installation.",
               checked.error()));
    if (auto synced = env.sync_backend_scripts(installing); !synced)
        return std::unexpected(Lf(sync_fr, sync_en, synced.error()));

    // A backend started meanwhile would have its files moved under it.
    if (!free_backend_port(env)) return std::unexpected(L(kBusyFr, kBusyEn));
    // The new files reach the disk before the swap deletes the old runtime.
    if (auto flushed = env.flush_tree(installing); !flushed)
        return std::unexpected(Lf("Erreur d'extraction : {}", "Extraction error: {}", flushed.error()));
    if (auto swapped = swap_runtime_folders(data, runtime, installing); !swapped)
        return std::unexpected(swapped.error());

    // Clean-up.
    status(L("Nettoyage des archives temporaires...", "Cleaning temporary archives..."));
    delete_archives();
    progress(100);
    return L("Installation terminée avec succès !", "Installation completed successfully!");
}

}  // namespace

bool locale_is_english(const std::string* locale) {
    if (!locale) return false;
    const std::u32string text = decode_utf8_lossy(*locale);
    std::size_t first = 0;
    while (first < text.size() && is_unicode_white_space(text[first])) ++first;
    // Trimming the end changes nothing for a text that has two characters after the start.
    return text.size() >= first + 2 && (text[first] == U'e' || text[first] == U'E') &&
           (text[first + 1] == U'n' || text[first + 1] == U'N');
}

std::vector<std::filesystem::path> part_file_names(const std::filesystem::path& data, std::size_t count) {
    std::vector<std::filesystem::path> out;
    for (std::size_t n = 1; n <= count; ++n) out.push_back(data / part_file_name("kiv-runtime", static_cast<int>(n)));
    return out;
}

std::string runtime_part_url(const InstallEnvironment& env, int n) {
    std::string base = env.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + part_file_name(env.remote_base, n);
}

bool runtime_install_active() { return g_install_active.load(); }

void install_runtime_worker(const EventSink& raw_sink, bool is_en, const InstallEnvironment& env) {
    // The worker and the pipeline's download timer share one sink; events leave one at a time.
    std::mutex one_at_a_time;
    const EventSink sink = [&](const std::string& event, const nlohmann::json& payload) {
        std::lock_guard guard(one_at_a_time);
        try {
            if (raw_sink) raw_sink(event, payload);
        } catch (...) {
            // A failed send changes nothing in the run.
        }
    };
    RunResult result;
    try {
        result = run_installation(sink, is_en, env);
    } catch (const std::exception& e) {
        result = std::unexpected(format_localized(is_en, "Erreur inattendue pendant l'installation : {}",
                                                  "Unexpected installation error: {}", e.what()));
    } catch (...) {
        result = std::unexpected(
            localized(is_en, "Erreur inattendue pendant l'installation.", "Unexpected installation error."));
    }
    if (result)
        sink("install-success", *result);
    else
        sink("install-error", result.error());
}

std::expected<std::string, std::string> install_runtime(EventSink sink, const std::optional<std::string>& locale,
                                                        InstallEnvironment env) {
    const bool is_en = locale_is_english(locale ? &*locale : nullptr);
    if (g_install_active.exchange(true)) {
        // Refused to this caller only: the listeners follow the running
        // installation, whose one terminal event is still to come.
        return std::unexpected(localized(is_en, "Une installation du moteur local est déjà en cours.",
                                         "An installation of the local engine is already in progress."));
    }
    try {
        std::thread([sink = std::move(sink), is_en, env = std::move(env)] {
            // The slot frees before the terminal event goes out, so that a page
            // that retries as soon as it hears the end is not refused (and,
            // once freed, it belongs to the next run).
            bool released = false;
            const EventSink releasing = [&](const std::string& event, const nlohmann::json& payload) {
                if ((event == "install-error" || event == "install-success") && !released) {
                    released = true;
                    g_install_active.store(false);
                }
                if (sink) sink(event, payload);
            };
            install_runtime_worker(releasing, is_en, env);
            if (!released) g_install_active.store(false);
        }).detach();
    } catch (const std::exception& e) {
        g_install_active.store(false);
        return std::unexpected(format_localized(is_en, "Impossible de démarrer l'installation : {}",
                                                "Unable to start the installation: {}", e.what()));
    }
    return localized(is_en, "Installation démarrée", "Installation started");
}

}  // namespace kiv
