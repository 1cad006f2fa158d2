/*
 * Runs the expressive engine's installation against a tiny zipped checkout on a loopback server
 * and checks the events, the requests and the files left behind. Each InstallRun builds its
 * archive, registers the five parts as routes and points the environment's hooks at its own
 * members. A test prepares a failure by changing a route, a file on disk or a hook, calls run(),
 * and reads the recorded events once it has returned. A second run on the same object needs
 * `events` cleared first, because terminal() expects a single terminal event. The tests of the
 * background command wait on Signals instead, since that call replies before the installation has
 * ended.
 */
#include "core/expressive_install.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <mutex>

#include "core/download.h"
#include "download_test_server.h"

namespace fs = std::filesystem;
using kiv::test::read_file;
using kiv::test::ScratchDir;
using kiv::test::Served;
using kiv::test::Signal;
using kiv::test::TestServer;
using kiv::test::write_file;

namespace {

// A tiny engine checkout, zipped under index-tts/ and cut into five parts.
struct EngineArchive {
    std::vector<std::string> parts;
    std::vector<kiv::ArchivePart> table;
    std::vector<std::string> digests;

    // Builds the tree, zips it, cuts the zip and digests each part, all inside `work`.
    // with_config=false leaves out the file whose absence makes an engine incomplete;
    // link_out=true adds a symlink that points outside the tree.
    static EngineArchive make(const fs::path& work, bool with_config = true, bool link_out = false) {
        auto tree = work / "tree";
        if (link_out) {
            fs::create_directories(tree / "index-tts");
            fs::create_directory_symlink(work, tree / "index-tts/outside");
        }
        write_file(tree / "index-tts/pyproject.toml", "[project]\nname = \"indextts\"\n");
        write_file(tree / "index-tts/uv.lock", "version = 1\n");
        // A Python file of nothing but a comment. Its 40,000 bytes make up most of the archive,
        // which gives the parts a useful size and lets the full-disk test run out of room.
        write_file(tree / "index-tts/indextts/__init__.py", std::string(40'000, '#'));
        if (with_config) write_file(tree / "index-tts/checkpoints/config.yaml", "sample_rate: 22050\n");
        // Changing into the tree makes the entries start with index-tts/. -0 stores without
        // compression, so the run of '#' keeps its size, and -y stores a symlink as a link instead
        // of packing what it points to.
        auto cmd = "cd " + tree.string() + " && zip -q -0 -r -y ../engine.zip index-tts";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        const std::string zip = read_file(work / "engine.zip");
        EngineArchive a;
        // Rounded up, so five parts cover the whole zip: 41,002 bytes give 8,201 for the first
        // four parts and 8,198 for the last, where substr stops at the end.
        const std::size_t size = (zip.size() + 4) / 5;
        for (std::size_t i = 0; i < 5; ++i) {
            a.parts.push_back(zip.substr(i * size, size));
            // The digest function takes a file, so each part passes through the same scratch file,
            // overwritten every turn.
            write_file(work / "digest-input", a.parts.back());
            a.digests.push_back(kiv::sha256_file(work / "digest-input").value());
        }
        for (std::size_t i = 0; i < 5; ++i) a.table.push_back({a.parts[i].size(), a.digests[i]});
        return a;
    }
    // Part numbers start at 1 while `parts` starts at 0, hence the n - 1 wherever the two meet.
    static std::string path(int n) { return "/" + kiv::part_file_name("kiv-expressive", n); }
    std::uint64_t total() const {
        std::uint64_t sum = 0;
        for (auto& p : parts) sum += p.size();
        return sum;
    }
};

struct Event {
    std::string name;
    nlohmann::json payload;
};

// One run in a temporary data home, the archive on a loopback server,
// pauses recorded instead of slept, the preparation recorded.
struct InstallRun {
    ScratchDir home;
    // Must stay declared before `archive`: members are initialised in this order, and the archive
    // is built inside work.path.
    ScratchDir work;
    EngineArchive archive;
    TestServer server;
    fs::path engine = home.path / "kiv/engines/expressive-poc";
    // Guards `events` while the sink adds to it. The reading helpers take no lock, so they belong
    // after the run has ended.
    std::mutex mutex;
    std::vector<Event> events;
    std::vector<std::chrono::milliseconds> pauses;
    int preparations = 0;
    // What the recorded preparation returns; a test stores an error here to make that step fail.
    std::expected<fs::path, std::string> prepared = fs::path("/python");
    kiv::ExpressiveEnvironment env;

    // The hooks set here capture `this`, so the object must stay where it was built; its mutex
    // already rules out copying and moving.
    explicit InstallRun(bool with_config = true, bool link_out = false)
        : archive(EngineArchive::make(work.path, with_config, link_out)) {
        for (int n = 1; n <= 5; ++n)
            server.set(EngineArchive::path(n), {Served::Kind::honour_range, archive.parts[n - 1]});
        env.data_root = [this]() -> std::expected<fs::path, std::string> { return home.path; };
        env.home = env.data_root;
        env.sleep = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); };
        // The slash is part of the base, so adding a part's file name gives the path registered by
        // the loop above.
        env.base_url = server.url() + "/";
        env.parts = archive.table;
        env.prepare_environment = [this](const kiv::ExpressiveEnvironment&) {
            ++preparations;
            return prepared;
        };
    }
    kiv::EventSink sink() {
        return [this](const std::string& name, const nlohmann::json& payload) {
            std::lock_guard lock(mutex);
            events.push_back({name, payload});
        };
    }
    void run(bool is_en = false) { kiv::install_expressive_worker(sink(), is_en, env); }
    fs::path part(int n) const { return engine / kiv::part_file_name("kiv-expressive", n); }

    // "percent phase" of every progress event, and the terminal event.
    std::vector<std::string> progress() {
        std::vector<std::string> out;
        for (auto& e : events)
            if (e.name == "expressive-install-progress")
                out.push_back(std::to_string(e.payload["percent"].get<int>()) + " " +
                              e.payload["phase"].get<std::string>());
        return out;
    }
    // Progress after the download phase.
    std::vector<std::string> progress_after_download() {
        auto all = progress();
        std::erase_if(all, [](const std::string& p) { return p.ends_with(" downloading"); });
        return all;
    }
    // Joins the event's name and its payload as JSON, so a text payload appears in quotes while
    // the success payload reads as a bare true.
    std::string terminal() {
        int count = 0;
        std::string last;
        for (auto& e : events)
            if (e.name != "expressive-install-progress") {
                ++count;
                // The replace handler keeps dump from throwing on invalid UTF-8, so a broken text
                // shows up as a failed comparison.
                last = e.name + " " + e.payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            }
        EXPECT_EQ(count, 1) << "exactly one terminal event";
        EXPECT_NE(events.back().name, "expressive-install-progress") << "the terminal event comes last";
        return last;
    }
};

// Each phase opens at the percent where the one before it ended, so 83, 88, 93 and 99 appear under
// two names. The verifying values match 8 points shared by five parts: 76.6, 78.2, 79.8, 81.4 and
// 83, rounded to the nearest.
const std::vector<std::string> kAfterDownload = {
    "75 verifying", "77 verifying",     "78 verifying",     "80 verifying",  "81 verifying",
    "83 verifying", "83 concatenating", "88 concatenating", "88 extracting", "93 extracting",
    "93 preparing", "99 preparing",     "99 finalizing",    "100 finalizing"};

}  // namespace

TEST(ExpressiveInstall, FreshInstallUnpacksPreparesAndCleansUpWithRisingPercents) {
    InstallRun r;
    r.run();

    EXPECT_EQ(r.terminal(), "expressive-install-done true");
    EXPECT_EQ(r.progress_after_download(), kAfterDownload);
    // Downloading first, the percent never falls, the payload's keys in order.
    int previous = 0;
    for (auto& e : r.events) {
        if (e.name != "expressive-install-progress") continue;
        // The first 11 characters are exactly the opening brace, the quoted key and its colon.
        EXPECT_EQ(e.payload.dump().substr(0, 11), "{\"percent\":");
        const int percent = e.payload["percent"].get<int>();
        EXPECT_GE(percent, previous);
        previous = percent;
    }
    EXPECT_EQ(r.progress().front().ends_with(" downloading"), true);
    // The entry just before the fixed tail: with 20 progress events and 14 in the tail, this is
    // index 5. The download must close on its full 75.
    EXPECT_EQ(r.progress()[r.progress().size() - kAfterDownload.size() - 1], "75 downloading");
    EXPECT_EQ(read_file(r.engine / "index-tts/checkpoints/config.yaml"), "sample_rate: 22050\n");
    EXPECT_TRUE(kiv::is_expressive_installed(r.env));
    EXPECT_EQ(r.preparations, 1);
    for (int n = 1; n <= 5; ++n) EXPECT_FALSE(fs::exists(r.part(n)));
    EXPECT_FALSE(fs::exists(r.engine / "kiv-expressive.zip"));
    // One request per part, so nothing was retried or fetched twice.
    EXPECT_EQ(r.server.requests().size(), 5u);
}

TEST(ExpressiveInstall, PartsOnDiskAreReusedOrResumedAndACorruptOneIsDeleted) {
    // All five complete: no request, one downloading value per part.
    {
        InstallRun r;
        for (int n = 1; n <= 5; ++n) write_file(r.part(n), r.archive.parts[n - 1]);
        r.run();
        EXPECT_EQ(r.terminal(), "expressive-install-done true");
        // Downloading fills 0 to 75, so each of five nearly equal parts adds 15. The last part may
        // be a few bytes shorter, which puts the earlier values slightly above the multiple, and
        // cutting the decimals still gives 15, 30, 45 and 60.
        auto expected = std::vector<std::string>{"15 downloading", "30 downloading", "45 downloading", "60 downloading",
                                                 "75 downloading"};
        expected.insert(expected.end(), kAfterDownload.begin(), kAfterDownload.end());
        EXPECT_EQ(r.progress(), expected);
        EXPECT_TRUE(r.server.requests().empty());
    }
    // Part 4 half there: resumed with Range, the first value counts what is on disk.
    {
        InstallRun r;
        for (int n = 1; n <= 3; ++n) write_file(r.part(n), r.archive.parts[n - 1]);
        const auto half = r.archive.parts[3].size() / 2;
        // A partial download lies under the part's final name, and its length on disk becomes the
        // offset asked for.
        write_file(r.part(4), r.archive.parts[3].substr(0, half));
        r.run();
        EXPECT_EQ(r.terminal(), "expressive-install-done true");
        auto requests = r.server.requests();
        // The rest of part 4 and the whole of part 5; the first three are not asked for.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].path, EngineArchive::path(4));
        EXPECT_EQ(requests[0].range, "bytes=" + std::to_string(half) + "-");
        // Three times the first part's size is right because only the last part can be shorter.
        // For a 41,002-byte archive this is 24,603 + 4,100 = 28,703, and 28,703 / 41,002 * 75 =
        // 52.5, cut to 52.
        const std::uint64_t before = 3 * r.archive.parts[0].size() + half;
        const int expected =
            static_cast<int>(static_cast<double>(before) / static_cast<double>(r.archive.total()) * 75);
        // Index 3, because the three complete parts have reported one value each before it.
        EXPECT_EQ(r.progress()[3], std::to_string(expected) + " downloading");
    }
    // Part 2 at full size with other bytes: not fetched again, deleted by the
    // verification with the French text; the next run fetches it.
    {
        InstallRun r;
        for (int n = 1; n <= 5; ++n) write_file(r.part(n), r.archive.parts[n - 1]);
        // The length is right, so a size check accepts the file and the digest alone tells it
        // apart.
        write_file(r.part(2), std::string(r.archive.parts[1].size(), 'x'));
        r.run();
        EXPECT_EQ(r.terminal(), "expressive-install-error \"Part 2 : empreinte SHA-256 invalide. Reessayez.\"");
        EXPECT_TRUE(r.server.requests().empty());
        EXPECT_FALSE(fs::exists(r.part(2)));
        EXPECT_TRUE(fs::exists(r.part(3)));
        EXPECT_FALSE(fs::exists(r.engine / "kiv-expressive.zip"));
        EXPECT_EQ(r.preparations, 0);

        // Without this, terminal() would count the first run's error as well.
        r.events.clear();
        r.run();
        EXPECT_EQ(r.terminal(), "expressive-install-done true");
        // The server's list was not cleared, but the first run asked for nothing, so this one
        // request is for the deleted part.
        EXPECT_EQ(r.server.requests().size(), 1u);
    }
}

TEST(ExpressiveInstall, FailuresEndTheRunWithTheirText) {
    // A part missing on the server: four attempts, pauses of 2, 5 and 10 s.
    {
        InstallRun r;
        r.server.set(EngineArchive::path(3), {Served::Kind::status, "", 404});
        r.run();
        EXPECT_EQ(r.terminal(),
                  "expressive-install-error \"Erreur de téléchargement (Partie 3/5) : fichier du moteur expressif "
                  "introuvable sur le serveur Kiv. Réessayez plus tard ou contactez le support.\"");
        // Four requests go with three pauses: there is one between two attempts and none after the
        // last.
        EXPECT_EQ(r.server.requests_for(EngineArchive::path(3)).size(), 4u);
        EXPECT_EQ(r.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(5),
                                                                    std::chrono::seconds(10)}));
    }
    // An archive without the engine's configuration: the unpacked files stay.
    {
        InstallRun r(false);
        r.run(true);
        EXPECT_EQ(r.terminal(), "expressive-install-error \"Installed engine is incomplete (config.yaml missing).\"");
        // Unpacking itself reached its end at 93; the missing configuration is noticed after that
        // and before the preparation starts.
        EXPECT_EQ(r.progress().back(), "93 extracting");
        EXPECT_TRUE(fs::exists(r.engine / "index-tts/pyproject.toml"));
        EXPECT_EQ(r.preparations, 0);
        EXPECT_FALSE(kiv::is_expressive_installed(r.env));
    }
    // The preparation's French text passes through unchanged, also in English.
    {
        InstallRun r;
        r.prepared = std::unexpected(std::string("Préparation des dépendances échouée (exit code: 2). Journal : /x"));
        r.run(true);
        EXPECT_EQ(r.terminal(),
                  "expressive-install-error \"Préparation des dépendances échouée (exit code: 2). Journal : /x\"");
        EXPECT_EQ(r.progress().back(), "93 preparing");
    }
    // No bsdtar, or an archive with a link that leads out of the engine
    // folder: the extraction text after 88 %.
    for (bool link_out : {false, true}) {
        // The first turn has a good archive and no extractor, the second a working extractor and
        // an archive with the outward link. Both must end in the same text.
        InstallRun r(true, link_out);
        if (!link_out) r.env.tar = "/nonexistent/bsdtar";
        r.run();
        EXPECT_EQ(r.terminal(), "expressive-install-error \"Extraction du moteur impossible (bsdtar requis).\"");
        EXPECT_EQ(r.progress().back(), "88 extracting");
        EXPECT_EQ(r.preparations, 0);
    }
    // A preparation that throws still ends the run with one error event.
    {
        InstallRun r;
        // The exception has to be caught inside the worker: if it left run(), the test would fail
        // before reading any event.
        r.env.prepare_environment = [](const kiv::ExpressiveEnvironment&) -> std::expected<fs::path, std::string> {
            throw std::runtime_error("boom");
        };
        r.run();
        EXPECT_EQ(r.terminal(),
                  "expressive-install-error \"Erreur inattendue pendant l'installation du moteur expressif : boom\"");
    }
}

TEST(ExpressiveInstall, AnUnpackingCutShortIsNotAnInstalledEngine) {
    InstallRun r;
    // An extractor that has written the engine's configuration (the
    // archive's first entry) when it is killed, as by a closed window.
    const auto tar = r.work.path / "cut-tar";
    // The script takes its fourth argument as the target folder, so it depends on the order in
    // which the installer passes the extractor's arguments. It kills itself with SIGKILL, so it
    // ends by a signal and not with an exit status.
    write_file(tar,
               "#!/bin/sh\nmkdir -p \"$4/index-tts/checkpoints\"\n"
               "echo 'sample_rate: 22050' > \"$4/index-tts/checkpoints/config.yaml\"\nkill -9 $$\n");
    fs::permissions(tar, fs::perms(0755));
    r.env.tar = tar;
    r.run(true);
    EXPECT_EQ(r.terminal(), "expressive-install-error \"Extraction failed (bsdtar required).\"");
    EXPECT_TRUE(fs::exists(r.engine / "index-tts/checkpoints/config.yaml"));
    // The configuration is on disk at this point, so its presence alone must not count as
    // installed. The status and the engine's start have to agree with that.
    EXPECT_FALSE(kiv::is_expressive_installed(r.env));
    EXPECT_EQ(kiv::expressive_status(r.env)["installed"], false);
    EXPECT_EQ(kiv::start_expressive_engine(r.env).error(), "Moteur expressif non installé.");

    // The next complete run installs it.
    r.events.clear();
    r.env.tar = kiv::BSDTAR_PATH;
    r.run(true);
    EXPECT_EQ(r.terminal(), "expressive-install-done true");
    EXPECT_TRUE(kiv::is_expressive_installed(r.env));
    // The marker of an unfinished extraction has to be gone after a complete run.
    EXPECT_FALSE(fs::exists(r.engine / kiv::EXPRESSIVE_EXTRACTING_MARKER));
}

TEST(ExpressiveInstall, TheCommandAnswersAtOnceChoosesTheLanguageAndRunsOneAtATime) {
    struct Case {
        std::optional<std::string> locale;
        std::string error;
    };
    // A missing locale, "fr-FR" and "de" get French; " EN-gb " gets English despite its spaces,
    // capitals and region.
    const std::vector<Case> cases = {
        {std::nullopt, "\"Variable HOME introuvable.\""},
        {"fr-FR", "\"Variable HOME introuvable.\""},
        {" EN-gb ", "\"HOME not found.\""},
        {"en", "\"HOME not found.\""},
        {"de", "\"Variable HOME introuvable.\""},
    };
    for (const auto& c : cases) {
        // The callback holds references to these and runs after the command has replied, so the
        // turn must not end before `ended` is set.
        std::mutex mutex;
        std::vector<Event> events;
        Signal ended;
        kiv::ExpressiveEnvironment env;
        env.data_root = []() -> std::expected<fs::path, std::string> {
            return std::unexpected("HOME env var not found");
        };
        auto reply = kiv::install_expressive_engine(
            [&](const std::string& name, const nlohmann::json& payload) {
                std::lock_guard lock(mutex);
                events.push_back({name, payload});
                if (name != "expressive-install-progress") ended.set();
            },
            c.locale, env);
        EXPECT_EQ(reply.value_or(reply.error()), "started");
        ASSERT_TRUE(ended.wait());
        // The callback sets `ended` while it still holds the mutex; taking it here waits until the
        // callback has let go.
        std::lock_guard lock(mutex);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "expressive-install-error");
        EXPECT_EQ(events[0].payload.dump(), c.error);
    }

    // While one run goes on, a second request is refused by its reply alone.
    InstallRun r;
    Signal inside, release;
    // Holds the first run inside its preparation until `release` is set, so the overlap does not
    // depend on timing.
    r.env.prepare_environment = [&](const kiv::ExpressiveEnvironment&) -> std::expected<fs::path, std::string> {
        inside.set();
        release.wait();
        return fs::path("/python");
    };
    Signal ended;
    auto sink = r.sink();
    ASSERT_TRUE(kiv::install_expressive_engine(
        [&](const std::string& name, const nlohmann::json& payload) {
            // The event is recorded before `ended` is set; the other way round, terminal() could
            // read the list too early.
            sink(name, payload);
            if (name != "expressive-install-progress") ended.set();
        },
        "en", r.env));
    // From here the first run is surely in progress, so the second request must meet it.
    ASSERT_TRUE(inside.wait());
    int refused_events = 0;
    auto second = kiv::install_expressive_engine([&](const std::string&, const nlohmann::json&) { ++refused_events; },
                                                 "en", r.env);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "An installation of the expressive engine is already in progress.");
    EXPECT_EQ(refused_events, 0);
    // Has to come before the wait for `ended`, since the first run cannot finish while its
    // preparation is blocked.
    release.set();
    ASSERT_TRUE(ended.wait());
    EXPECT_EQ(r.terminal(), "expressive-install-done true");
}

TEST(ExpressiveInstall, AFullDiskIsSaidBeforeTheDownloadAndDuringTheExtraction) {
    // Too little room before anything is fetched.
    {
        InstallRun r;
        // Reports 1000 bytes free, less than the archive alone. The text still gives the need as
        // 0.1 GB, though the archive is only some 40 kB.
        r.env.free_space = [](const fs::path&) -> std::expected<std::uint64_t, std::string> { return 1000; };
        r.run(/*is_en=*/true);
        EXPECT_EQ(r.terminal(), "expressive-install-error \"Not enough disk space: 0.1 GB must be free in " +
                                    r.engine.string() + ".\"");
        EXPECT_TRUE(r.server.requests().empty());
    }
    // The disk fills up while the archive is extracted: room for the parts and the joined archive only.
    InstallRun r;
    const auto disk = r.home.path;
    // Room for the parts and the joined zip plus 24 KiB. The 40,000-byte Python file does not fit
    // in those 24,576 bytes, so the extraction must hit the limit.
    const auto options = "size=" + std::to_string(2 * r.archive.total() + 24 * 1024);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, options.c_str()) != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    // Claims 1 TiB free, so the check before the download passes and the error has to come from a
    // real failed write.
    r.env.free_space = [](const fs::path&) -> std::expected<std::uint64_t, std::string> { return 1ull << 40; };
    r.run(/*is_en=*/false);
    const auto terminal = r.terminal();
    // The results are gathered before the unmount, which takes the files with it, and checked
    // afterwards, so a failed expectation cannot leave the tmpfs mounted.
    const bool joined_left = fs::exists(r.engine / "kiv-expressive.zip");
    bool parts_kept = true;
    // Compares contents and not just presence, so a part cut short by the full disk would be
    // noticed.
    for (int n = 1; n <= 5; ++n) parts_kept = parts_kept && read_file(r.part(n)) == r.archive.parts[n - 1];
    ::umount2(disk.c_str(), MNT_DETACH);
    EXPECT_TRUE(terminal.starts_with("expressive-install-error \"Espace disque insuffisant : il faut ")) << terminal;
    // The amount between the two checked ends of the text is left open.
    EXPECT_TRUE(terminal.ends_with(" Go libres dans " + r.engine.string() + ".\"")) << terminal;
    // The joined archive is removed after the failure while the parts stay, which frees room
    // without losing the download.
    EXPECT_FALSE(joined_left);
    EXPECT_TRUE(parts_kept);
    EXPECT_EQ(r.preparations, 0);
}
