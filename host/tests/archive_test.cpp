/*
 * Checks the steps that turn downloaded parts into an installed runtime: joining them, unpacking
 * the archive with an external extractor, refusing links that leave the tree, and swapping folders
 * with a way back. Each test that touches the disk works in its own scratch folder, so the tests
 * share no state and can run in any order. Several of them compare error texts word for word, so a
 * change of wording in the tested code shows here. The extraction tests run real programs (zip,
 * bsdtar, small shell scripts), and one needs the right to mount a disk.
 */
#include "core/archive.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/download.h"
#include "test_files.h"

namespace fs = std::filesystem;
using kiv::test::read_file;
using kiv::test::ScratchDir;
using kiv::test::write_file;

TEST(Concatenate, JoinsPartsInOrder) {
    ScratchDir dir;
    std::vector<fs::path> parts;
    std::string whole;
    for (int n = 1; n <= 5; ++n) {
        // Each part has its own digit and its own length (1001, 2001, up to 5001 bytes), so a
        // swapped, cut or repeated part changes the result.
        auto bytes = std::string(1000 * n + 1, static_cast<char>('0' + n));
        parts.push_back(dir.path / kiv::part_file_name("kiv-runtime", n));
        write_file(parts.back(), bytes);
        whole += bytes;
    }
    // The target already exists: its content must be replaced, not added to.
    write_file(dir.path / "kiv-runtime.zip", "old content longer than nothing");
    ASSERT_TRUE(kiv::join_parts(dir.path / "kiv-runtime.zip", parts));
    EXPECT_EQ(read_file(dir.path / "kiv-runtime.zip"), whole);

    // Index 3 holds part number 4; the error counts parts from one, as the file names do.
    fs::remove(parts[3]);
    auto failed = kiv::join_parts(dir.path / "kiv-runtime.zip", parts);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().failure.text, "No such file or directory");
    EXPECT_EQ(failed.error().failure.kind, kiv::FailureKind::file);
    EXPECT_EQ(failed.error().part, 4);
}

TEST(Concatenate, ExpressivePartsNameTheMissingOne) {
    ScratchDir dir;
    write_file(dir.path / "kiv-expressive.zip.001", "one");
    write_file(dir.path / "kiv-expressive.zip.002", "two");
    write_file(dir.path / "kiv-expressive.zip.004", "four");
    std::vector<fs::path> parts;
    for (int n = 1; n <= 4; ++n) parts.push_back(dir.path / kiv::part_file_name("kiv-expressive", n));
    auto failed = kiv::join_parts(dir.path / "out.zip", parts);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().part, 3);
    EXPECT_EQ(failed.error().failure.text, "No such file or directory");
    // A failed join leaves what it had written: parts 1 and 2 are there, and part 4 is not added
    // after the gap.
    EXPECT_EQ(read_file(dir.path / "out.zip"), "onetwo");

    // Joining again over that remainder starts from nothing, else the file would hold
    // "onetwoonetwo". An empty list is no failure either: it leaves an empty file.
    ASSERT_TRUE(kiv::join_parts(dir.path / "out.zip", std::span(parts).first(2)));
    EXPECT_EQ(read_file(dir.path / "out.zip"), "onetwo");
    ASSERT_TRUE(kiv::join_parts(dir.path / "out.zip", {}));
    EXPECT_EQ(fs::file_size(dir.path / "out.zip"), 0u);
}

TEST(RunTarExtract, ExtractsAndReportsFailures) {
    ScratchDir dir;
    // A real zip with a link and an executable, through bsdtar.
    write_file(dir.path / "src/bin/tool", "#!/bin/sh\n");
    fs::permissions(dir.path / "src/bin/tool", fs::perms(0755));
    fs::create_symlink("tool", dir.path / "src/bin/link");
    // With -y zip stores the link itself; without it the link's target would be packed as a second
    // file and the symlink check below would fail.
    ASSERT_EQ(std::system(("cd " + (dir.path / "src").string() + " && zip -q -r -y ../a.zip bin").c_str()), 0);
    fs::create_directories(dir.path / "out");
    std::vector<std::string> args = {"-xf", (dir.path / "a.zip").string(), "-C", (dir.path / "out").string()};
    ASSERT_TRUE(kiv::run_tar_extract(args));
    EXPECT_TRUE(fs::is_symlink(dir.path / "out/bin/link"));
    EXPECT_EQ(fs::status(dir.path / "out/bin/tool").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    // From here on only the archive's path changes in the arguments; the output folder stays the
    // same.
    write_file(dir.path / "garbage.zip", std::string(4096, 'x'));
    args[1] = (dir.path / "garbage.zip").string();
    auto garbage = kiv::run_tar_extract(args);
    ASSERT_FALSE(garbage.has_value());
    EXPECT_FALSE(garbage.error().text.empty());
    EXPECT_EQ(garbage.error().kind, kiv::FailureKind::other);

    // The second argument replaces the extractor. A program that fails without a word gives an
    // empty text, so whoever shows the error must be ready for that.
    auto silent = kiv::run_tar_extract(args, "/bin/false");  // exit 1, nothing on stderr
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().text, "");

    // A program that cannot be started is told apart from one that ran and failed: the text is the
    // system's reason.
    auto absent = kiv::run_tar_extract(args, dir.path / "no-such-tar");
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().text, "No such file or directory");
}

TEST(RunTarExtract, TicksOnTheCallingThreadWhileTheProgramRuns) {
    // A "tar" that writes to its error output, then stays a while: the ticks
    // go on past the output, until it ends.
    ScratchDir dir;
    const auto slow = dir.path / "slow-tar";
    write_file(slow, "#!/bin/sh\necho working >&2\nsleep 0.7\nexit 3\n");
    fs::permissions(slow, fs::perms(0755));
    int ticks = 0;
    bool elsewhere = false;
    const auto caller = std::this_thread::get_id();
    // The counters are plain variables, which is enough as long as the ticks come on the calling
    // thread. That is what `elsewhere` checks: one tick from another thread sets it for good.
    const kiv::TarTicker ticker{.tick =
                                    [&] {
                                        ++ticks;
                                        elsewhere = elsewhere || std::this_thread::get_id() != caller;
                                    },
                                .every = std::chrono::milliseconds(100)};
    auto ended = kiv::run_tar_extract(std::vector<std::string>{}, slow, ticker);
    ASSERT_FALSE(ended.has_value());
    // The text is the program's error output as written, line end included; the exit status 3 adds
    // nothing to it. In 0.7 s a tick every 100 ms could come about seven times; asking for three
    // leaves room for a busy machine.
    EXPECT_EQ(ended.error().text, "working\n");
    EXPECT_GE(ticks, 3);
    EXPECT_FALSE(elsewhere);
}

TEST(RunTarExtract, AFullDiskKeepsOnlyTheLastLinesOfTheExtractorsOutput) {
    // 3,000 files into a disk with room for a few: bsdtar writes a line for
    // each one it could not write.
    ScratchDir dir;
    // 3,000 files of 4,096 bytes are about 12 MB, against the 64 KB of the disk mounted below.
    // With -0 zip stores them uncompressed.
    for (int i = 0; i < 3000; ++i) write_file(dir.path / "src" / ("file-" + std::to_string(i)), std::string(4096, 'k'));
    ASSERT_EQ(std::system(("cd " + (dir.path / "src").string() + " && zip -q -0 -r ../a.zip .").c_str()), 0);
    fs::create_directories(dir.path / "out");
    if (::mount("tmpfs", (dir.path / "out").c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    std::vector<std::string> args = {"-xf", (dir.path / "a.zip").string(), "-C", (dir.path / "out").string()};
    auto full = kiv::run_tar_extract(args);
    ::umount2((dir.path / "out").c_str(), MNT_DETACH);
    // The assertions come after the unmount: a failed ASSERT returns at once and would leave the
    // disk mounted inside the scratch folder.
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind, kiv::FailureKind::disk_full);
    EXPECT_LE(full.error().text.size(), kiv::TAR_ERROR_MAX_BYTES);
    // More than half the limit shows that the output was cut to its last part and not dropped; the
    // end of the text must be the extractor's closing line.
    EXPECT_GT(full.error().text.size(), kiv::TAR_ERROR_MAX_BYTES / 2);
    EXPECT_TRUE(full.error().text.ends_with("bsdtar: Error exit delayed from previous errors.\n")) << full.error().text;
}

TEST(LastLines, KeepsWholeLinesWithinTheLimit) {
    // The limit counts bytes, and a line that does not fit whole is dropped. "second\n" and
    // "third\n" take 7 + 6 = 13 bytes: with 14 both stay, with 12 only the last. In the accented
    // case the last line takes 6 bytes, since each é counts two; it fits in 7 and is kept without
    // a broken character.
    struct Case {
        std::string text;
        std::size_t max;
        std::string kept;
    } cases[] = {
        {"short\n", 10, "short\n"},
        {"first line\nsecond\nthird\n", 12, "third\n"},
        {"first line\nsecond\nthird\n", 14, "second\nthird\n"},
        {"one very long line without an end", 8, "t an end"},  // no line end inside: the bytes
        {"x\n\xc3\xa9t\xc3\xa9\n", 7, "\xc3\xa9t\xc3\xa9\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(kiv::last_lines(c.text, c.max), c.kept) << c.text;
}

TEST(RunTarExtract, TheExtractorEndsWithTheHost) {
    // bsdtar waits on an archive that never comes (a named pipe); the process
    // that started it is killed. The extractor must not outlive it.
    ScratchDir dir;
    const auto fifo = dir.path / "archive.zip";
    // Opening a named pipe for reading waits for a writer, and none ever comes, so the extractor
    // is sure to be still running when its parent is killed.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir.path / "out");
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        std::vector<std::string> args = {"-xf", fifo.string(), "-C", (dir.path / "out").string()};
        // The child leaves through _exit, so that it runs neither the rest of the test program nor
        // the destructor of the scratch folder the parent still uses.
        kiv::run_tar_extract(args);
        ::_exit(0);
    }
    // The extractor: the child of `host` running bsdtar.
    auto extractor = [&]() -> pid_t {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            // Entries that are no process, or whose process has just ended, have no readable stat
            // line and are passed over.
            if (!std::getline(stat, line)) continue;
            // The program's name stands in parentheses and may itself contain some, so the fields
            // are read after the last one. "812 (bsdtar) S 790 ..." gives state S and parent 790.
            auto close = line.rfind(')');
            if (close == std::string::npos || line.find("(bsdtar)") == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            pid_t parent;
            rest >> state >> parent;
            if (parent == host) return std::stoi(entry.path().filename());
        }
        return -1;
    };
    pid_t tar = -1;
    // The extractor appears only some time after the fork: 250 tries with 20 ms between them wait
    // about 5 s at most.
    for (int i = 0; i < 250 && tar < 0; ++i) {
        tar = extractor();
        if (tar < 0) ::usleep(20'000);
    }
    // This must stop the test when nothing was found: a kill with the pid -1 further down would
    // signal every process the user may signal.
    ASSERT_GT(tar, 0);
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
    // A process in state Z has ended and only waits to be collected by its new parent, so it does
    // not count as alive. A stat file that is gone means the same.
    auto alive = [&] {
        std::ifstream stat("/proc/" + std::to_string(tar) + "/stat");
        std::string line;
        return std::getline(stat, line) && line.find(") Z ") == std::string::npos;
    };
    for (int i = 0; i < 250 && alive(); ++i) ::usleep(20'000);
    // The answer is kept before the clean-up, so that killing a survivor does not hide the
    // failure.
    const bool outlived = alive();
    if (outlived) ::kill(tar, SIGKILL);
    EXPECT_FALSE(outlived);
}

TEST(CheckLinksStayInside, RefusesLinksOutOfTheTree) {
    // A relative target counts from the link's own folder: from venv/bin, "../../python-base"
    // lands in the tree, while from presets, "../../outside" ends one level above it. The ".."
    // steps are resolved before judging: "/usr/../etc" is /etc, and "logs-inside/../../.." ends
    // two levels above the root. Being under /usr is not enough for an absolute target, as
    // /usr/local/bin is refused.
    struct Case {
        const char* link;  // relative to the tree
        const char* target;
        bool inside;
    } cases[] = {
        {"venv/bin/python", "../../python-base/bin/python3", true},
        {"python-base/bin/python3", "/usr/bin/python3", true},
        {"venv/lib/python3.11/site-packages/numpy", "/usr/lib/python3/dist-packages/numpy", true},
        {"venv/lib64", "lib", true},
        {"presets/a.wav", "../../outside/a.wav", false},
        {"logs", "/home", false},
        {"deep/link", "/usr/../etc", false},
        {"local", "/usr/local/bin", false},
        {"through", "logs-inside/../../..", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        ScratchDir dir;
        const auto root = dir.path / "runtime_installing";
        // Only python3-real exists here, so the accepted link to python-base/bin/python3 points at
        // nothing: a missing target is no reason to refuse a link.
        write_file(root / "python-base/bin/python3-real", "");
        fs::create_directories(root / "venv/bin");
        fs::create_directories(root / "venv/lib/python3.11/site-packages");
        fs::create_directories(root / "logs-inside");
        fs::create_directories((root / c.link).parent_path());
        fs::create_symlink(c.target, root / c.link);
        auto checked = kiv::check_links_stay_inside(root);
        if (c.inside) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value());
            // The message gives the link relative to the tree and its target as stored, not as
            // resolved.
            EXPECT_EQ(checked.error(), std::string("a link leaves the runtime: ") + c.link + " -> " + c.target);
        }
    }
}

TEST(ExtractionEstimate, StepsOfThreeTenthsUpToNinetyNine) {
    kiv::ExtractionEstimate estimate;
    std::vector<double> values;
    while (auto value = estimate.next()) values.push_back(*value);
    // From 93.3, twenty steps of 0.3 make 21 values and end near 99.3.
    ASSERT_EQ(values.size(), 21u);
    EXPECT_DOUBLE_EQ(values.front(), 93.3);
    // The exact comparison includes the rounding gathered by adding 0.3 again and again; computing
    // each value in another way could change the last digits.
    EXPECT_EQ(values.back(), 99.29999999999994);
    EXPECT_FALSE(estimate.next());
}

TEST(RemoveDirIfPresent, MissingFolderFileAndFolder) {
    ScratchDir dir;
    // Nothing to remove counts as success, so callers need not look first.
    EXPECT_TRUE(kiv::remove_dir_if_present(dir.path / "absent", "x"));
    write_file(dir.path / "folder/a/b", "b");
    EXPECT_TRUE(kiv::remove_dir_if_present(dir.path / "folder", "x"));
    EXPECT_FALSE(fs::exists(dir.path / "folder"));
    // A link left at the path goes; the folder it points at is not ours to empty.
    write_file(dir.path / "elsewhere/keep", "k");
    fs::create_directory_symlink(dir.path / "elsewhere", dir.path / "linked");
    EXPECT_TRUE(kiv::remove_dir_if_present(dir.path / "linked", "x"));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir.path / "linked")));
    EXPECT_EQ(read_file(dir.path / "elsewhere/keep"), "k");

    write_file(dir.path / "file", "f");
    // The second argument is put into the message as the name of the folder. A plain file at the
    // path is refused and left in place.
    auto failed = kiv::remove_dir_if_present(dir.path / "file", "le dossier temporaire d'installation");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Impossible de nettoyer le dossier temporaire d'installation (" +
                                  (dir.path / "file").string() +
                                  "): Not a directory. Fermez Kiv complètement, attendez quelques secondes, puis "
                                  "relancez l'installation.");
    EXPECT_TRUE(fs::exists(dir.path / "file"));
}

TEST(SwapRuntimeFolders, KeepsThePreviousRuntimeUntilTheNewOneIsIn) {
    // In the last case the old runtime has already been moved aside when the new folder fails to
    // move in, so it has to be moved back: the marker reads "old" again.
    struct Case {
        const char* name;
        bool active;        // a runtime is installed
        bool fresh;         // the new folder exists (else its rename fails)
        bool stale_backup;  // a backup left by an earlier swap
        bool ok;
        std::string runtime_marker;  // what <data>/runtime holds afterwards
    } cases[] = {
        {"first installation", false, true, false, true, "new"},
        {"replacement", true, true, false, true, "new"},
        {"stale backup removed first", true, true, true, true, "new"},
        {"new folder cannot move in: old one restored", true, false, false, false, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        auto runtime = dir.path / "runtime", fresh = dir.path / "runtime_installing";
        if (c.active) write_file(runtime / "marker", "old");
        if (c.fresh) write_file(fresh / "marker", "new");
        // A rename cannot replace a folder that has content, so a leftover backup must go before
        // the active runtime can take its place.
        if (c.stale_backup) write_file(dir.path / "runtime_previous/marker", "stale");
        auto got = kiv::swap_runtime_folders(dir.path, runtime, fresh);
        EXPECT_EQ(got.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(
                got.error().starts_with("Impossible d'activer le nouveau Studio local : No such file or "
                                        "directory. L'ancien Studio local a été restauré si possible."))
                << got.error();
        }
        EXPECT_EQ(read_file(runtime / "marker"), c.runtime_marker);
        // No case leaves a backup behind: it is deleted after a success and moved back after a
        // failure.
        EXPECT_FALSE(fs::exists(dir.path / "runtime_previous"));
        EXPECT_FALSE(fs::exists(fresh));
    }
}

TEST(RestoreInterruptedSwap, PutsTheBackupBackOnlyWhenTheRuntimeIsGone) {
    ScratchDir dir;
    auto runtime = dir.path / "runtime";
    write_file(dir.path / "runtime_previous/marker", "old");
    // True says that a backup was put back. It is moved, not copied, so the backup folder is gone
    // afterwards.
    EXPECT_EQ(kiv::restore_interrupted_swap(dir.path, runtime).value(), true);
    EXPECT_EQ(read_file(runtime / "marker"), "old");
    EXPECT_FALSE(fs::exists(dir.path / "runtime_previous"));

    // With a runtime in place the backup is not used: the answer is false, still without an error,
    // and the marker stays "old" instead of "older".
    write_file(dir.path / "runtime_previous/marker", "older");
    EXPECT_EQ(kiv::restore_interrupted_swap(dir.path, runtime).value(), false);
    EXPECT_EQ(read_file(runtime / "marker"), "old");
}
