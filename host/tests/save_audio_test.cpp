#include "core/save_audio.h"

#include <fstream>

#include <gtest/gtest.h>

#include "shell_test_support.h"

namespace fs = std::filesystem;

TEST(SaveAudio, ProposedNamesAndFilters) {
    struct Case {
        std::string proposed;
        std::string safe;
        std::string second_filter;  // name of the second filter; its extension is the lower-cased name
    };
    const std::vector<Case> cases = {
        {"report.wav", "report.wav", "WAV"},
        {"a:b?c.MP3", "a_b_c.MP3", "MP3"},
        {"", "kiv_audio.wav", "WAV"},
        {"  ...  ", "kiv_audio.wav", "WAV"},
        {" .report. ", "report", "WAV"},
        {". x.ogg", " x.ogg", "OGG"},
        {"CON.wav", "_CON.wav", "WAV"},
        {"nul", "_nul", "WAV"},
        {"com1.mp3", "_com1.mp3", "MP3"},
        {"COM0.wav", "COM0.wav", "WAV"},
        {"LPT10.wav", "LPT10.wav", "WAV"},
        {"console.wav", "console.wav", "WAV"},
        {"con.tar.wav", "con.tar.wav", "WAV"},
        {"\treport.wav", "_report.wav", "WAV"},
        {"Été à Noël.wav", "Été à Noël.wav", "WAV"},
        {"a\x7f\xc2\x85\"*/<>\\|b.wav", "a_________b.wav", "WAV"},
        {"\xc2\xa0 x.wav\xe3\x80\x80", "x.wav", "WAV"},
        {".hidden", "hidden", "WAV"},
    };
    for (const Case& c : cases) {
        auto request = kiv::prepare_save_audio(c.proposed, 1);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->title, "Enregistrer l'audio Kiv");
        EXPECT_EQ(request->proposed_name, c.safe) << "proposed: [" << c.proposed << "]";
        ASSERT_EQ(request->filters.size(), 2u);
        EXPECT_EQ(request->filters[0].name, "Audio");
        EXPECT_EQ(request->filters[0].extensions, (std::vector<std::string>{"wav", "mp3", "ogg"}));
        EXPECT_EQ(request->filters[1].name, c.second_filter) << c.proposed;
        std::string lower = c.second_filter;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(request->filters[1].extensions, std::vector<std::string>{lower});
    }
    auto empty = kiv::prepare_save_audio("x.wav", 0);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "Le fichier audio est vide.");
}

TEST(SaveAudio, WritesIntoNewFoldersAndReplacesFiles) {
    kiv::test::DataHome home;
    const std::vector<std::uint8_t> first = {1, 2, 3, 4}, second = {9};
    fs::path target = home.root() / "new" / "sub" / "out.wav";
    auto saved = kiv::write_saved_audio(target, first);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(*saved, target.string());
    saved = kiv::write_saved_audio(target, second);
    ASSERT_TRUE(saved.has_value());
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("\x09"));
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST(SaveAudio, FailuresNameTheirStep) {
    kiv::test::DataHome home;
    std::ofstream(home.root() / "plain-file") << "x";
    auto folder = kiv::write_saved_audio(home.root() / "plain-file" / "out.wav", std::vector<std::uint8_t>{1});
    ASSERT_FALSE(folder.has_value());
    EXPECT_TRUE(folder.error().starts_with("Impossible de créer le dossier de sauvegarde : ")) << folder.error();

    fs::create_directories(home.root() / "taken.wav");
    auto write = kiv::write_saved_audio(home.root() / "taken.wav", std::vector<std::uint8_t>{1});
    ASSERT_FALSE(write.has_value());
    EXPECT_TRUE(write.error().starts_with("Impossible d'écrire le fichier audio : ")) << write.error();
    // The failed write left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.root()), fs::directory_iterator()), 2);
}
