/*
 * Runs the runtime installer end to end on a tiny archive, with the backend, the scripts, the
 * pauses and the server address replaced through an environment of callbacks. A test publishes the
 * archive on a loopback server, hands its part table and address to a Harness, plants files in the
 * data folder and runs the worker. It then judges the run by the recorded events and pauses, the
 * requests the server saw and the files left on disk. Events arrive from several threads, so they
 * are recorded under a mutex. Where a callback cannot show the effect, tests use forked processes,
 * a small tmpfs or the data folder's real lock.
 */
#include "core/install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "core/backend_process.h"
#include "core/data_lock.h"
#include "core/disk_space.h"
#include "core/download.h"
#include "download_test_server.h"

namespace fs = std::filesystem;
using kiv::test::read_file;
using kiv::test::ScratchDir;
using kiv::test::Served;
using kiv::test::TestServer;
using kiv::test::write_file;
using namespace std::chrono_literals;

namespace {

// The file that makes a runtime complete in these tests: the harness's check asks for it, and an
// archive made without it unpacks well but fails that check.
const char* const kNative = "venv/lib/python3.11/site-packages/native.so";

// A tiny runtime, zipped and cut into five parts, with its part table.
struct Archive {
    std::vector<std::string> parts;
    std::vector<std::string> digests;
    std::vector<kiv::ArchivePart> table;

    // Writes the tree, zips it, cuts the result into five parts and records each part's size and
    // digest. With garbage the bytes are no zip, yet sizes and digests match them, so the download
    // succeeds and the failure comes at the extraction.
    static Archive make(const fs::path& work, bool with_native = true, bool garbage = false,
                        const fs::path& preset_link = {}) {
        auto tree = work / "tree";
        if (!preset_link.empty()) {
            fs::create_directories(tree / "presets");
            // The target need not exist: the link is stored as written.
            fs::create_symlink(preset_link, tree / "presets/kiv_fr_f_01.wav");
        }
        write_file(tree / "venv/bin/python", "#!/bin/sh\n");
        write_file(tree / "main.py", "print('archive')\n");
        write_file(tree / "presets/a.wav", std::string(3000, 'w'));
        if (with_native) write_file(tree / kNative, std::string(5000, 'n'));
        std::string zip;
        if (garbage) {
            zip = std::string(20'000, 'g');
        } else {
            // Zipped from inside the tree so that the names are relative to the runtime's root,
            // and written beside it so that the zip does not contain itself. -y stores links as
            // links, which the link test depends on.
            auto cmd = "cd " + tree.string() + " && zip -q -r -y ../runtime.zip .";
            EXPECT_EQ(std::system(cmd.c_str()), 0);
            zip = read_file(work / "runtime.zip");
        }
        Archive a;
        // Rounded up so that five parts cover everything. 20,002 bytes give (20,002 + 4) / 5 =
        // 4,001: four parts of 4,001 and a last one of 3,998, which substr cuts short at the end.
        // Rounding down would lose up to four bytes.
        std::size_t size = (zip.size() + 4) / 5;
        for (std::size_t i = 0; i < 5; ++i) a.parts.push_back(zip.substr(i * size, size));
        for (auto& p : a.parts) {
            // The digest function reads a file, so each part passes through the same scratch file.
            write_file(work / "digest-input", p);
            a.digests.push_back(kiv::sha256_file(work / "digest-input").value());
        }
        for (std::size_t i = 0; i < 5; ++i) a.table.push_back({a.parts[i].size(), a.digests[i]});
        return a;
    }
    void serve(TestServer& server, Served::Kind kind = Served::Kind::honour_range) const {
        // Part names count from 1, the vectors from 0.
        for (int n = 1; n <= 5; ++n) server.set(path(n), {kind, parts[n - 1]});
    }
    static std::string path(int n) { return "/" + kiv::part_file_name("kiv-runtime", n); }
};

// The tiny runtime archive, published on a loopback server.
struct Published {
    // The order of these members matters: the archive is built inside work, so work must exist
    // first. The tests also unpack the three by position in their structured bindings.
    ScratchDir work;
    Archive archive;
    TestServer server;
    explicit Published(bool with_native = true, bool garbage = false, const fs::path& preset_link = {})
        : archive(Archive::make(work.path, with_native, garbage, preset_link)) {
        archive.serve(server);
    }
};

struct Event {
    std::string name;
    nlohmann::json payload;
};

// The environment of a run in a temporary data folder, with recorded pauses.
struct Harness {
    // Must stay before data, whose initialiser reads it.
    ScratchDir home;
    fs::path data = home.path / "kiv";
    std::mutex mutex;
    std::vector<Event> events;
    std::vector<std::chrono::milliseconds> pauses;
    std::atomic<int> stops{0};
    std::atomic<bool> port_busy{false};
    kiv::InstallEnvironment env;

    // The callbacks capture this, so a Harness has to stay in place and outlive the run. A test
    // may replace single callbacks in env before it calls run.
    explicit Harness(const Archive& archive, std::string base_url) {
        env.data_root = [this]() -> std::expected<fs::path, std::string> { return home.path; };
        env.migrate_legacy_folder = [](const fs::path&) -> std::expected<void, std::string> { return {}; };
        env.stop_backend = [this] { ++stops; };
        env.backend_port_busy = [this] { return port_busy.load(); };
        // Stands in for the real check and looks only at which files exist. The two error codes
        // differ because the messages shown to the user depend on them.
        env.check_runtime_integrity = [](const fs::path& root) -> std::expected<void, std::string> {
            if (!fs::is_regular_file(root / "venv/bin/python") || !fs::is_regular_file(root / "main.py"))
                return std::unexpected("runtime_backend_missing");
            if (!fs::is_regular_file(root / kNative))
                return std::unexpected(std::string("runtime_native_missing: ") + kNative);
            return {};
        };
        env.sync_backend_scripts = [](const fs::path& root) -> std::expected<void, std::string> {
            // Writes other text than the archive's main.py holds, so the content tells the states
            // apart: "old" was never touched, "archive" was unpacked but not synchronised,
            // "stored" went through this step.
            std::ofstream out(root / "main.py", std::ios::binary | std::ios::trunc);
            if (!out)
                return std::unexpected("Failed to sync backend script " + (root / "main.py").string() + ": denied");
            out << "print('stored')\n";
            return {};
        };
        // Records the pause without sleeping, so retries and waits cost no time and can be checked
        // to the millisecond.
        env.sleep = [this](std::chrono::milliseconds pause) {
            std::lock_guard lock(mutex);
            pauses.push_back(pause);
        };
        env.base_url = std::move(base_url);
        env.parts = archive.table;
    }
    kiv::EventSink sink() {
        return [this](const std::string& name, const nlohmann::json& payload) {
            // The progress threads and the worker may report at the same moment.
            std::lock_guard lock(mutex);
            events.push_back({name, payload});
        };
    }
    void run(bool is_en = false) { kiv::install_runtime_worker(sink(), is_en, env); }

    // The events without the values of the two progress threads (progress
    // below 91 during the download, fractional ones during the extraction).
    std::vector<std::string> milestones() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& e : events) {
            if (e.name == "install-progress") {
                double v = e.payload.get<double>();
                // Keeps the phase marks 91, 93, 99 and 100. 45.2 belongs to the download and 96.5
                // to the extraction; both depend on timing and are dropped. An unexpected value
                // such as 92 stays in and makes the comparison fail.
                if (v < 91 || (v > 93 && v < 99) || (v > 99 && v < 100)) continue;
                out.push_back("progress " + std::to_string(static_cast<int>(v)));
            } else {
                // Every other event must carry a string: get throws on another type.
                out.push_back(e.name + " " + e.payload.get<std::string>());
            }
        }
        return out;
    }
    // Needs at least one recorded event, since back() on an empty vector is undefined.
    std::string last() {
        std::lock_guard lock(mutex);
        return events.back().name + " " + events.back().payload.get<std::string>();
    }
    // A runtime that passes the check, with an outdated main.py.
    void plant_installed_runtime() {
        // Empty files are enough, because the harness's check tests only that they exist.
        write_file(data / "runtime/venv/bin/python", "");
        write_file(data / "runtime/main.py", "old");
        write_file(data / "runtime" / kNative, "");
    }
    bool no_part_files() {
        for (int n = 1; n <= 5; ++n)
            if (fs::exists(data / kiv::part_file_name("kiv-runtime", n))) return false;
        return !fs::exists(data / "kiv-runtime.zip");
    }
};

// The French status lines for parts 1 to 5, in the order in which a fresh download sends them.
std::vector<std::string> download_statuses() {
    std::vector<std::string> out;
    for (int n = 1; n <= 5; ++n)
        out.push_back("install-status Téléchargement de la partie " + std::to_string(n) + "/5 du moteur Kiv...");
    return out;
}

}  // namespace

TEST(InstallRuntime, FreshInstallSendsEveryPhaseAndReplacesTheRuntime) {
    Published pub;
    // Names the three members by reference, so a change made through server reaches the server the
    // run talks to.
    auto& [work, archive, server] = pub;
    Harness h(archive, server.url());
    write_file(h.data / "runtime/main.py", "old");
    // The archive has no such file. It would survive if the new tree were merged into the old one,
    // so its absence proves a full replacement.
    write_file(h.data / "runtime/old-only", "old");
    write_file(h.data / "runtime_installing/stale", "x");

    h.run();

    auto expected = download_statuses();
    for (auto line : {"progress 91", "install-status Reconstitution du package d'installation...", "progress 93",
                      "install-status Extraction du moteur Kiv complet...", "progress 99",
                      "install-status Nettoyage des archives temporaires...", "progress 100",
                      "install-success Installation terminée avec succès !"})
        expected.push_back(line);
    EXPECT_EQ(h.milestones(), expected);

    // No download progress after 91; every value within its phase's range.
    bool joined = false;
    // Turns true at the first 91. From then on a lower value would be a download thread reporting
    // after its phase, which would make the bar jump back.
    for (auto& e : h.events) {
        if (e.name != "install-progress") continue;
        double v = e.payload.get<double>();
        if (v == 91) joined = true;
        if (!joined)
            EXPECT_LE(v, 90);
        else
            EXPECT_GE(v, 91);
    }
    EXPECT_EQ(read_file(h.data / "runtime/main.py"), "print('stored')\n");
    EXPECT_TRUE(fs::exists(h.data / "runtime" / kNative));
    EXPECT_FALSE(fs::exists(h.data / "runtime/old-only"));
    EXPECT_FALSE(fs::exists(h.data / "runtime_installing"));
    EXPECT_FALSE(fs::exists(h.data / "runtime_previous"));
    EXPECT_TRUE(h.no_part_files());
    EXPECT_EQ(h.stops.load(), 2);  // before the check, and again right before the swap
    // One request for each part: nothing was fetched twice.
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST(InstallRuntime, ReusesCompletePartsResumesPartialOnesAndRefetchesCorruptOnes) {
    Published pub;
    auto& [work, archive, server] = pub;
    Harness h(archive, server.url());
    auto part = [&](int n) { return h.data / kiv::part_file_name("kiv-runtime", n); };
    write_file(part(2), archive.parts[1]);  // complete
    const auto half = archive.parts[2].size() / 2;
    write_file(part(3), archive.parts[2].substr(0, half));  // partial
    auto corrupt = archive.parts[3];
    // One flipped bit keeps the size right, so only the digest can tell that the part is bad.
    corrupt[10] ^= 1;
    write_file(part(4), corrupt);  // full size, wrong digest

    h.run();

    EXPECT_EQ(h.last(), "install-success Installation terminée avec succès !");
    EXPECT_TRUE(server.requests_for(Archive::path(2)).empty());
    auto third = server.requests_for(Archive::path(3));
    ASSERT_EQ(third.size(), 1u);
    // The request asks for the rest from the first missing byte, with an open end. The half
    // already on disk is kept and the digest covers the joined part.
    EXPECT_EQ(third[0].range, "bytes=" + std::to_string(half) + "-");
    auto fourth = server.requests_for(Archive::path(4));
    ASSERT_EQ(fourth.size(), 1u);
    // An empty range is a request for the whole part: a full-sized part with a wrong digest has
    // nothing to resume from.
    EXPECT_EQ(fourth[0].range, "");
}

// One bad part must end the run without touching the installed runtime, and without costing the
// user the parts already verified.
TEST(InstallRuntime, APartCorruptEveryTimeFailsAfterThreeAttempts) {
    Published pub;
    auto& [work, archive, server] = pub;
    server.set(Archive::path(4), {Served::Kind::honour_range, archive.parts[3], 200, std::nullopt, 100});
    Harness h(archive, server.url());
    write_file(h.data / "runtime/main.py", "old");

    h.run();

    EXPECT_EQ(h.last(), "install-error Fichier corrompu (Partie 4/5). Réessayez.");
    EXPECT_EQ(server.requests_for(Archive::path(4)).size(), 3u);
    // The parts are fetched in order, and the run ends at part 4 before it asks for the next.
    EXPECT_TRUE(server.requests_for(Archive::path(5)).empty());
    // Three attempts have two pauses between them; none follows the last failure.
    EXPECT_EQ(h.pauses, (std::vector<std::chrono::milliseconds>{2000ms, 5000ms}));
    // Deleted, so that the next run does not meet the bad bytes again.
    EXPECT_FALSE(fs::exists(h.data / kiv::part_file_name("kiv-runtime", 4)));
    EXPECT_TRUE(fs::exists(h.data / kiv::part_file_name("kiv-runtime", 3)));  // kept for the next run
    EXPECT_EQ(read_file(h.data / "runtime/main.py"), "old");
}

TEST(InstallRuntime, DownloadFailuresInBothLanguages) {
    ScratchDir work;
    auto archive = Archive::make(work.path);
    // An address where nothing listens, for the cases in which the server cannot be reached.
    kiv::test::ClosedPort closed;
    struct Case {
        bool missing;  // 404 for part 2, else the server cannot be reached
        bool is_en;
        std::string text;
    } cases[] = {
        {true, false,
         "Erreur de téléchargement (Partie 2/5) : fichier runtime introuvable sur le serveur Kiv. "
         "Réessayez plus tard ou contactez le support."},
        {true, true,
         "Download error (Part 2/5) : runtime file not found on the Kiv server. Try again later or "
         "contact support."},
        {false, false,
         "Erreur de téléchargement (Partie 1/5) : impossible de joindre le serveur Kiv. Vérifiez "
         "votre connexion puis réessayez."},
        {false, true,
         "Download error (Part 1/5) : unable to reach the Kiv server. Check your connection and try "
         "again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new server for each case, so that its request count starts at zero.
        TestServer server;
        archive.serve(server);
        server.set(Archive::path(2), {Served::Kind::status, "", 404});
        // With the closed port the very first part fails, hence "1/5" in those texts. With the
        // 404, part 1 succeeds and part 2 is the one named.
        Harness h(archive, c.missing ? server.url() : closed.url());
        h.run(c.is_en);
        EXPECT_EQ(h.last(), "install-error " + c.text);
        if (c.missing) {
            // A 404 is retried like a broken transfer: three attempts before the error.
            EXPECT_EQ(server.requests_for(Archive::path(2)).size(), 3u);
        }
    }
}

// The two cases fail at different steps: garbage when it is unpacked, an archive without the
// native file at the check that follows. Neither may reach the swap.
TEST(InstallRuntime, BadArchivesLeaveTheOldRuntimeInPlace) {
    struct Case {
        bool garbage;
        std::string error_start;
        // Whether runtime_installing survives: a failed extraction clears it, a failed check
        // leaves the unpacked tree there.
        bool installing_left;
    } cases[] = {
        {true, "install-error Extraction error: ", false},
        {false,
         std::string("install-error Incomplete installation: the local engine is missing required native files "
                     "(runtime_native_missing: ") +
             kNative + "). Retry the installation.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_start);
        Published pub(/*with_native=*/false, c.garbage);
        auto& [work, archive, server] = pub;
        Harness h(archive, server.url());
        write_file(h.data / "runtime/main.py", "old");

        h.run(/*is_en=*/true);

        EXPECT_TRUE(h.last().starts_with(c.error_start)) << h.last();
        if (c.garbage) {
            EXPECT_GT(h.last().size(), c.error_start.size());  // bsdtar's own words follow
        }
        EXPECT_EQ(read_file(h.data / "runtime/main.py"), "old");
        EXPECT_EQ(fs::exists(h.data / "runtime_installing"), c.installing_left);
        // A failed extraction keeps the parts for the next run, not the joined archive beside them.
        EXPECT_EQ(fs::exists(h.data / "kiv-runtime.zip"), !c.garbage);
        for (int n = 1; n <= 5; ++n) EXPECT_TRUE(fs::exists(h.data / kiv::part_file_name("kiv-runtime", n))) << n;
    }
}

// A runtime that passes the check is not downloaded again; the run still refreshes its scripts and
// clears leftovers.
TEST(InstallRuntime, AnInstalledRuntimeIsOnlyVerified) {
    Published pub;
    auto& [work, archive, server] = pub;
    Harness h(archive, server.url());
    h.plant_installed_runtime();
    // Leftovers of an earlier download are of no use beside a complete runtime and must be removed
    // in this short path too.
    write_file(h.data / kiv::part_file_name("kiv-runtime", 2), "leftover");
    write_file(h.data / "kiv-runtime.zip", "leftover");

    h.run();

    EXPECT_EQ(h.milestones(), (std::vector<std::string>{
                                  "progress 100",
                                  "install-status Moteur local déjà installé. Vérification terminée.",
                                  "install-success Moteur local vérifié avec succès !",
                              }));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(h.no_part_files());
    EXPECT_EQ(read_file(h.data / "runtime/main.py"), "print('stored')\n");
    // One stop, where a fresh install has two: there is no swap that would need the second.
    EXPECT_EQ(h.stops.load(), 1);
}

TEST(InstallRuntime, AnInstalledRuntimeWhoseScriptsCannotBeWrittenFails) {
    Published pub;
    auto& [work, archive, server] = pub;
    Harness h(archive, server.url());
    h.plant_installed_runtime();
    // Replaces the harness's callback after it was set up, so the rest of the run stays as it was.
    h.env.sync_backend_scripts = [](const fs::path&) -> std::expected<void, std::string> {
        return std::unexpected("Failed to sync backend script /x/main.py: Read-only file system");
    };

    h.run();

    // The whole list is compared: no success and no progress 100 may come before the error, and
    // the run does not fall back to a download.
    EXPECT_EQ(h.milestones(), (std::vector<std::string>{"install-error Synchronisation du moteur local impossible : "
                                                        "Failed to sync backend script /x/main.py: Read-only file "
                                                        "system"}));
    EXPECT_TRUE(server.requests().empty());
}

// The swap was cut after the old runtime had been moved aside and before the new one took its
// place. The run has to move the backup back before it checks, otherwise it would download
// everything again.
TEST(InstallRuntime, RestoresARuntimeLeftAsBackupByACutSwap) {
    Published pub;
    auto& [work, archive, server] = pub;
    Harness h(archive, server.url());
    write_file(h.data / "runtime_previous/venv/bin/python", "");
    write_file(h.data / "runtime_previous/main.py", "old");
    write_file(h.data / "runtime_previous" / kNative, "");
    // A partial tree with no native file; it must not be preferred to the complete backup.
    write_file(h.data / "runtime_installing/main.py", "half-swapped");

    h.run(/*is_en=*/true);

    EXPECT_EQ(h.last(), "install-success Local engine verified successfully!");
    EXPECT_TRUE(fs::exists(h.data / "runtime" / kNative));
    EXPECT_FALSE(fs::exists(h.data / "runtime_previous"));
    EXPECT_TRUE(server.requests().empty());
}

// The link lies in presets/, so its target is resolved from there. "../main.py" goes up once and
// ends at the runtime's root, which is allowed; "../../outside.wav" goes up twice and leaves it.
TEST(InstallRuntime, ALinkLeavingTheRuntimeFailsTheInstallation) {
    struct Case {
        const char* target;
        bool accepted;
    } cases[] = {
        {"../../outside.wav", false},  // relative, out of the runtime
        {"/tmp/kiv-outside.wav", false},
        {"../main.py", true},
        {"/usr/bin/env", true},  // the system's read-only tree
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // with_native is true, so the link is the one thing that can make the run fail.
        Published pub(true, false, c.target);
        auto& [work, archive, server] = pub;
        Harness h(archive, server.url());
        write_file(h.data / "runtime/main.py", "old");

        h.run(/*is_en=*/true);

        if (c.accepted) {
            EXPECT_EQ(h.last(), "install-success Installation completed successfully!");
            continue;
        }
        // The message names the link and its target as stored, so the offending entry can be found
        // in the archive.
        EXPECT_EQ(h.last(), std::string("install-error Extraction error: a link leaves the runtime: "
                                        "presets/kiv_fr_f_01.wav -> ") +
                                c.target);
        EXPECT_EQ(read_file(h.data / "runtime/main.py"), "old");
        EXPECT_FALSE(fs::exists(h.data / "runtime_installing"));
    }
}

TEST(InstallRuntime, RemovesABackupLeftBesideTheRuntime) {
    // A swap cut while it deleted the old runtime: both folders are there.
    Published pub;
    auto& [work, archive, server] = pub;
    Harness h(archive, server.url());
    h.plant_installed_runtime();
    write_file(h.data / "runtime_previous/venv/bin/python", "");
    // The backup is already partly deleted. With a good runtime present it must be thrown away and
    // not moved back over it.
    write_file(h.data / "runtime_previous/half-deleted", "x");

    h.run();

    EXPECT_EQ(h.last(), "install-success Moteur local vérifié avec succès !");
    EXPECT_FALSE(fs::exists(h.data / "runtime_previous"));
    EXPECT_TRUE(fs::exists(h.data / "runtime" / kNative));
}

TEST(InstallRuntime, TheNewTreeReachesTheDiskBeforeTheOldRuntimeGoes) {
    // The flush sees the whole new tree while the old runtime is still in
    // place; a flush that fails keeps the old runtime.
    for (const bool flush_fails : {false, true}) {
        SCOPED_TRACE(flush_fails ? "flush fails" : "flush succeeds");
        Published pub;
        auto& [work, archive, server] = pub;
        Harness h(archive, server.url());
        write_file(h.data / "runtime/main.py", "old");
        std::vector<std::string> seen;
        h.env.flush_tree = [&](const fs::path& tree) -> std::expected<void, std::string> {
            // Records what is on disk at the moment of the call: the folder being flushed, whether
            // it is complete, and which runtime is still in place.
            seen.push_back(tree.filename().string() + (fs::exists(tree / kNative) ? " complete" : " partial") +
                           ", runtime " + read_file(h.data / "runtime/main.py"));
            if (flush_fails) return std::unexpected(std::string("Input/output error"));
            // The real flush, so the success case also covers it on an actual tree.
            return kiv::flush_tree(tree);
        };

        h.run(/*is_en=*/true);

        // A single entry: the flush ran once, on the unpacked folder, before the swap. Flushing
        // after the swap could leave neither tree whole on disk if the power failed in between.
        EXPECT_EQ(seen, std::vector<std::string>{"runtime_installing complete, runtime old"});
        if (flush_fails) {
            EXPECT_EQ(h.last(), "install-error Extraction error: Input/output error");
            EXPECT_EQ(read_file(h.data / "runtime/main.py"), "old");
        } else {
            EXPECT_EQ(h.last(), "install-success Installation completed successfully!");
        }
    }
}

TEST(InstallRuntime, AnExtractionCutWithTheHostDoesNotBlockTheNextRun) {
    // The host is killed while its extractor still writes into
    // runtime_installing (a real extraction, then writes that go on as a long
    // one would). The extractor ends with the host, so the next run can clear
    // the folder and install.
    ScratchDir work;
    const auto archive = Archive::make(work.path);
    Harness h(archive, "http://127.0.0.1:9");  // the parts are on disk: nothing is fetched
    // Complete parts with the right digests, so the run goes straight on to joining and unpacking.
    for (int n = 1; n <= 5; ++n) write_file(h.data / kiv::part_file_name("kiv-runtime", n), archive.parts[n - 1]);
    write_file(h.data / "runtime/main.py", "old");
    const auto pid_file = work.path / "extractor.pid";
    const auto slow_tar = work.path / "slow-tar";
    // Unpacks with the real bsdtar and the installer's own arguments, then writes its pid and
    // keeps creating files in "$4". The installer must therefore pass the destination folder as
    // the fourth argument. $$ is the pid of this script, the process the installer itself started,
    // and a failed unpacking ends it before the pid is written.
    write_file(slow_tar, "#!/bin/sh\n" + std::string(kiv::BSDTAR_PATH) +
                             " \"$@\" || exit 1\n"
                             "echo $$ > '" +
                             pid_file.string() +
                             "'\n"
                             "exec 2>/dev/null\n"
                             "while :; do for i in 1 2 3 4 5 6 7 8; do : > \"$4/late-$i\"; done; done\n");
    // The installer runs the script directly, so it needs the execute permission.
    fs::permissions(slow_tar, fs::perms(0755));
    h.env.tar = slow_tar;

    // The child plays the host. It works on its own copy of the harness, so the events it records
    // do not appear in the parent's list. It leaves with _exit, which runs no destructors that
    // would clean up folders the parent still uses.
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        h.run();
        ::_exit(0);
    }
    // Up to 500 times 20 ms, ten seconds in all. A pid on file means the real unpacking is over
    // and the endless writes begin.
    for (int i = 0; i < 500 && read_file(pid_file).empty(); ++i) ::usleep(20'000);
    const pid_t extractor = std::atoi(read_file(pid_file).c_str());
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
    // Checked after the host was killed and reaped, so a failure here leaves no host behind.
    ASSERT_GT(extractor, 0) << "the extraction never started";
    ASSERT_TRUE(fs::exists(h.data / "runtime_installing" / "late-1"));

    // The second run uses the real extractor again and starts with the folder the first one left.
    h.env.tar = kiv::BSDTAR_PATH;
    h.run(/*is_en=*/true);

    EXPECT_EQ(h.last(), "install-success Installation completed successfully!");
    EXPECT_TRUE(fs::exists(h.data / "runtime" / kNative));
    // A late file in the installed runtime would mean that the first extractor's writes had got
    // into the new tree.
    EXPECT_FALSE(fs::exists(h.data / "runtime" / "late-1"));
    EXPECT_FALSE(fs::exists(h.data / "runtime_installing"));
    // Killed processes linger a moment as zombies until they are reaped.
    auto alive = [&] {
        const auto stat = read_file("/proc/" + std::to_string(extractor) + "/stat");
        return !stat.empty() && stat.find(") Z ") == std::string::npos;
    };
    for (int i = 0; i < 100 && alive(); ++i) ::usleep(20'000);
    const bool outlived = alive();
    // The script loops for ever, so a survivor is killed before the failure is reported.
    if (outlived) ::kill(extractor, SIGKILL);
    EXPECT_FALSE(outlived) << "the extractor outlived the host";
}

// The port check must come before the clean-up: a stale folder and a partial part are planted, and
// both must still be there afterwards.
TEST(InstallRuntime, ABusyPortStopsTheRunBeforeAnyFileIsTouched) {
    Published pub;
    auto& [work, archive, server] = pub;
    Harness h(archive, server.url());
    h.port_busy = true;
    write_file(h.data / "runtime_installing/stale", "x");
    write_file(h.data / kiv::part_file_name("kiv-runtime", 1), "partial");

    h.run(/*is_en=*/true);

    EXPECT_EQ(h.last(),
              "install-error The Kiv engine is already running and may lock local runtime files. Close Kiv "
              "completely, wait a few seconds, then restart the installation.");
    // The run waits for the port to come free and gives up after 20 pauses. The harness records
    // them without sleeping, so the test does not wait.
    EXPECT_EQ(h.pauses.size(), 20u);
    EXPECT_TRUE(fs::exists(h.data / "runtime_installing/stale"));
    EXPECT_EQ(read_file(h.data / kiv::part_file_name("kiv-runtime", 1)), "partial");
    EXPECT_TRUE(server.requests().empty());
}

TEST(InstallRuntime, OneInstallationAtATimeAndOneFinalEventEvenOnAnException) {
    Published pub;
    auto& [work, archive, server] = pub;
    Harness h(archive, server.url());
    kiv::test::Signal entered, release;
    // Holds the first run inside stop_backend until release is set, so the second request surely
    // meets an active installation. The exception then plays an error the worker did not foresee.
    h.env.stop_backend = [&] {
        entered.set();
        release.wait();
        throw std::runtime_error("backend control failed");
    };
    std::atomic<bool> done{false};
    auto sink = [&](const std::string& name, const nlohmann::json& payload) {
        // Recorded before done is set, so once done is true the final event is already in the
        // list.
        h.sink()(name, payload);
        if (name == "install-error" && payload.get<std::string>().starts_with("Unexpected")) done = true;
    };

    // Blanks and capitals in the locale are accepted, and it makes the error text English; that
    // text is what the sink waits for.
    auto first = kiv::install_runtime(sink, std::string(" EN-us "), h.env);
    ASSERT_EQ(first.value(), "Installation started");
    ASSERT_TRUE(entered.wait());
    EXPECT_TRUE(kiv::runtime_install_active());
    // Without a locale the refusal is in French.
    auto second = kiv::install_runtime(h.sink(), std::nullopt, h.env);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Une installation du moteur local est déjà en cours.");
    release.set();
    // Waits for both, since the final event can arrive before the installation is marked as over.
    // The worker still uses this test's locals until then. Five seconds at most.
    for (int i = 0; i < 500 && (!done || kiv::runtime_install_active()); ++i) std::this_thread::sleep_for(10ms);

    EXPECT_FALSE(kiv::runtime_install_active());
    std::vector<std::string> finals;
    for (auto& e : h.events)
        if (e.name == "install-error" || e.name == "install-success") finals.push_back(e.payload.get<std::string>());
    // The refusal went to its caller only: the run has exactly one terminal event.
    EXPECT_EQ(finals, (std::vector<std::string>{"Unexpected installation error: backend control failed"}));
}

// Blanks around the tag are ignored, Unicode ones such as U+00A0 and U+3000 included, and case
// does not matter. A blank inside, as in "e n", is no match, and neither is a tag cut to "e". An
// empty or absent locale means French.
TEST(InstallRuntime, LocaleChoosesTheLanguage) {
    struct Case {
        std::optional<std::string> locale;
        bool english;
    } cases[] = {{"en", true},          {"EN-us", true},  {"  en  ", true},
                 {"fr", false},         {"fr-FR", false}, {"", false},
                 {std::nullopt, false}, {"e", false},     {"\u00A0en_GB\u3000", true},
                 {"\ten", true},        {"e n", false}};
    // An absent locale is passed as a null pointer, which the function must accept.
    for (const auto& c : cases)
        EXPECT_EQ(kiv::locale_is_english(c.locale ? &*c.locale : nullptr), c.english) << c.locale.value_or("(none)");
}

namespace {

// A tmpfs of `bytes` mounted on `folder` for the life of the object (the
// tests run as root, as in CI); `mounted` is false where that is refused.
struct SmallDisk {
    fs::path folder;
    bool mounted = false;
    // The folder must exist already. What it held is hidden while the mount lasts, so files are
    // planted after this.
    SmallDisk(const fs::path& at, std::size_t bytes) : folder(at) {
        const auto options = "size=" + std::to_string(bytes);
        mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        // MNT_DETACH takes the mount out of the tree even if a file on it is still open, where a
        // plain unmount would fail as busy.
        if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
    }
};

// A runtime of 400 KiB that does not compress: five parts of about 80 KiB.
Archive incompressible_archive(const fs::path& work) {
    std::string noise(400 * 1024, '\0');
    std::uint32_t x = 12345;
    // A fixed seed gives the same bytes on each run. The unsigned product wraps, which is well
    // defined, and the top byte is taken because the low bits of such a generator repeat quickly.
    for (auto& c : noise) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    write_file(work / "tree/venv/bin/python", "#!/bin/sh\n");
    write_file(work / "tree/main.py", "print('archive')\n");
    write_file(work / "tree" / kNative, noise);
    // -0 stores without compressing, so the zip is about as large as the tree.
    EXPECT_EQ(std::system(("cd " + (work / "tree").string() + " && zip -q -0 -r -y ../runtime.zip .").c_str()), 0);
    const std::string zip = read_file(work / "runtime.zip");
    Archive a;
    const std::size_t size = (zip.size() + 4) / 5;
    for (std::size_t i = 0; i < 5; ++i) {
        a.parts.push_back(zip.substr(i * size, size));
        write_file(work / "digest-input", a.parts.back());
        a.digests.push_back(kiv::sha256_file(work / "digest-input").value());
        a.table.push_back({a.parts.back().size(), a.digests.back()});
    }
    return a;
}

}  // namespace

TEST(InstallRuntime, AFullDiskIsSaidPlainlyWhereverItHappens) {
    // The disk (a tmpfs holding the data folder) fills up while a part is
    // downloaded, while the parts are joined, or while the archive is
    // extracted. Each time: the disk-full text, short; the old runtime
    // intact; no joined archive left; the complete parts kept.
    ScratchDir work;
    const Archive archive = incompressible_archive(work.path);
    // 409,600 + 4,096 = 413,696 bytes, so a part has about 82,700. The 4,096 allow for the zip's
    // headers and the small files.
    const std::size_t total = 400 * 1024 + 4096;  // about the parts' size, the archive's, the tree's
    // The sizes decide where the disk fills. 206,848 bytes hold two parts but not a third. 620,544
    // hold the five parts but not the joined archive beside them, which needs about 827,000.
    // 1,034,240 hold both but not the tree as well, about 1,237,000.
    struct Case {
        const char* where;
        std::size_t disk;
        int complete_parts;  // parts left whole on disk
    } cases[] = {
        {"download", total / 2, 2},
        {"join", total + total / 2, 5},
        {"extraction", 2 * total + total / 2, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        TestServer server;
        archive.serve(server);
        Harness h(archive, server.url());
        // Declared after the harness and so destroyed before it: the tmpfs is unmounted before the
        // folder below it is removed. It also has to be mounted before the first file is planted.
        SmallDisk disk(h.home.path, c.disk);
        if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs needs root";
        write_file(h.data / "runtime/main.py", "old");
        // Reports 1 TiB free, so that the check made in advance passes and the disk really runs
        // full later.
        h.env.free_space = [](const fs::path&) -> std::expected<std::uint64_t, std::string> { return 1ull << 40; };

        h.run(/*is_en=*/true);

        const auto last = h.last();
        EXPECT_TRUE(last.starts_with("install-error Not enough disk space: ")) << last.substr(0, 400);
        EXPECT_TRUE(last.ends_with(" GB must be free in " + h.data.string() + ".")) << last.substr(0, 400);
        // Guards against long tool output being passed on inside the message.
        EXPECT_LT(last.size(), 400u);
        EXPECT_EQ(read_file(h.data / "runtime/main.py"), "old");
        EXPECT_FALSE(fs::exists(h.data / "kiv-runtime.zip"));
        EXPECT_FALSE(fs::exists(h.data / "runtime_installing"));
        for (int n = 1; n <= c.complete_parts; ++n)
            EXPECT_EQ(read_file(h.data / kiv::part_file_name("kiv-runtime", n)), archive.parts[n - 1]) << n;
        // A full disk is not retried: one request per part fetched.
        EXPECT_EQ(server.requests().size(), std::min(5, c.complete_parts + 1) * 1u);
    }
}

// The installer must work out its need in advance from what is already on disk, and refuse before
// it fetches or deletes anything.
TEST(InstallRuntime, TooLittleFreeSpaceStopsTheRunBeforeAnyDownload) {
    Published pub;
    auto& [work, archive, server] = pub;
    Harness h(archive, server.url());
    write_file(h.data / kiv::part_file_name("kiv-runtime", 1), archive.parts[0]);  // already there: not needed again
    std::uint64_t total = 0;
    for (const auto& part : archive.table) total += part.size;
    h.env.unpacked_size = 3'000'000'000;
    std::filesystem::path asked;
    h.env.free_space = [&](const fs::path& folder) -> std::expected<std::uint64_t, std::string> {
        asked = folder;
        // Exactly enough for the unpacked tree alone, so the refusal comes from the parts, the
        // joined archive and the margin.
        return 3'000'000'000;
    };

    h.run();

    // Parts 2-5, the joined archive and the tree, with 5 % and 64 MiB of margin: 3.22 GB, said as 3.3.
    const std::uint64_t needed = total - archive.table[0].size + total + 3'000'000'000;
    // The sum is done here by hand and compared with the installer's own function: 3.0 GB plus a
    // twentieth is 3.15 GB, and 64 MiB add 0.067. The text rounds up, so it never asks for too
    // little.
    EXPECT_EQ(needed + needed / 20 + (64u << 20),
              kiv::installation_space_needed(kiv::part_file_names(h.data), archive.table, h.data / "kiv-runtime.zip",
                                             3'000'000'000));
    EXPECT_EQ(h.last(),
              "install-error Espace disque insuffisant : il faut 3,3 Go libres dans " + h.data.string() + ".");
    // The space is asked for on the data folder, as that is where the parts, the archive and the
    // tree go.
    EXPECT_EQ(asked, h.data);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(read_file(h.data / kiv::part_file_name("kiv-runtime", 1)), archive.parts[0]);
}

TEST(InstallRuntime, AnotherProcessOnTheDataFolderIsRefusedUntilItEnds) {
    Published pub;
    auto& [work, archive, server] = pub;
    Harness h(archive, server.url());
    write_file(h.data / "runtime/main.py", "old");

    // Another process takes the data folder (as a running Kiv does at its start) and holds it.
    int taken[2], release[2];
    // Two pipes set the order: the child reports on taken that it holds the folder, and keeps it
    // until a byte arrives on release.
    ASSERT_EQ(::pipe(taken), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // Taken in the child after the fork, so the lock belongs to that process and the parent is
        // the one refused.
        const char ok = kiv::lock_data_folder(h.data) ? '1' : '0';
        (void)!::write(taken[1], &ok, 1);
        char byte;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char ok = 0;
    // Blocks until the child has answered, so the run below cannot get to the folder first.
    ASSERT_EQ(::read(taken[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');

    h.run(/*is_en=*/true);
    // The message gives the holder's pid, which is the child's here, so the user can find the
    // other process.
    EXPECT_EQ(h.last(), "install-error Kiv is already running on the data folder " + h.data.string() +
                            " in another process (pid " + std::to_string(other) +
                            "). Close the other Kiv, then try again.");
    EXPECT_TRUE(server.requests().empty());
    // The refusal comes even before the first stop, which would otherwise end the other process's
    // backend.
    EXPECT_EQ(h.stops.load(), 0);  // its backend is left alone
    EXPECT_EQ(read_file(h.data / "runtime/main.py"), "old");
    // Its backend is not started or replaced from here either.
    auto started = kiv::start_backend(h.data / "runtime", work.path, 1);
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().starts_with("Kiv est déjà ouvert sur le dossier de données " + h.data.string()))
        << started.error();

    // Once it has ended, the installation goes through.
    (void)!::write(release[1], "x", 1);
    int status = 0;
    // The lock goes with the process that held it, so the end of the child is awaited before the
    // second run.
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    h.run(/*is_en=*/true);
    EXPECT_EQ(h.last(), "install-success Installation completed successfully!");
    for (int fd : {taken[0], taken[1], release[0], release[1]}) ::close(fd);
}

// The lock file lies beside the data folder and not in it, so taking the lock does not create the
// folder.
TEST(DataLock, TheHolderConfirmsItsLockHoweverTheFolderIsWritten) {
    ScratchDir home;
    const auto data = home.path / "share/kiv";  // the data home does not exist yet
    // The missing parent folder is created on the way, since the lock file needs it.
    ASSERT_TRUE(kiv::lock_data_folder(data));
    EXPECT_EQ(kiv::data_lock_path(data), home.path / "share/kiv.lock");
    EXPECT_FALSE(fs::exists(data));  // <data> itself stays absent
    // Both spellings must lead to the same lock, and asking again from the process that holds it
    // succeeds. If each spelling had its own lock, two processes could work on one folder.
    for (const auto& spelling : {home.path / "share/./kiv", home.path / "share/kiv/"})
        EXPECT_TRUE(kiv::lock_data_folder(spelling)) << spelling;
    // The file holds the pid of its holder as text; asking again under other spellings has left it
    // in place.
    EXPECT_EQ(std::stoi(read_file(home.path / "share/kiv.lock")), ::getpid());
}
