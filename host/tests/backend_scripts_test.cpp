// The backend scripts stored in the host and their deployment into a runtime.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend_fixture.h"
#include "core/backend_scripts.h"
#include "core/runtime_check.h"

using namespace kiv_test;

namespace {

// The project root that holds backend/. Without KIV_SOURCE_DIR the path is derived from this file:
// host/tests/backend_scripts_test.cpp goes up to host/tests, then host, then the root. Moving this
// file to another depth changes what the three steps reach.
fs::path source_dir() {
    const char* dir = std::getenv("KIV_SOURCE_DIR");
    return dir ? fs::path(dir) : fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// A runtime whose two scripts equal the stored texts.
void write_current_scripts(const fs::path& rt) {
    write_file(rt / "main.py", kiv::stored_main_py());
    write_file(rt / "ai_provenance.py", kiv::stored_ai_provenance_py());
}

}  // namespace

// The comparison covers the whole text, so an edit to either file under backend/ fails here until
// the stored copy matches it again.
TEST(StoredScripts, AreTheBackendFilesByteForByte) {
    EXPECT_EQ(kiv::stored_main_py(), read_file(source_dir() / "backend" / "main.py"));
    EXPECT_EQ(kiv::stored_ai_provenance_py(), read_file(source_dir() / "backend" / "ai_provenance.py"));
    // The search runs over the raw text, so the word may not appear even in a Python comment or
    // string.
    EXPECT_EQ(kiv::stored_main_py().find("sdpa"), std::string_view::npos);
}

// Each case prepares its own folder and syncs it once. The end state is the same for all of them,
// both scripts equal to the stored texts; what differs is whether scripts_changed reports a write.
TEST(SyncBackendScripts, WritesOnlyWhatDiffers) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        bool changed;
    };
    const Case cases[] = {
        {"both current", write_current_scripts, false},
        {"main.py missing",
         [](const fs::path& rt) {
             write_current_scripts(rt);
             fs::remove(rt / "main.py");
         },
         true},
        {"main.py differs by one byte",
         [](const fs::path& rt) {
             write_current_scripts(rt);
             std::string text(kiv::stored_main_py());
             // Only the last byte changes and the length stays the same, so a comparison by size
             // alone would miss this case.
             text.back() = text.back() == 'x' ? 'y' : 'x';
             write_file(rt / "main.py", text);
         },
         true},
        {"main.py is not UTF-8",
         [](const fs::path& rt) {
             write_current_scripts(rt);
             // The byte 0xff cannot occur in UTF-8, so the present file has to be compared without
             // first requiring valid text.
             write_file(rt / "main.py", "\xff\xfe\x00garbage");
         },
         true},
        {"older main.py asking for sdpa attention",
         [](const fs::path& rt) {
             write_current_scripts(rt);
             write_file(rt / "main.py", "node(attention='sdpa')\nnode(attention=\"sdpa\")\n");
         },
         true},
        {"only ai_provenance.py differs",
         [](const fs::path& rt) {
             write_current_scripts(rt);
             // main.py is current here, so the flag must also report a write that concerns the
             // second script alone.
             write_file(rt / "ai_provenance.py", "# old\n");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir tmp;
        c.prepare(tmp.path);
        // An old modification time shows whether a file was written.
        const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
        // One case has removed main.py, and last_write_time throws for a missing file, hence the
        // check before each call.
        for (auto name : {"main.py", "ai_provenance.py"})
            if (fs::exists(tmp.path / name)) fs::last_write_time(tmp.path / name, old_time);

        auto sync = kiv::sync_backend_scripts(tmp.path);
        ASSERT_TRUE(sync) << sync.error();
        EXPECT_EQ(sync->scripts_changed, c.changed);
        // None of the prepared folders holds an obsolete engine path, so this flag stays false
        // even when a script was written.
        EXPECT_FALSE(sync->obsolete_removed);
        EXPECT_EQ(read_file(tmp.path / "main.py"), kiv::stored_main_py());
        EXPECT_EQ(read_file(tmp.path / "ai_provenance.py"), kiv::stored_ai_provenance_py());
        if (!c.changed) {
            EXPECT_EQ(fs::last_write_time(tmp.path / "main.py"), old_time);
            EXPECT_EQ(fs::last_write_time(tmp.path / "ai_provenance.py"), old_time);
        }
        // No temporary file is left behind.
        int entries = 0;
        // Each regular file adds 1. Both scripts exist after the sync, so a leftover temporary
        // file would raise the count to 3.
        for (auto& e : fs::directory_iterator(tmp.path)) entries += e.is_regular_file();
        EXPECT_EQ(entries, 2);
    }
}

// Three kinds of obsolete entry go in one call: a package folder, a model folder and a link. The
// scripts are current beforehand, which shows that the two result flags are independent.
TEST(SyncBackendScripts, RemovesObsoleteFolders) {
    ScratchDir tmp;
    const auto rt = tmp.path / "runtime";
    write_current_scripts(rt);
    const auto site = kiv::runtime_site_packages(rt);
    write_file(site / "pyannote" / "core" / "__init__.py", "x");
    // Only the last folder of this path is obsolete; its parent qwen-tts must survive, as checked
    // below.
    write_file(rt / "comfyUI/models/qwen-tts/Qwen3-TTS-12Hz-0.6B-Base/model.safetensors", "w");
    // A link at an obsolete path goes, what it points at stays.
    write_file(tmp.path / "shared" / "keep.py", "mine");
    fs::create_symlink(tmp.path / "shared", site / "demucs");

    auto sync = kiv::sync_backend_scripts(rt);
    ASSERT_TRUE(sync) << sync.error();
    EXPECT_FALSE(sync->scripts_changed);
    EXPECT_TRUE(sync->obsolete_removed);
    EXPECT_FALSE(fs::exists(site / "pyannote"));
    EXPECT_FALSE(fs::exists(rt / "comfyUI/models/qwen-tts/Qwen3-TTS-12Hz-0.6B-Base"));
    EXPECT_TRUE(fs::exists(rt / "comfyUI/models/qwen-tts"));
    // symlink_status looks at the link itself. A check that follows the link would answer for the
    // shared folder instead.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(site / "demucs")));
    EXPECT_EQ(read_file(tmp.path / "shared" / "keep.py"), "mine");

    // A second run finds nothing left to remove, so the flag describes this call and not the state
    // of the runtime.
    auto again = kiv::sync_backend_scripts(rt);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->obsolete_removed);
}

TEST(SyncBackendScripts, Failures) {
    ScratchDir tmp;
    // A runtime folder that does not exist: the first write fails.
    auto missing = kiv::sync_backend_scripts(tmp.path / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to sync backend script " + (tmp.path / "absent" / "main.py").string() +
                                   ": No such file or directory");

    // ai_provenance.py cannot be replaced (a folder stands there).
    const auto rt = tmp.path / "rt";
    write_current_scripts(rt);
    fs::remove(rt / "ai_provenance.py");
    // Writing inner turns the script's path into a folder with content. main.py is already
    // current, so the failure comes from the second script, which has its own message.
    write_file(rt / "ai_provenance.py" / "inner", "x");
    auto blocked = kiv::sync_backend_scripts(rt);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(),
              "Failed to sync AI provenance module " + (rt / "ai_provenance.py").string() + ": Is a directory");

    // An obsolete path that is a file: the clean-up text; the paths after it are not visited.
    const auto rt2 = tmp.path / "rt2";
    // With both scripts current, the sync gets past them and reaches the clean-up.
    write_current_scripts(rt2);
    // The indexes 6 and 7 rely on the order of this list, which is also the order of the clean-up.
    // Two neighbours are needed: the first one fails and the second shows that the work stopped
    // there.
    const auto paths = kiv::obsolete_engine_paths(rt2);
    write_file(paths[6], "a file where a package folder was");
    fs::create_directories(paths[7]);
    auto file = kiv::sync_backend_scripts(rt2);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "Impossible de nettoyer l'ancien moteur local (" + paths[6].string() +
                                "): Not a directory. Fermez Kiv complètement, attendez quelques secondes, puis "
                                "relancez l'application.");
    EXPECT_TRUE(fs::exists(paths[7]));
}
