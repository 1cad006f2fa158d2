// The runtime integrity check, the command check_runtime and the obsolete paths.
#include <gtest/gtest.h>

#include <future>

#include "backend_fixture.h"
#include "core/install.h"
#include "core/runtime_check.h"

using namespace kiv_test;

namespace {

// Builds the smallest tree the integrity check accepts. The contents are placeholders, so a pass
// shows that plain text is enough where a real library would stand. Each case starts from this
// tree and breaks it, which ties a failure to that case's damage alone.
void make_complete(const fs::path& rt) {
    write_file(rt / "venv" / "bin" / "python", "#!/bin/sh\n");
    write_file(rt / "main.py", "x");
    // The files come from the program's own table, so a library added there is created here
    // without a change to the tests.
    for (auto native : kiv::RUNTIME_NATIVE_FILES) write_file(kiv::runtime_site_packages(rt) / native, "elf");
}

}  // namespace

TEST(CheckRuntimeIntegrity, ReportsWhatIsMissing) {
    // Written out by hand, not taken from runtime_site_packages, because the error lists paths
    // relative to the runtime folder. A change of Python version in that helper needs the same
    // change here.
    const std::string site = "venv/lib/python3.11/site-packages/";
    struct Case {
        std::string name;
        // Runs on a complete tree made for this case alone, so cases can delete freely and their
        // order does not matter.
        std::function<void(const fs::path&)> damage;
        std::string expected;  // empty: passes
    };
    // A missing interpreter or main.py hides missing natives: with both gone the text is
    // runtime_backend_missing alone, with no list after it. Either python or python3 counts as the
    // interpreter.
    const Case cases[] = {
        {"complete", [](const fs::path&) {}, ""},
        {"no runtime at all", [](const fs::path& rt) { fs::remove_all(rt); }, "runtime_backend_missing"},
        {"python3 instead of python",
         [](const fs::path& rt) { fs::rename(rt / "venv/bin/python", rt / "venv/bin/python3"); }, ""},
        {"no interpreter", [](const fs::path& rt) { fs::remove(rt / "venv/bin/python"); }, "runtime_backend_missing"},
        {"no main.py, natives present", [](const fs::path& rt) { fs::remove(rt / "main.py"); },
         "runtime_backend_missing"},
        {"main.py missing and natives missing",
         [](const fs::path& rt) {
             fs::remove(rt / "main.py");
             fs::remove_all(rt / "venv/lib");
         },
         "runtime_backend_missing"},
        {"two natives missing, in table order",
         [&](const fs::path& rt) {
             // Removed in the opposite order to the expected text: torchaudio goes first here, yet
             // torch is listed first. The list therefore follows the table and not the order of
             // the damage.
             fs::remove(kiv::runtime_site_packages(rt) / "torchaudio/lib/libtorchaudio.so");
             fs::remove(kiv::runtime_site_packages(rt) / "torch/lib/libtorch_cpu.so");
         },
         "runtime_native_missing: " + site + "torch/lib/libtorch_cpu.so, " + site + "torchaudio/lib/libtorchaudio.so"},
        {"a folder in place of a native file",
         [&](const fs::path& rt) {
             // A test for mere existence would accept this folder, so the entry has to be checked
             // as a file.
             fs::remove(kiv::runtime_site_packages(rt) / "torch/lib/libc10.so");
             fs::create_directories(kiv::runtime_site_packages(rt) / "torch/lib/libc10.so");
         },
         "runtime_native_missing: " + site + "torch/lib/libc10.so"},
        {"native files reached through a package link",
         [](const fs::path& rt) {
             // The torch folder moves elsewhere and a link takes its place. The check has to
             // follow links on the way to a library, or a linked package would be reported
             // missing.
             const auto site_dir = kiv::runtime_site_packages(rt);
             fs::rename(site_dir / "torch", rt / "system-torch");
             fs::create_symlink(rt / "system-torch", site_dir / "torch");
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir tmp;
        const auto rt = tmp.path / "runtime";
        make_complete(rt);
        c.damage(rt);
        auto checked = kiv::check_runtime_integrity(rt);
        if (c.expected.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.expected);
        }
        // The command gives the same verdict as a plain bool. Damage is a false value, not an
        // error, so the dereference is valid in each case.
        EXPECT_EQ(*kiv::check_runtime(rt), c.expected.empty());
    }
    // Even a runtime path that could not be resolved gives the value false and not an error.
    EXPECT_FALSE(*kiv::check_runtime(std::unexpected(std::string("HOME env var not found"))));
}

TEST(CheckRuntime, RemovesABackupLeftBesideAPassingRuntime) {
    // A swap cut while it deleted the old runtime leaves both folders; only a
    // passing runtime lets the backup go (otherwise it may be the one to restore).
    struct Case {
        const char* name;
        bool complete;
        bool installing;
        bool backup_stays;
    } cases[] = {
        {"passing runtime", true, false, false},
        {"damaged runtime", false, false, true},
        {"installation in progress", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir tmp;
        // The runtime sits one level down so that its sibling runtime_previous also falls inside
        // the scratch folder.
        const auto rt = tmp.path / "kiv" / "runtime";
        make_complete(rt);
        if (!c.complete) fs::remove(rt / "main.py");
        write_file(tmp.path / "kiv" / "runtime_previous" / "venv" / "half-deleted", "x");
        // An installation held at its first step until the check is done.
        std::promise<void> release;
        // Shared because the lambda below is stored in a copyable callable, which a plain future
        // cannot be captured into by value.
        auto released = release.get_future().share();
        if (c.installing) {
            kiv::InstallEnvironment env;
            // Blocks the installation until release is set, then fails it, so it ends without a
            // data folder to work in.
            env.data_root = [released]() -> std::expected<fs::path, std::string> {
                released.wait();
                return std::unexpected(std::string("HOME env var not found"));
            };
            ASSERT_TRUE(kiv::install_runtime([](const std::string&, const nlohmann::json&) {}, "en", env));
        }
        // A running installation does not change the verdict: the third case still reports true,
        // and only the removal of the backup is held back.
        EXPECT_EQ(*kiv::check_runtime(rt), c.complete);
        // Set in each case, even with nobody waiting. The loop after it lets the installation end
        // before the scratch folder goes and the next case starts, since the active flag is shared
        // by the whole process.
        release.set_value();
        while (kiv::runtime_install_active()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(fs::exists(tmp.path / "kiv" / "runtime_previous"), c.backup_stays);
    }
}

TEST(ObsoleteEnginePaths, EighteenFoldersInsideTheRuntime) {
    const fs::path rt = "/d/kiv/runtime";
    const auto paths = kiv::obsolete_engine_paths(rt);
    // Stops the test on a wrong count, because the checks below index up to 17 and would read past
    // the end of a shorter list.
    ASSERT_EQ(paths.size(), 18u);
    // The added slash demands a path strictly inside the folder: the folder itself fails, and so
    // does a sibling whose name merely begins the same way.
    auto under = [&](std::size_t i, const std::string& prefix) {
        return paths[i].string().starts_with((rt / prefix).string() + "/");
    };
    // The three groups cover each index once: nine in the cache, six in site-packages and three
    // under qwen-tts, 18 in all.
    for (std::size_t i : {0, 1, 2, 3, 4, 5, 15, 16, 17}) EXPECT_TRUE(under(i, ".cache/huggingface")) << paths[i];
    for (std::size_t i = 6; i <= 11; ++i) EXPECT_TRUE(under(i, "venv/lib/python3.11/site-packages")) << paths[i];
    for (std::size_t i = 12; i <= 14; ++i) EXPECT_TRUE(under(i, "comfyUI/models/qwen-tts")) << paths[i];
    EXPECT_EQ(paths[2], rt / ".cache/huggingface/models--openai--whisper-large-v3-turbo");  // no hub level
    // The lock folder carries the same last name as the model folder at index 1, so the two
    // entries have to change together.
    EXPECT_EQ(paths[5], rt / ".cache/huggingface/hub/.locks" / paths[1].filename());
}
