/*
 * Runs the part downloader against a local test server and file addresses, and checks what is on
 * disk after each success or failure. A partial file is the state that passes from one attempt to
 * the next: its length decides where a transfer resumes, so most failures keep it, while a part
 * that grows too large is removed. Each failure carries a text and a kind, and the kind chooses
 * the message shown to the user. Digests, those messages and the progress figure are tested at the
 * end, without a server.
 */
#include "core/download.h"
#include "core/parts_pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "download_test_server.h"

namespace fs = std::filesystem;
using kiv::test::read_file;
using kiv::test::ScratchDir;
using kiv::test::Served;
using kiv::test::TestServer;
using kiv::test::write_file;

namespace {

// The fixed seed gives the same bytes on each run. Varied content matters here: a piece resumed at
// the wrong offset would pass unnoticed in a body of equal bytes.
std::string random_bytes(std::size_t size, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

}  // namespace

TEST(DownloadPart, FetchesResumesAndReportsEachServerBehaviour) {
    const std::string body = random_bytes(200'000);
    // One server behaviour with the state of the disk before it, and the requests and outcome
    // expected from it.
    struct Case {
        const char* name;
        Served served;
        std::size_t present;  // bytes already on disk (a prefix of the body)
        std::string error;    // expected failure, empty for success
        std::string range;    // Range header of the (first) request
        std::size_t requests;
        kiv::FailureKind kind = kiv::FailureKind::other;  // of the failure
    };
    const std::string range1000 = "bytes=1000-";
    using K = kiv::FailureKind;
    // With 1,000 bytes on disk the request asks for bytes=1000-. A 206 for that range is appended
    // and a 200 replaces the file, but a 206 for another range can't be used, so a second request
    // follows. A complete file needs no request at all.
    std::vector<Case> cases = {
        {"fresh", {Served::Kind::honour_range, body}, 0, "", "", 1},
        {"resumed with 206", {Served::Kind::honour_range, body}, 1000, "", range1000, 1},
        {"range ignored, 200 rewrites", {Served::Kind::ignore_range, body}, 1000, "", range1000, 1},
        {"206 from elsewhere restarts the part", {Served::Kind::wrong_range, body}, 1000, "", range1000, 2},
        {"404", {Served::Kind::status, "", 404}, 0, "HTTP 404", "", 1, K::not_found},
        {"410", {Served::Kind::status, "", 410}, 0, "HTTP 410", "", 1, K::not_found},
        {"500 keeps the partial file", {Served::Kind::status, "", 500}, 1000, "HTTP 500", range1000, 1, K::unreachable},
        {"body cut short",
         {Served::Kind::honour_range, body, 200, 150'000},
         0,
         "incomplete: 150000 of 200000 bytes",
         "",
         1,
         K::unreachable},
        {"already complete: no request", {Served::Kind::honour_range, body}, body.size(), "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Server and folder are new for each case, so the request count and the partial file
        // belong to that case alone.
        TestServer server;
        server.set("/part", c.served);
        ScratchDir dir;
        auto file = dir.path / "kiv-runtime.zip.001";
        if (c.present) write_file(file, body.substr(0, c.present));

        auto got = kiv::download_part(server.url("/part"), file, body.size());
        auto requests = server.requests();
        // Must hold before the requests are indexed below.
        ASSERT_EQ(requests.size(), c.requests);
        if (c.requests) {
            EXPECT_EQ(requests[0].range, c.range);
        }
        // The restart asks for the whole part, so its request has no Range header.
        if (c.requests > 1) {
            EXPECT_EQ(requests[1].range, "");
        }
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().text;
            EXPECT_EQ(read_file(file), body);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().text, c.error);
            EXPECT_EQ(got.error().kind, c.kind);
            // A failed attempt leaves what it had for the next one to resume.
            if (c.name == std::string("body cut short")) {
                EXPECT_EQ(read_file(file), body.substr(0, 150'000));
            }
            // The case is the 500 answer: the error must not overwrite or cut the 1,000 bytes
            // already there.
            if (c.present) {
                EXPECT_EQ(read_file(file), body.substr(0, c.present));
            }
        }
    }
}

TEST(DownloadPart, CutsAStalledTransfer) {
    const std::string body = random_bytes(100'000, 5);
    TestServer server;
    server.set("/part", {Served::Kind::honour_range, body, 200, 0, 0, 2000});  // headers, then silence
    ScratchDir dir;
    kiv::DownloadLimits limits;
    // Shortened to a second, so the silent server is given up on quickly.
    limits.stall_time = std::chrono::seconds(1);
    auto got = kiv::download_part(server.url("/part"), dir.path / "p", body.size(), limits);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().text.find("too slow"), std::string::npos) << got.error().text;
    // A stall counts as an unreachable server, so the user is told to check the connection rather
    // than that the file is corrupt.
    EXPECT_EQ(got.error().kind, kiv::FailureKind::unreachable);
}

TEST(DownloadPart, CutsATricklingTransfer) {
    // Two bytes a second never stall the connection outright, but stay far below a usable rate.
    TestServer server;
    // At two bytes a second the 1,000 bytes would take over eight minutes, so an end within ten
    // seconds means the transfer was cut.
    server.set("/part", {Served::Kind::honour_range, random_bytes(1'000, 6), 200, {}, 0, 0, 1000});
    ScratchDir dir;
    kiv::DownloadLimits limits;  // the product's rate floor
    limits.stall_time = std::chrono::seconds(2);
    const auto started = std::chrono::steady_clock::now();
    auto got = kiv::download_part(server.url("/part"), dir.path / "p", 1'000, limits);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().text.find("too slow"), std::string::npos) << got.error().text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(DownloadPart, NeverWritesPastTheExpectedSize) {
    // A part that should hold 1,000 bytes, answered with 64 KiB: fresh, resumed, and from a local file.
    const std::string body = random_bytes(64 * 1024, 9);
    // Where the excess comes from: a whole answer, a resumed one or a local file.
    struct Case {
        const char* name;
        Served::Kind kind;
        std::size_t present;
        bool local;
    } cases[] = {
        {"fresh", Served::Kind::honour_range, 0, false},
        {"resumed, range honoured", Served::Kind::honour_range, 400, false},
        {"resumed, range ignored", Served::Kind::ignore_range, 400, false},
        {"local file", Served::Kind::honour_range, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        server.set("/part", {c.kind, body});
        ScratchDir dir;
        // Written in all the cases, though just the local one reads it.
        write_file(dir.path / "published", body);
        auto file = dir.path / "kiv-runtime.zip.001";
        // With 400 bytes present, an honoured range still brings 65,136 more and an ignored one
        // all 65,536, so both go past 1,000.
        if (c.present) write_file(file, body.substr(0, c.present));
        const auto url = c.local ? "file://" + (dir.path / "published").string() : server.url("/part");
        auto got = kiv::download_part(url, file, 1'000);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().text, "too large: more than 1000 bytes");
        // The kind is checksum, not unreachable: the connection worked but the content is wrong.
        EXPECT_EQ(got.error().kind, kiv::FailureKind::checksum);
        // The part starts over on the next attempt.
        EXPECT_FALSE(fs::exists(file));
    }
}

// A file address resumes like a server's: 12,345 bytes are there and the remaining 37,655 are
// added. Comparing the whole body shows that they join at the right place.
TEST(DownloadPart, ResumesALocalFileAddress) {
    ScratchDir dir;
    const std::string body = random_bytes(50'000, 3);
    write_file(dir.path / "published", body);
    auto file = dir.path / "part";
    write_file(file, body.substr(0, 12'345));
    auto got = kiv::download_part("file://" + (dir.path / "published").string(), file, body.size());
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(read_file(file), body);

    // A missing local file has the same kind as a 404, so both lead to the same message.
    auto missing = kiv::download_part("file://" + (dir.path / "absent").string(), dir.path / "other", 10);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().text.find("not found"), std::string::npos) << missing.error().text;
    EXPECT_EQ(missing.error().kind, kiv::FailureKind::not_found);
}

// Plain http is accepted for this machine alone, https for other hosts too. The host is compared
// whole: 127.0.0.1.example.org starts like the loopback address but is another host. The loopback
// address doesn't make ftp acceptable.
TEST(DownloadPart, AcceptsOnlySafeAddresses) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://downloads.example.org/kiv/kiv-runtime.zip.001", true},
        {"http://127.0.0.1:8080/a", true},
        {"http://localhost/a", true},
        {"http://[::1]/a", true},
        {"file:///srv/kiv/kiv-runtime.zip.001", true},
        {"http://downloads.example.org/a", false},
        {"http://127.0.0.1.example.org/a", false},
        {"ftp://127.0.0.1/a", false},
        {"not an address", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kiv::check_download_address(c.url).has_value(), c.ok) << c.url;
    ScratchDir dir;
    // The download applies the same check itself, so a refused address leaves no file behind.
    auto got = kiv::download_part("http://downloads.example.org/a", dir.path / "p", 10);
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(fs::exists(dir.path / "p"));
}

TEST(DownloadPart, UnreachableServerGivesTheTransferText) {
    ScratchDir dir;
    kiv::test::ClosedPort closed;
    auto got = kiv::download_part(closed.url("/x"), dir.path / "p", 10);
    ASSERT_FALSE(got.has_value());
    // One word of the transfer's text is looked for, which leaves its exact wording free.
    EXPECT_NE(got.error().text.find("connect"), std::string::npos) << got.error().text;
    EXPECT_EQ(got.error().kind, kiv::FailureKind::unreachable);
}

// The expected values are the well-known SHA-256 digests of no bytes and of abc, in lowercase
// hexadecimal. An empty file has a digest like any other and is not an error.
TEST(Sha256File, DigestsAndErrors) {
    ScratchDir dir;
    write_file(dir.path / "empty", "");
    write_file(dir.path / "abc", "abc");
    EXPECT_EQ(kiv::sha256_file(dir.path / "empty").value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(kiv::sha256_file(dir.path / "abc").value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto missing = kiv::sha256_file(dir.path / "absent");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "No such file or directory");
    // The kind is file, not not_found: the latter speaks of a file missing on the server, while
    // this one is missing on this computer.
    EXPECT_EQ(missing.error().kind, kiv::FailureKind::file);
}

TEST(DownloadErrorMessage, WordsEachKindOfFailure) {
    using K = kiv::FailureKind;
    // A failure with its English and French messages. The failure's own text appears in the
    // message for the file kind, where the system's reason helps the user; for the other kinds it
    // is left out.
    struct Case {
        kiv::Failure failure;
        const char* en;
        const char* fr;
    } cases[] = {
        {{K::not_found, "HTTP 404"},
         "Download error (Part 2/5) : runtime file not found on the Kiv server. Try again later or contact support.",
         "Erreur de téléchargement (Partie 2/5) : fichier runtime introuvable sur le serveur Kiv. Réessayez plus tard "
         "ou contactez le support."},
        {{K::unreachable, "Timeout was reached"},
         "Download error (Part 2/5) : unable to reach the Kiv server. Check your connection and try again.",
         "Erreur de téléchargement (Partie 2/5) : impossible de joindre le serveur Kiv. Vérifiez votre connexion puis "
         "réessayez."},
        // The text no longer decides: a 404 inside an unreachable failure's text is not a missing file.
        {{K::unreachable, "HTTP 404 proxy said not found"},
         "Download error (Part 2/5) : unable to reach the Kiv server. Check your connection and try again.",
         "Erreur de téléchargement (Partie 2/5) : impossible de joindre le serveur Kiv. Vérifiez votre connexion puis "
         "réessayez."},
        {{K::checksum, "too large: more than 10 bytes"},
         "Corrupted file (Part 2/5). Please retry.",
         "Fichier corrompu (Partie 2/5). Réessayez."},
        {{K::file, "Permission denied"},
         "Download error (Part 2/5) : unable to write the file on this computer (Permission denied).",
         "Erreur de téléchargement (Partie 2/5) : impossible d'écrire le fichier sur cet ordinateur (Permission "
         "denied)."},
    };
    // The last argument picks the language, true for English. The part number is the 2 in the
    // messages, counted from 1.
    for (const auto& c : cases) {
        EXPECT_EQ(kiv::download_error_message(2, c.failure, true), c.en) << c.failure.text;
        EXPECT_EQ(kiv::download_error_message(2, c.failure, false), c.fr) << c.failure.text;
    }
}

TEST(DownloadProgress, EighteenPointsPerPart) {
    ScratchDir dir;
    std::vector<fs::path> parts;
    // Part names count from 1 and the vector from 0, so parts[2] is the file ending in .003.
    for (int n = 1; n <= 5; ++n) parts.push_back(dir.path / kiv::part_file_name("kiv-runtime", n));
    EXPECT_EQ(parts[2].filename(), "kiv-runtime.zip.003");
    // Five parts of 100 bytes each are expected.
    std::vector<kiv::ArchivePart> table(5, {100, ""});
    write_file(parts[0], std::string(100, 'a'));
    write_file(parts[1], std::string(150, 'a'));  // longer than expected counts full
    write_file(parts[2], std::string(50, 'a'));
    // Full parts count 18 points each and the half part 9, so 18 + 18 + 9 gives 45. The two parts
    // not yet on disk add nothing, and five full parts would reach 90.
    EXPECT_DOUBLE_EQ(kiv::download_progress(parts, table), 45.0);
}
