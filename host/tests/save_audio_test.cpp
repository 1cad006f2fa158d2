/*
 * Checks how audio gets from the program to a file the user keeps: the name and filters proposed
 * for a save, the write itself, downloads started by the page, and the words used when one fails.
 * Direct saves go through write_saved_audio in one call. Downloads take two steps,
 * begin_page_download to reserve a name and finish_downloaded_audio to fill it or give it up.
 * Between these steps a download counts in a process-wide record of saves in flight, which the
 * download test empties before it ends. Tests that touch the disk work in a private folder removed
 * afterwards.
 */
#include "core/save_audio.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "shell_test_support.h"

namespace fs = std::filesystem;

// The second argument is the size of the audio: any case here passes 1, and the 0 at the end is
// refused before a name matters.
TEST(SaveAudio, ProposedNamesAndFilters) {
    struct Case {
        std::string proposed;
        std::string safe;
        std::string second_filter;  // name of the second filter; its extension is the lower-cased name
    };
    // The rows fix the order of the clean-up. A leading tab becomes an underscore, so control
    // characters are replaced before blanks are trimmed. In ". x.ogg" the dot goes but the space
    // behind it stays, so blanks are trimmed before dots and not again. Replacement counts
    // characters, not bytes: the nine between a and b give nine underscores, although U+0085 takes
    // two bytes. Device names match in any letter case against what precedes the last dot, so
    // "con.tar.wav" passes, as do COM0 and LPT10.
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
        // The filter follows the name's extension in any letter case. A name without one, such as
        // "nul" or ".hidden", falls back to WAV.
        EXPECT_EQ(request->filters[1].name, c.second_filter) << c.proposed;
        std::string lower = c.second_filter;
        // The cast matters because tolower is undefined for negative values, which a plain char
        // can hold.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(request->filters[1].extensions, std::vector<std::string>{lower});
    }
    auto empty = kiv::prepare_save_audio("x.wav", 0);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "Le fichier audio est vide.");
}

TEST(SaveAudio, WritesIntoNewFoldersAndReplacesFiles) {
    kiv::test::DataHome home;
    // The second recording is shorter than the first, so bytes left over from the old file would
    // show up in the comparison below.
    const std::vector<std::uint8_t> first = {1, 2, 3, 4}, second = {9};
    // Two levels of folders are missing, so creating just the direct parent would not be enough.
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
    // A regular file stands where the target's folder should be, so the save fails at the folder
    // step and must say so.
    std::ofstream(home.root() / "plain-file") << "x";
    auto folder = kiv::write_saved_audio(home.root() / "plain-file" / "out.wav", std::vector<std::uint8_t>{1});
    ASSERT_FALSE(folder.has_value());
    EXPECT_TRUE(folder.error().starts_with("Impossible de créer le dossier de sauvegarde : ")) << folder.error();

    // Here the parent folder is fine and the target name belongs to a folder, so the failure comes
    // from the write step. The two entries counted at the end are this folder and plain-file.
    fs::create_directories(home.root() / "taken.wav");
    auto write = kiv::write_saved_audio(home.root() / "taken.wav", std::vector<std::uint8_t>{1});
    ASSERT_FALSE(write.has_value());
    EXPECT_TRUE(write.error().starts_with("Impossible d'écrire le fichier audio : ")) << write.error();
    // The failed write left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.root()), fs::directory_iterator()), 2);
}

// A save over an existing file must leave its permissions as they were. A target that is a link or
// a pipe must be refused and left in place.
TEST(SaveAudio, ReplacesOnlyRegularFilesAndKeepsTheirMode) {
    kiv::test::DataHome home;
    const auto dir = home.root();
    // Uses lstat so that a link would be described itself, not the file it points to. The mask
    // drops the file type and keeps the permission bits.
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    // 123 accented letters and ".wav": 250 bytes, near the file system's limit of 255.
    std::string long_name;
    // Each letter is two bytes in UTF-8, so 123 of them and the four of ".wav" make 250. Only five
    // bytes remain below the limit, so a temporary name made by adding a longer suffix to this one
    // would fail.
    for (int i = 0; i < 123; ++i) long_name += "é";
    long_name += ".wav";
    ASSERT_EQ(long_name.size(), 250u);
    // The file behind the link case. Its text is read again at the end to show that the refused
    // save did not write through the link.
    std::ofstream(dir / "outside.wav") << "keep";

    struct Case {
        const char* name;
        fs::path target;
        std::function<void(const fs::path&)> setup;
        // Zero is used for a new file, whose mode can depend on the umask of the process running
        // the tests.
        mode_t mode;          // the file's mode afterwards (0: not checked)
        std::string refused;  // the end of the failure text, empty when the save succeeds
    };
    const std::vector<Case> cases = {
        {"private recording stays private", dir / "private.wav",
         [](const fs::path& p) {
             std::ofstream(p) << "old";
             fs::permissions(p, fs::perms(0600));
         },
         0600, ""},
        {"shared file stays shared", dir / "shared.wav",
         [](const fs::path& p) {
             std::ofstream(p) << "old";
             fs::permissions(p, fs::perms(0644));
         },
         0644, ""},
        {"250-byte name", dir / long_name, [](const fs::path&) {}, 0, ""},
        {"link to a file", dir / "link.wav", [&](const fs::path& p) { fs::create_symlink(dir / "outside.wav", p); }, 0,
         "Not a regular file"},
        {"named pipe", dir / "pipe.wav", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, 0, "Not a regular file"},
    };
    const std::vector<std::uint8_t> bytes = {7, 7, 7};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Creates what already stands at the target just before the save. The long name has
        // nothing there, so it covers a new file.
        c.setup(c.target);
        auto saved = kiv::write_saved_audio(c.target, bytes);
        if (c.refused.empty()) {
            ASSERT_TRUE(saved.has_value()) << saved.error();
            EXPECT_EQ(kiv::test::read_file(c.target), "\x07\x07\x07");
            if (c.mode) EXPECT_EQ(mode_of(c.target), c.mode);
        } else {
            ASSERT_FALSE(saved.has_value());
            EXPECT_TRUE(saved.error().ends_with(c.refused)) << saved.error();
            // symlink_status does not follow links, so this would catch a refused save that had
            // swapped the link or pipe for a regular file.
            EXPECT_EQ(fs::symlink_status(c.target).type() == fs::file_type::regular, false);
        }
    }
    EXPECT_EQ(kiv::test::read_file(dir / "outside.wav"), "keep");
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_FALSE(entry.path().filename().string().starts_with("."));
}

TEST(SaveAudio, PageDownloadsTakeAFreeNameBesideExistingFiles) {
    kiv::test::DataHome home;
    const fs::path folder = home.root() / "Downloads";  // made by the first download
    struct Case {
        const char* suggested;
        std::string expected;
    };
    // In order: each download keeps its name reserved while it runs.
    const std::vector<Case> cases = {
        {"take.wav", "take.wav"}, {"take.wav", "take (1).wav"}, {"take.wav", "take (2).wav"}, {"a:b.mp3", "a_b.mp3"},
        {"notes", "notes"},       {"notes", "notes (1)"},       {"link.wav", "link (1).wav"},
    };
    // Kept in the order of the cases, because the steps below pick downloads by index: 0 is
    // take.wav, 1 is take (1).wav and 2 is take (2).wav.
    std::vector<kiv::DownloadTarget> targets;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suggested);
        // Made only now because the folder does not exist before the first download. The link
        // points to nothing, so a check that follows links would call the name free; it has to
        // count as taken, which gives link (1).wav.
        if (std::string(c.suggested) == "link.wav") fs::create_symlink(home.root() / "nowhere", folder / "link.wav");
        auto target = kiv::begin_page_download(folder, c.suggested, 3);
        ASSERT_TRUE(target.has_value()) << target.error();
        EXPECT_EQ(target->file.destination, folder / c.expected);
        // The temporary file must be beside its destination, since a rename cannot cross file
        // systems.
        EXPECT_EQ(target->file.temp.parent_path(), folder);
        targets.push_back(*target);
    }
    EXPECT_FALSE(fs::exists(home.root() / "nowhere"));  // the link was not followed

    // A finished download fills its name; a failed one gives it back.
    std::ofstream(targets[1].file.temp, std::ios::binary) << "abc";
    // The test wrote the temporary file itself, in place of the web engine. An empty optional
    // means the engine reported no failure.
    auto saved = kiv::finish_downloaded_audio(targets[1], std::nullopt);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(kiv::test::read_file(folder / "take (1).wav"), "abc");
    auto failed = kiv::finish_downloaded_audio(targets[2], kiv::DownloadFailure{kiv::DownloadFailureKind::other, "x"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(fs::exists(folder / "take (2).wav"));

    // The close removes what the others left: temporary files and reserved names.
    kiv::abandon_saves_in_flight();
    // Seven downloads began, one finished and one failed, so the clean-up had five to drop:
    // take.wav, a_b.mp3, both notes names and link (1).wav.
    EXPECT_EQ(kiv::saves_in_flight(), 0u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"link.wav", "take (1).wav"}));
    // A save finished after the close's clean-up does not put anything in place.
    EXPECT_EQ(kiv::finish_downloaded_audio(targets[0], std::nullopt).error(), "Kiv se ferme : enregistrement refusé");
    // The refused finish must not bring back the name that the clean-up had just removed.
    EXPECT_FALSE(fs::exists(folder / "take.wav"));
}

// The reason is chosen from the kind of failure, the engine's own text and the free space compared
// with the size of the audio, here 5,000,000 bytes.
TEST(SaveAudio, DownloadFailuresAreSaidInWords) {
    using Kind = kiv::DownloadFailureKind;
    const fs::path folder = "/media/usb";
    struct Case {
        Kind kind;
        std::string engine_text;
        // Empty when the free space is unknown; the reason then must not blame a full disk.
        std::optional<std::uint64_t> free;
        std::string reason;
    };
    // The 5,000,000 bytes needed are shown as 0,1 Go, not as 0,0, which would tell the user
    // nothing.
    const std::string full = "Espace disque insuffisant : il faut 0,1 Go libres dans /media/usb.";
    // With 1000 or 0 bytes free, a stopped write and an unspecified failure are both put down to
    // lack of space. A missing blob keeps its own reason even with 0 free, since space did not
    // cause it. With 1u << 30 bytes there is room, so the kind decides. The engine's text is
    // passed on for the kind other when it is not empty, while "Load request cancelled" is
    // replaced by clearer words.
    const std::vector<Case> cases = {
        {Kind::write_stopped, "Load request cancelled", 1000, full},
        {Kind::other, "", 0, full},
        {Kind::write_stopped, "Load request cancelled", 1u << 30, "l'écriture dans /media/usb a été interrompue"},
        {Kind::write_stopped, "Load request cancelled", std::nullopt, "l'écriture dans /media/usb a été interrompue"},
        {Kind::blob_missing, "", 0, "l'audio n'est plus disponible dans la page (adresse blob: inconnue ou révoquée)"},
        {Kind::blob_unreadable, "", 1u << 30, "l'audio de la page n'a pas pu être lu"},
        {Kind::engine_gone, "", 1u << 30, "le processus réseau du moteur web s'est arrêté pendant l'enregistrement"},
        {Kind::other, "", 1u << 30, "le moteur web a arrêté l'enregistrement sans en donner la raison"},
        {Kind::other, "Invalid destination", 1u << 30, "Invalid destination"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kiv::download_failure_reason({c.kind, c.engine_text}, folder, 5'000'000, c.free), c.reason)
            << static_cast<int>(c.kind) << " " << c.engine_text;
}
