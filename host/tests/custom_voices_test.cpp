/*
 * Exercises saving, loading, deleting and addressing custom voices, each kept as <id>.wav in the
 * voices folder under the data folder. Every test creates a kiv::test::DataHome and builds its
 * expected paths from data(). Calls return either a value or an error text, and a bad id is
 * refused before any file is touched. File failures join a French prefix to a reason, and the
 * tests compare these texts whole or by prefix, so a change of wording has to be made here too.
 */
#include "core/custom_voices.h"

#include <fstream>

#include <gtest/gtest.h>

#include "shell_test_support.h"

namespace fs = std::filesystem;

// A valid id has 1 to 64 ASCII letters or digits: 64 times "a" passes and one more character
// fails. Separators and dots are excluded, so an id cannot lead out of the voices folder. "été"
// fails because its accented letters lie outside ASCII.
TEST(CustomVoices, IdRule) {
    const std::string max(64, 'a');
    for (const std::string& id : {std::string("a"), std::string("Voice01"), max})
        EXPECT_TRUE(kiv::is_valid_voice_id(id)) << id;
    for (const std::string& id :
         {max + "b", std::string(""), std::string("a-b"), std::string("a_b"), std::string("a b"), std::string("a.b"),
          std::string("été"), std::string("../x"), std::string("a/b")}) {
        EXPECT_FALSE(kiv::is_valid_voice_id(id)) << id;
    }
    kiv::test::DataHome home;
    const std::vector<std::uint8_t> bytes = {1};
    EXPECT_EQ(kiv::save_custom_voice("a-b", bytes).error(), "invalid_voice_id");
    EXPECT_EQ(kiv::load_custom_voice("").error(), "invalid_voice_id");
    EXPECT_EQ(kiv::delete_custom_voice("../x").error(), "invalid_voice_id");
    // The id is invalid here as well, yet the message is about the empty audio, so the bytes are
    // checked before the id.
    EXPECT_EQ(kiv::save_custom_voice("a-b", {}).error(), "Le fichier audio est vide.");
    // The refused calls must not leave a data folder behind.
    EXPECT_FALSE(fs::exists(home.data()));
}

TEST(CustomVoices, SaveLoadReplaceDelete) {
    kiv::test::DataHome home;
    const std::vector<std::uint8_t> first = {0, 1, 2, 255}, second = {7, 7};
    auto path = kiv::save_custom_voice("Abc123", first);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, (home.data() / "voices" / "Abc123.wav").string());
    // The second recording is shorter, 2 bytes after 4, so the load below would show any remainder
    // of the first.
    ASSERT_TRUE(kiv::save_custom_voice("Abc123", second).has_value());
    EXPECT_EQ(kiv::load_custom_voice("Abc123").value(), second);

    ASSERT_TRUE(kiv::delete_custom_voice("Abc123").has_value());
    EXPECT_FALSE(fs::exists(home.data() / "voices" / "Abc123.wav"));
    auto missing = kiv::load_custom_voice("Abc123");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Impossible de charger la voix : No such file or directory");
    // Deleting a voice that does not exist counts as success, so a repeated delete is harmless to
    // the caller.
    EXPECT_TRUE(kiv::delete_custom_voice("NeverSaved").has_value());
    // The first save made the data folder, which stays the user's own.
    EXPECT_EQ(fs::status(home.data()).permissions() & fs::perms::all, fs::perms::owner_all);
    // owner_all is mode 0700. Masking with perms::all sets aside special bits such as
    // set-group-ID.
    EXPECT_EQ(fs::status(home.data() / "voices").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(CustomVoices, FolderInTheWayIsAFailure) {
    kiv::test::DataHome home;
    // The folder is left empty on purpose: fs::remove would delete an empty folder, so the delete
    // has to recognise that this is not a voice file.
    fs::create_directories(home.data() / "voices" / "x1.wav");
    auto deleted = kiv::delete_custom_voice("x1");
    ASSERT_FALSE(deleted.has_value());
    EXPECT_TRUE(deleted.error().starts_with("Impossible de supprimer la voix : ")) << deleted.error();
    EXPECT_TRUE(fs::is_directory(home.data() / "voices" / "x1.wav"));
    EXPECT_TRUE(kiv::load_custom_voice("x1").error().starts_with("Impossible de charger la voix : "));
    EXPECT_TRUE(kiv::save_custom_voice("x1", std::vector<std::uint8_t>{1})
                    .error()
                    .starts_with("Impossible d'enregistrer la voix : "));

    // A plain file now takes the place of the voices folder, so saving fails one step earlier,
    // with the message about creating the folder.
    fs::remove_all(home.data() / "voices");
    std::ofstream(home.data() / "voices") << "a file where the folder goes";
    EXPECT_TRUE(kiv::save_custom_voice("x1", std::vector<std::uint8_t>{1})
                    .error()
                    .starts_with("Impossible de créer le dossier des voix : "));

    // With neither variable set there is no data folder to derive. The id is valid, so this error
    // comes from the path lookup.
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    EXPECT_EQ(kiv::load_custom_voice("x1").error(), "HOME env var not found");
}

// The page reads a voice from its address on the application's scheme; the
// scheme maps only "/voices/<valid id>.wav" back to a voice file.
TEST(CustomVoices, AddressesOnTheApplicationsScheme) {
    kiv::test::DataHome home;
    ASSERT_TRUE(kiv::save_custom_voice("Abc123", std::vector<std::uint8_t>{1}).has_value());
    EXPECT_EQ(kiv::custom_voice_address("Abc123").value(), "kiv://localhost/voices/Abc123.wav");
    // Asking for an address also checks the file, so a missing voice or a folder fails here and
    // not when the page requests it.
    EXPECT_EQ(kiv::custom_voice_address("gone1").error(), "Impossible de charger la voix : No such file or directory");
    fs::create_directories(home.data() / "voices" / "folder1.wav");
    EXPECT_EQ(kiv::custom_voice_address("folder1").error(), "Impossible de charger la voix : Is a directory");
    EXPECT_EQ(kiv::custom_voice_address("a-b").error(), "invalid_voice_id");

    struct Case {
        std::string path;
        std::optional<std::string> file;  // the file's name, or the failure's text
        // False marks a path outside /voices/, for which the function returns no value at all, as
        // opposed to a voice path with a bad name, which returns an error.
        bool routed = true;
    };
    const std::vector<Case> cases = {
        {"/voices/Abc123.wav", "Abc123.wav"},         {"/voices/../x.wav", "invalid_voice_id"},
        {"/voices/a%2Fb.wav", "invalid_voice_id"},    {"/voices/Abc123.mp3", "invalid_voice_id"},
        {"/voices/.wav", "invalid_voice_id"},         {"/index.html", std::nullopt, false},
        {"/voicesX/Abc123.wav", std::nullopt, false},
    };
    for (const Case& c : cases) {
        // The result has two layers: the outer one says whether the path belongs to voices, the
        // inner one holds the file or the error text.
        auto file = kiv::voice_file_of_request(c.path);
        ASSERT_EQ(file.has_value(), c.routed) << c.path;
        if (!file) continue;
        // A file in another folder becomes "elsewhere", which matches no expected text, so a right
        // name in a wrong place still fails.
        EXPECT_EQ(*file ? (*file)->parent_path() == home.data() / "voices" ? (*file)->filename().string() : "elsewhere"
                        : file->error(),
                  *c.file)
            << c.path;
    }
}
