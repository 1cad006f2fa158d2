// Data folders, the former-folder move, private folder creation and the access token.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "backend_fixture.h"
#include "core/backend_token.h"
#include "core/data_dirs.h"

using namespace kiv_test;

namespace {

// Sets (or unsets) an environment variable for the scope.
struct EnvVar {
    std::string name;
    // No value means that the variable was unset, which differs from one set to empty text, and
    // the destructor restores each state accordingly.
    std::optional<std::string> saved;
    // The old value is copied before setenv or unsetenv runs, because the pointer from getenv may
    // no longer be valid afterwards.
    EnvVar(std::string n, const char* value) : name(std::move(n)) {
        if (const char* old = std::getenv(name.c_str())) saved = old;
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }
    // Objects in one scope are destroyed in reverse order, so nested changes to the same variable
    // unwind to the first value.
    ~EnvVar() {
        if (saved)
            ::setenv(name.c_str(), saved->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

}  // namespace

// XDG_DATA_HOME counts only when it is an absolute path; unset, empty or relative values fall back
// to .local/share under HOME. A HOME that is not valid UTF-8 is reported like a missing one.
TEST(DataDirs, FollowXdgDataHomeThenHome) {
    struct Case {
        const char* xdg;
        const char* home;
        std::string expected;  // the runtime folder, or the error text
    };
    const Case cases[] = {
        {"/x/data", "/home/u", "/x/data/kiv/runtime"},
        {nullptr, "/home/u", "/home/u/.local/share/kiv/runtime"},
        {"", "/home/u", "/home/u/.local/share/kiv/runtime"},
        {"relative/data", "/home/u", "/home/u/.local/share/kiv/runtime"},
        {nullptr, nullptr, "HOME env var not found"},
        {nullptr, "/home/\xff", "HOME env var not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EnvVar xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
        auto runtime = kiv::runtime_dir();
        auto data = kiv::app_data_dir();
        // Paths in the table start with a slash and error texts do not, so one column serves both
        // outcomes.
        if (c.expected.starts_with("/")) {
            ASSERT_TRUE(runtime);
            EXPECT_EQ(runtime->string(), c.expected);
            // The data folder is the runtime's parent, for example /x/data/kiv for
            // /x/data/kiv/runtime.
            EXPECT_EQ(*data, runtime->parent_path());
        } else {
            ASSERT_FALSE(runtime);
            EXPECT_EQ(runtime.error(), c.expected);
            EXPECT_EQ(data.error(), c.expected);
        }
    }
}

// The move takes the whole Dorvo tree to kiv. Success also covers the cases where nothing needed
// moving, so each block checks the folders and not just the result.
TEST(MigrateLegacyFolder, MovesTheFormerFolderOnlyWhenTheNewOneIsAbsent) {
    {  // only Dorvo: its whole tree moves
        ScratchDir tmp;
        for (auto sub : {"runtime/main.py", "voices/v1.wav", "engines/expressive-poc/server.py"})
            write_file(tmp.path / "Dorvo" / sub, sub);
        ASSERT_TRUE(kiv::migrate_legacy_folder(tmp.path));
        EXPECT_FALSE(fs::exists(tmp.path / "Dorvo"));
        for (auto sub : {"runtime/main.py", "voices/v1.wav", "engines/expressive-poc/server.py"})
            EXPECT_EQ(read_file(tmp.path / "kiv" / sub), sub);
    }
    {  // both: nothing moves
        ScratchDir tmp;
        write_file(tmp.path / "Dorvo" / "voices" / "old.wav", "old");
        write_file(tmp.path / "kiv" / "voices" / "new.wav", "new");
        // Two existing folders are not merged: the former voices stay where they are, out of the
        // new folder.
        ASSERT_TRUE(kiv::migrate_legacy_folder(tmp.path));
        EXPECT_TRUE(fs::exists(tmp.path / "Dorvo" / "voices" / "old.wav"));
        EXPECT_FALSE(fs::exists(tmp.path / "kiv" / "voices" / "old.wav"));
    }
    {  // a file named kiv: nothing moves
        ScratchDir tmp;
        write_file(tmp.path / "kiv", "a file");
        // Anything found under the new name blocks the move, even a plain file, and that is no
        // error.
        fs::create_directories(tmp.path / "Dorvo" / "runtime");
        ASSERT_TRUE(kiv::migrate_legacy_folder(tmp.path));
        EXPECT_TRUE(fs::is_directory(tmp.path / "Dorvo"));
        EXPECT_TRUE(fs::is_regular_file(tmp.path / "kiv"));
    }
    {  // neither: nothing happens
        ScratchDir tmp;
        ASSERT_TRUE(kiv::migrate_legacy_folder(tmp.path));
        EXPECT_TRUE(fs::is_empty(tmp.path));
    }
    {  // a refused rename: the system's text, both stay
        ScratchDir tmp;
        fs::create_directories(tmp.path / "Dorvo" / "runtime");
        // A check that follows the link finds nothing, so the rename is tried. The system then
        // refuses to put a folder over a link, which is not a folder, and this gives the error
        // text below.
        fs::create_symlink(tmp.path / "nowhere", tmp.path / "kiv");  // dangling: nothing readable there
        auto moved = kiv::migrate_legacy_folder(tmp.path);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), "Not a directory");
        EXPECT_TRUE(fs::is_directory(tmp.path / "Dorvo" / "runtime"));
    }
}

TEST(CreatePrivateDirectories, NewFoldersAreForTheUserOnly) {
    ScratchDir tmp;
    ::chmod(tmp.path.c_str(), 0755);
    // Four levels are missing, and each one must get mode 0700, not just the last. The parent was
    // set to 0755 first, so that a change to it would show.
    ASSERT_TRUE(kiv::create_private_directories(tmp.path / "share" / "kiv" / "runtime" / "logs"));
    for (auto sub : {"share", "share/kiv", "share/kiv/runtime", "share/kiv/runtime/logs"}) {
        struct stat st {};
        ASSERT_EQ(::stat((tmp.path / sub).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
    }
    struct stat st {};
    ::stat(tmp.path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);  // an existing folder keeps its mode
    write_file(tmp.path / "file", "x");
    // A plain file in the middle of the path makes the creation fail.
    EXPECT_FALSE(kiv::create_private_directories(tmp.path / "file" / "sub"));
}

TEST(CreatePrivateFolder, TightensTheDataFolderAndTheWebViewFolders) {
    ScratchDir tmp;
    // Both variables point into the scratch folder, so the calls below work there and not on the
    // user's own folders. The data folder becomes share/kiv.
    EnvVar data_home("XDG_DATA_HOME", (tmp.path / "share").c_str());
    EnvVar cache_home("XDG_CACHE_HOME", (tmp.path / "cache").c_str());
    // The struct starts zeroed, so a failed stat gives mode 0, which cannot pass for 0700.
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    // A data folder that an earlier program made readable by all.
    fs::create_directories(tmp.path / "share" / "kiv");
    ::chmod((tmp.path / "share" / "kiv").c_str(), 0755);
    kiv::tighten_data_folder();
    EXPECT_EQ(mode_of(tmp.path / "share" / "kiv"), 0700u);
    ::chmod((tmp.path / "share" / "kiv").c_str(), 0755);
    // Unlike create_private_directories, which leaves an existing folder's mode alone, this call
    // also tightens a folder that is already there.
    ASSERT_TRUE(kiv::create_private_folder(tmp.path / "share" / "kiv"));
    EXPECT_EQ(mode_of(tmp.path / "share" / "kiv"), 0700u);

    auto folders = kiv::prepare_web_view_folders();
    ASSERT_TRUE(folders) << folders.error();
    // The web view's data folder lies beside kiv, not inside it, so tightening the data folder
    // does not cover it.
    EXPECT_EQ(folders->data, tmp.path / "share" / "app.kiv.desktop");
    EXPECT_EQ(folders->cache, tmp.path / "cache" / "app.kiv.desktop");
    for (const auto& folder : {folders->data, folders->cache}) EXPECT_EQ(mode_of(folder), 0700u) << folder;

    // Tightening never creates the data folder: the former folder's move needs it absent.
    fs::remove_all(tmp.path / "share" / "kiv");
    kiv::tighten_data_folder();
    // migrate_legacy_folder moves nothing once kiv exists, so an empty folder made here would
    // leave the former data behind.
    EXPECT_FALSE(fs::exists(tmp.path / "share" / "kiv"));
}

// 64 digits at two per byte are 32 bytes. backend_token keeps its value for the whole run, since
// host and backend must hold the same one, while make_backend_token draws a new one at each call.
TEST(BackendToken, SixtyFourHexDigitsOncePerRun) {
    const std::string& token = kiv::backend_token();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(kiv::backend_token(), token);
    // Each creation draws new bytes.
    std::set<std::string> made;
    // A set drops duplicates, so a size of 8 proves that all eight differ; the last check shows
    // that none equals the run's token.
    for (int i = 0; i < 8; ++i) made.insert(kiv::make_backend_token());
    EXPECT_EQ(made.size(), 8u);
    EXPECT_EQ(made.count(token), 0u);
}

// Small bytes keep their leading zero, 0x0f giving "0f", so 4 bytes always give 8 digits. Without
// it the token's length would vary with its bytes.
TEST(HexText, TwoLowerCaseDigitsPerByte) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xab, 0xff};
    EXPECT_EQ(kiv::hex_text(bytes), "000fabff");
    EXPECT_EQ(kiv::hex_text({}), "");
}
