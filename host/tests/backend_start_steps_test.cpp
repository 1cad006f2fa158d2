// The steps of the backend start that work on files: log tail, pyvenv.cfg
// repair, search path, preset voices and the bundled base interpreter.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "backend_fixture.h"
#include "core/backend_process.h"

using namespace kiv_test;

namespace {

// Appends whole pieces, so a multi-byte character is not split: repeat("é", 3) gives 3 characters
// in 6 bytes.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

}  // namespace

// The limit is 2,400 characters, not bytes, and white space is trimmed after the cut. Invalid
// input is replaced rather than refused: 0xff and 0xfe give one U+FFFD each, while the unfinished
// sequence e2 82 gives a single one.
TEST(ReadLogTail, KeepsTheLastCharactersTrimmed) {
    struct Case {
        std::string name, content, expected;
    };
    const std::string digits = repeat("0123456789", 1000);  // 10,000 characters
    // In the last case the final 2,400 characters are 396 letters, 2,000 spaces and the 4
    // characters of "end" with its line break. The trim then takes the line break, leaving 2,399.
    // Trimming before the cut would have kept 397 letters.
    const Case cases[] = {
        {"short log, trimmed", "\n  Traceback: boom\n\n", "Traceback: boom"},
        {"10,000 characters: the last 2,400", digits, digits.substr(10000 - 2400)},
        // 2-byte characters: 2,400 of them are 4,800 bytes.
        {"two-byte text", repeat("é", 5000) + "fin", repeat("é", 2397) + "fin"},
        // 4-byte characters: the window of bytes starts inside one.
        {"four-byte text", "x" + repeat("😀", 3000), repeat("😀", 2400)},
        {"three-byte text cut by the window", "ab" + repeat("€", 4000), repeat("€", 2400)},
        {"invalid bytes become U+FFFD", "ok \xff\xfe end\xe2\x82", "ok \xEF\xBF\xBD\xEF\xBF\xBD end\xEF\xBF\xBD"},
        {"white space only", " \n\t\n", ""},
        {"tail reaching white space is trimmed", repeat("a", 5000) + repeat(" ", 2000) + "end\n",
         repeat("a", 396) + repeat(" ", 2000) + "end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir tmp;
        write_file(tmp.path / "backend.log", c.content);
        EXPECT_EQ(kiv::read_log_tail(tmp.path / "backend.log"), c.expected);
    }
    // A log that cannot be found gives empty text and no error, so a missing log looks the same as
    // an empty one.
    EXPECT_EQ(kiv::read_log_tail("/nonexistent/backend.log"), "");
}

// Lines for home, executable and command are rewritten for the given runtime, and other lines keep
// their text. Rewritten output uses plain line feeds, even where the input had CRLF.
TEST(RepairedVenvConfig, PointsTheBaseInterpreterAtTheRuntime) {
    const fs::path rt = "/home/u/.local/share/kiv/runtime";
    const std::string home = "home = /home/u/.local/share/kiv/runtime/python-base/bin";
    const std::string exe = "executable = /home/u/.local/share/kiv/runtime/python-base/bin/python3";
    // The command line is rebuilt as a whole, with both the interpreter and the venv folder taken
    // from the runtime path.
    const std::string cmd =
        "command = /home/u/.local/share/kiv/runtime/python-base/bin/python3 -m venv /home/u/.local/share/kiv/runtime/venv";
    struct Case {
        std::string name, input;
        // No value means that the text needs no change, which covers both a current file and one
        // without any of the three keys.
        std::optional<std::string> expected;
    };
    // Keys are matched by how a line starts once leading white space is skipped. That is why
    // "homepage = x" also becomes a home line and the expected text holds that line twice.
    const Case cases[] = {
        {"CRLF and stale paths",
         "home = /old/Dorvo/python-base/bin\r\ninclude-system-site-packages = true\r\n"
         "executable = /old/python3\r\ncommand = /old/python3 -m venv /old/venv\r\n",
         home + "\ninclude-system-site-packages = true\n" + exe + "\n" + cmd + "\n"},
        {"already current", home + "\nversion = 3.11.2\n" + exe + "\n" + cmd + "\n", std::nullopt},
        {"no final line break stays without", "home = /old\nversion = 3.11.2", home + "\nversion = 3.11.2"},
        {"leading white space and a key that only starts like one", "  home=/old\nhomepage = x\nother = y\n",
         home + "\n" + home + "\nother = y\n"},
        {"nothing to repair", "version = 3.11.2\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiv::repaired_venv_config(c.input, rt), c.expected);
    }
}

// The order decides which python is found: venv/bin comes first, then the runtime folder, then the
// host's own entries.
TEST(BackendSearchPath, PutsTheVenvFirstAndKeepsTheHostPath) {
    const fs::path rt = "/d/kiv/runtime";
    EXPECT_EQ(kiv::backend_search_path(rt, "/usr/bin:/bin"), "/d/kiv/runtime/venv/bin:/d/kiv/runtime:/usr/bin:/bin");
    // With no host path the result ends without a colon. A trailing colon would add an empty
    // entry, which a PATH search takes as the current folder.
    EXPECT_EQ(kiv::backend_search_path(rt, nullptr), "/d/kiv/runtime/venv/bin:/d/kiv/runtime");
    // The host's value is passed on unchanged, including an empty entry in its middle.
    EXPECT_EQ(kiv::backend_search_path(rt, "/a::/b"), "/d/kiv/runtime/venv/bin:/d/kiv/runtime:/a::/b");
    // PATH has no way to escape a colon, so a runtime folder with one in its name is refused
    // instead of being split into two wrong entries.
    auto bad = kiv::backend_search_path("/d/odd:name/kiv/runtime", "/usr/bin");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Failed to build backend PATH: path segment contains separator `:`");
}

// The result counts the files copied, here c.wav and VOICE_SOURCES.json. "old content" and "new
// content" are both 11 bytes, so b.wav counts as present; the manifest is 8 bytes against 2 and is
// replaced.
TEST(DeployBundledPresets, CopiesWavAndManifestUnlessTheSizeMatches) {
    ScratchDir tmp;
    const auto rt = tmp.path / "runtime";
    const auto presets = tmp.path / "resources" / "presets";
    write_file(presets / "a.WAV", "upper-case extension");
    write_file(presets / "b.wav", "new content");
    write_file(rt / "presets" / "b.wav", "old content");  // same size: left alone
    write_file(presets / "c.wav", "fresh");
    write_file(presets / "VOICE_SOURCES.json", "{\"v\": 2}");
    write_file(rt / "presets" / "VOICE_SOURCES.json", "{}");
    write_file(presets / "notes.txt", "not a voice");
    write_file(rt / "presets" / "mine.wav", "only in the target");

    EXPECT_EQ(kiv::deploy_bundled_presets(rt, tmp.path / "resources"), 2);
    // The extension is matched with its case, so .WAV is not taken for a voice.
    EXPECT_FALSE(fs::exists(rt / "presets" / "a.WAV"));
    EXPECT_EQ(read_file(rt / "presets" / "b.wav"), "old content");
    EXPECT_EQ(read_file(rt / "presets" / "c.wav"), "fresh");
    EXPECT_EQ(read_file(rt / "presets" / "VOICE_SOURCES.json"), "{\"v\": 2}");
    EXPECT_FALSE(fs::exists(rt / "presets" / "notes.txt"));
    // Files that exist only in the target are kept: deployment adds and replaces but does not
    // mirror the source folder.
    EXPECT_TRUE(fs::exists(rt / "presets" / "mine.wav"));
    EXPECT_EQ(kiv::deploy_bundled_presets(rt, tmp.path / "no-resources"), 0);
}

// A link can stand at the presets folder or at a single preset. In both cases nothing is copied
// and the count is 0, so the user's file behind the link keeps its content.
TEST(DeployBundledPresets, WritesNothingThroughALink) {
    ScratchDir tmp;
    const auto presets = tmp.path / "resources" / "presets";
    const auto outside = tmp.path / "outside";
    write_file(presets / "kiv_fr_f_01.wav", "preset voice");
    write_file(outside / "mine.wav", "user file");
    struct Case {
        const char* name;
        std::function<void(const fs::path& rt)> plant;
    } cases[] = {
        {"presets folder is a link", [&](const fs::path& rt) { fs::create_symlink(outside, rt / "presets"); }},
        {"a preset is a link",
         [&](const fs::path& rt) {
             fs::create_directories(rt / "presets");
             // The linked file has 9 bytes and the bundled preset 12. The size check alone would
             // therefore call for a copy, and only the check for a link prevents it.
             fs::create_symlink(outside / "mine.wav", rt / "presets" / "kiv_fr_f_01.wav");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own runtime folder, while the outside folder is shared by both.
        const auto rt = tmp.path / c.name;
        fs::create_directories(rt);
        c.plant(rt);
        EXPECT_EQ(kiv::deploy_bundled_presets(rt, tmp.path / "resources"), 0);
        EXPECT_EQ(read_file(outside / "mine.wav"), "user file");
        // This catches a new file written through the linked folder; the line above catches an
        // overwrite through the linked preset.
        EXPECT_FALSE(fs::exists(outside / "kiv_fr_f_01.wav"));
    }
}

// Covers the outcomes in turn: unpacked, no resource, an archive that lacks the interpreter, and a
// file that is no archive. Each call uses a fresh runtime folder, so an earlier unpacking cannot
// hide a failure.
TEST(EnsurePythonBase, UnpacksTheBundledInterpreterWhenMissing) {
    ScratchDir tmp;
    const auto resources = tmp.path / "resources";
    fs::create_directories(resources);
    // The resource: python-base/bin/python3, a link to the system interpreter.
    const auto staging = tmp.path / "staging";
    fs::create_directories(staging / "python-base" / "bin");
    fs::create_symlink("/usr/bin/python3", staging / "python-base" / "bin" / "python3");
    ASSERT_EQ(run_program({"/usr/bin/bsdtar", "--format", "zip", "-cf", (resources / "python-base.zip").string(), "-C",
                           staging.string(), "python-base"}),
              0);

    // None of these folders exists yet, so the call has to create data/kiv itself, whose mode is
    // checked below.
    const auto rt = tmp.path / "data" / "kiv" / "runtime";
    ASSERT_TRUE(kiv::ensure_python_base(rt, resources));
    // The link must come out of the archive as a link, not as a copy of the file it points at.
    EXPECT_TRUE(fs::is_symlink(rt / "python-base" / "bin" / "python3"));
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path / "data" / "kiv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // the data folder it created is private

    // No resource: nothing to do, silently.
    EXPECT_TRUE(kiv::ensure_python_base(tmp.path / "other", tmp.path / "none"));
    // Without a resource the call succeeds and does not even create the runtime folder, so success
    // alone does not prove that an interpreter is there.
    EXPECT_FALSE(fs::exists(tmp.path / "other"));

    // An archive without the interpreter, and one that is not an archive.
    const auto empty = tmp.path / "empty-resources";
    // This archive is valid and unpacks, but holds only a README at its top level. The failure
    // must come from the check for bin/python3 made after extraction.
    fs::create_directories(staging / "nothing");
    write_file(staging / "nothing" / "README", "x");
    fs::create_directories(empty);
    ASSERT_EQ(run_program({"/usr/bin/bsdtar", "--format", "zip", "-cf", (empty / "python-base.zip").string(), "-C",
                           (staging / "nothing").string(), "README"}),
              0);
    auto missing = kiv::ensure_python_base(tmp.path / "rt2", empty);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Bundled Python interpreter missing after extraction: " +
                                   (tmp.path / "rt2" / "python-base" / "bin" / "python3").string());

    const auto garbage = tmp.path / "garbage-resources";
    write_file(garbage / "python-base.zip", "this is not a zip archive");
    auto broken = kiv::ensure_python_base(tmp.path / "rt3", garbage);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Failed to extract the bundled Python interpreter: ")) << broken.error();
    // The detail after the prefix is not compared word for word; it only has to be there, so that
    // the message says why extraction failed.
    EXPECT_GT(broken.error().size(), std::string("Failed to extract the bundled Python interpreter: ").size());
}
