#include "core/parts_pipeline.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "download_test_server.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::test::read_file;
using kiv::test::ScratchDir;
using kiv::test::write_file;

namespace {

// SHA-256 of the five bytes "hello"; the same bytes in capitals have the same size but fail it.
constexpr std::string_view kHelloSha256 = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// Well formed, but not the digest of the test's bytes, so a full-size part still fails its check.
constexpr std::string_view kOtherSha256 = "0000000000000000000000000000000000000000000000000000000000000000";

std::string file_url(const fs::path& path) { return "file://" + path.string(); }

}  // namespace

// A pause stands only between two attempts, so n failing attempts give n - 1 pauses: four attempts
// record 2s, 5s and 10s, and nothing follows the last failure.
TEST(FetchPart, RetriesWithItsPausesUntilTheStopFlag) {
    ScratchDir dir;
    const auto missing = file_url(dir.path / "absent.bin");
    struct Case {
        int attempts;
        bool stop_in_first_pause;
        std::vector<std::chrono::milliseconds> pauses;
        kiv::FailureKind kind;
        std::string text;
    };
    const Case cases[] = {
        {3, false, {2s, 5s}, kiv::FailureKind::not_found, ""},
        {4, false, {2s, 5s, 10s}, kiv::FailureKind::not_found, ""},
        {5, false, {2s, 5s, 10s, 10s}, kiv::FailureKind::not_found, ""},  // the last pause repeats
        {4, true, {2s}, kiv::FailureKind::other, "stopped"},
    };
    for (const auto& c : cases) {
        std::atomic<bool> stop{false};
        std::vector<std::chrono::milliseconds> pauses;
        const kiv::FetchRules rules{.attempts = c.attempts,
                                    .sleep =
                                        [&](std::chrono::milliseconds pause) {
                                            pauses.push_back(pause);
                                            // Raised after the first failure and before the second
                                            // attempt. The flag has to be looked at after the
                                            // pause, or a second pause would be recorded and the
                                            // result would be not_found.
                                            if (c.stop_in_first_pause) stop = true;
                                        },
                                    .stop = &stop};
        auto got = kiv::fetch_part(missing, dir.path / "part.001", {5, kHelloSha256}, rules);
        ASSERT_FALSE(got.has_value()) << c.attempts;
        EXPECT_EQ(got.error().kind, c.kind) << c.attempts;
        // An empty text means the case leaves the message unchecked.
        if (!c.text.empty()) {
            EXPECT_EQ(got.error().text, c.text);
        }
        EXPECT_EQ(pauses, c.pauses) << c.attempts;
    }
}

TEST(FetchPart, TheStopFlagCutsATransferThatWaitsForData) {
    // Headers, then silence far longer than the test: only the stop ends the fetch, with no further attempt.
    kiv::test::TestServer server;
    server.set("/part", {kiv::test::Served::Kind::honour_range, "hello", 200, 0, 0, 3000});
    ScratchDir dir;
    std::atomic<bool> stop{false};
    std::vector<std::chrono::milliseconds> pauses;
    const kiv::FetchRules rules{
        .attempts = 3, .sleep = [&](std::chrono::milliseconds p) { pauses.push_back(p); }, .stop = &stop};
    // The stop comes once the request has reached the server, however long that takes.
    std::thread stopper([&] {
        // Raising the flag before the request arrives could end the fetch with no request made,
        // and the transfer would go untested.
        server.wait_for_requests(1, 30s);
        stop = true;
    });
    auto got = kiv::fetch_part(server.url("/part"), dir.path / "part.001", {5, kHelloSha256}, rules);
    // The join comes before the assertions: a failed ASSERT returns from the test, and destroying
    // a thread that is still joinable terminates the program.
    stopper.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "stopped");
    EXPECT_TRUE(pauses.empty());
    // One request shows both that the transfer had begun and that the stop was not taken for a
    // failure worth retrying.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(FetchPart, ChecksTheDigestOnArrivalOrLeavesItToTheJoin) {
    ScratchDir dir;
    const auto source = dir.path / "source.bin";
    write_file(source, "hello");
    const auto part = dir.path / "part.001";
    std::vector<std::chrono::milliseconds> pauses;
    kiv::FetchRules rules{.attempts = 3, .sleep = [&](std::chrono::milliseconds p) { pauses.push_back(p); }};

    // Another digest: fetched three times, deleted each time.
    auto got = kiv::fetch_part(file_url(source), part, {5, kOtherSha256}, rules);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, kiv::FailureKind::checksum);
    EXPECT_FALSE(fs::exists(part));
    // Two pauses mean three attempts: a wrong digest is retried like a failed transfer.
    EXPECT_EQ(pauses.size(), 2u);

    ASSERT_TRUE(kiv::fetch_part(file_url(source), part, {5, kHelloSha256}, rules));
    EXPECT_EQ(read_file(part), "hello");

    // Unchecked, a part already at its full size costs no request and is told once.
    rules.check_on_arrival = false;
    // Right size, wrong bytes, and a source that does not exist: success is possible only if the
    // size alone is looked at and nothing is fetched.
    write_file(part, "HELLO");
    std::vector<std::uint64_t> told;
    ASSERT_TRUE(kiv::fetch_part(file_url(dir.path / "absent.bin"), part, {5, kHelloSha256}, rules,
                                [&](std::uint64_t on_disk) { told.push_back(on_disk); }));
    EXPECT_EQ(told, std::vector<std::uint64_t>{5});
    EXPECT_EQ(read_file(part), "HELLO");
}

// An answer has two layers: the outer optional is empty for a part that was not flagged, and the
// inner value holds success or the failure. Indexes start at 0 here, while the part numbers in the
// plan and its events start at 1.
TEST(PartChecks, AnswersForTheFlaggedPartsOnly) {
    ScratchDir dir;
    const std::vector<fs::path> parts = {dir.path / "a", dir.path / "b", dir.path / "c", dir.path / "d"};
    write_file(parts[0], "hello");
    write_file(parts[1], "hello");
    write_file(parts[2], "hello");
    // The third part would fail its digest, so its empty answer shows that the flag decides. The
    // fourth is flagged but was never written, which must give a file failure and not a checksum
    // one.
    const std::vector<kiv::ArchivePart> table = {
        {5, kHelloSha256}, {5, kOtherSha256}, {5, kOtherSha256}, {5, kHelloSha256}};
    kiv::PartChecks checks(parts, table, {true, true, false, true});

    const auto good = checks.result(0);
    ASSERT_TRUE(good.has_value());
    EXPECT_TRUE(good->has_value());
    const auto again = checks.result(0);  // asked again, the same answer
    EXPECT_TRUE(again && *again);
    EXPECT_FALSE(checks.result(2).has_value());  // not asked for
    const auto other = checks.result(1);
    ASSERT_TRUE(other && !*other);
    EXPECT_EQ(other->error().kind, kiv::FailureKind::checksum);
    const auto absent = checks.result(3);
    ASSERT_TRUE(absent && !*absent);
    EXPECT_EQ(absent->error().kind, kiv::FailureKind::file);
}

TEST(FetchAndJoinParts, ADamagedPartIsFetchedAgainWhileRoundsAreLeft) {
    constexpr std::string_view kWorldSha256 = "486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7";
    struct Case {
        int rounds;
        bool unpack_fails;
        bool succeeds;
        std::vector<int> told;  // the parts told to events.part, in order
    };
    const Case cases[] = {
        {2, false, true, {1, 2, 1}},  // part 1, kept at full size, fails its check and is fetched again
        {1, false, false, {1, 2}},    // no round left: the damaged part stays for the caller
        {2, true, false, {1, 2, 1}},  // a failed unpack counts only once the damaged part is fetched again
    };
    for (const auto& c : cases) {
        // A new directory for each case, so parts left by one case cannot be taken up by the next.
        ScratchDir dir;
        write_file(dir.path / "src1", "hello");
        write_file(dir.path / "src2", "world");
        const std::vector<fs::path> parts = {dir.path / "part.001", dir.path / "part.002"};
        write_file(parts[0], "HELLO");  // an earlier run's part, at its full size, other bytes
        const std::vector<kiv::ArchivePart> table = {{5, kHelloSha256}, {5, kWorldSha256}};
        int discarded = 0, unpacked = 0;
        std::vector<int> told, verified;
        // With one attempt per part there are no retries or pauses inside a round, so a second
        // fetch of part 1 can come only from a second round.
        const kiv::PartsPlan plan{.parts = parts,
                                  .table = table,
                                  .url = [&](int n) { return file_url(dir.path / ("src" + std::to_string(n))); },
                                  .archive = dir.path / "joined.zip",
                                  .rules = {.attempts = 1},
                                  .rounds = c.rounds,
                                  .unpack = [&]() -> std::expected<void, std::string> {
                                      ++unpacked;
                                      if (c.unpack_fails) return std::unexpected("no room");
                                      return {};
                                  },
                                  .discard = [&] { ++discarded; }};
        // Timer calls ('f', collapsed) and joins ('j'): the timer's calls of a
        // round come first, and none is left over once the join starts.
        std::mutex mutex;
        std::string phases;
        auto mark = [&](char phase) {
            std::lock_guard lock(mutex);
            // Repeated 'f' calls shrink to one, but each 'j' is kept. A timer call after the join
            // began would show as an extra 'f', as in "fjf".
            if (phases.empty() || phases.back() != phase || phase != 'f') phases += phase;
        };
        const kiv::PartsEvents events{.part = [&](int n) { told.push_back(n); },
                                      .fetching = [&] { mark('f'); },
                                      .fetching_every = 5ms,
                                      .joining = [&] { mark('j'); },
                                      .verified = [&](int n) { verified.push_back(n); }};
        auto done = kiv::fetch_and_join_parts(plan, events);
        EXPECT_EQ(done.has_value(), c.succeeds) << c.rounds;
        EXPECT_EQ(told, c.told) << c.rounds;
        // Each round needs at least one 'f', even if its fetch ends before the 5ms interval. The
        // string is read without the lock, so the timer must have finished by the time the call
        // returns.
        EXPECT_EQ(phases, c.rounds == 2 ? "fjfj" : "fj") << c.rounds;
        if (c.succeeds) {
            EXPECT_EQ(read_file(dir.path / "joined.zip"), "helloworld");
            EXPECT_EQ(verified, std::vector<int>{});  // checked on arrival, not at the join
            // The first round's joined archive is discarded and the second round's is kept.
            EXPECT_EQ(discarded, 1);
            continue;
        }
        EXPECT_FALSE(fs::exists(dir.path / "joined.zip"));
        // Each failed round discards once, the last one included, so no joined archive is left
        // behind.
        EXPECT_EQ(discarded, c.rounds);
        if (c.unpack_fails) {
            EXPECT_EQ(done.error().unpack, "no room");
            // By the second round part 1 has been replaced by good bytes, so the unpack error
            // stands alone.
            EXPECT_TRUE(done.error().damaged.empty());
            // Unpack runs in the first round too, although part 1 is damaged there.
            EXPECT_EQ(unpacked, 2);
        } else {
            ASSERT_EQ(done.error().damaged.size(), 1u);
            EXPECT_EQ(done.error().damaged[0].n, 1);
            EXPECT_EQ(done.error().damaged[0].failure.kind, kiv::FailureKind::checksum);
            // The damaged part keeps its bytes, unlike one that fails its check on arrival in
            // fetch_part, which is deleted.
            EXPECT_EQ(read_file(parts[0]), "HELLO");
        }
    }
}
