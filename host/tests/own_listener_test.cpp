// The rule that tells the user's own service on a loopback port from
// another program there: the listening socket's owner, and the proof of the
// token over a fresh challenge. Listeners of another uid run as nobody.
#include "core/own_listener.h"

#include <gtest/gtest.h>

#include <optional>

#include "backend_fixture.h"
#include "core/backend_token.h"

using namespace kiv_test;
using kiv::ListenerState;
using std::chrono::milliseconds;

TEST(StatusProof, IsTheHmacOfTheChallengeKeyedWithTheToken) {
    // The same vector as the service's test: both sides compute one proof.
    EXPECT_EQ(
        kiv::status_proof(std::string(64, 'c'), "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
        "515e658dc81c266ba4a7bce8eab0830d65e434eda01c8f979ef43d9d46a08144");
    const auto a = kiv::make_status_challenge(), b = kiv::make_status_challenge();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(ReadOwnListener, OnlyTheUsersOwnListenerThatProvesTheTokenIsOurs) {
    if (!running_as_root()) GTEST_SKIP() << "a listener of another uid needs root to start";
    const std::string token = kiv::backend_token();
    const std::string root = "root", nobody = "nobody";
    struct Case {
        const char* name;
        std::optional<StandInSetup> listener;  // none: nothing listens
        std::string token;                     // the rule's token ("" for the uid rule alone)
        ListenerState expected;
        std::optional<std::string> account;
        bool probed;  // the listener received the one probe, and nothing else
    };
    const Case cases[] = {
        {"nothing listens", std::nullopt, token, ListenerState::none, std::nullopt, false},
        {"ours without a proof", StandInSetup{}, token, ListenerState::foreign, root, true},
        {"ours with a wrong proof", StandInSetup{.token = std::string(64, 'e')}, token, ListenerState::foreign, root,
         true},
        {"ours with the proof", StandInSetup{.token = token}, token, ListenerState::ours, root, true},
        {"another uid, even with the proof", StandInSetup{.token = token, .stranger = true}, token,
         ListenerState::foreign, nobody, false},
        {"another uid on [::]", StandInSetup{.token = token, .stranger = true, .wildcard = true}, token,
         ListenerState::foreign, nobody, false},
        // The sidecar's rule: the uid alone, nothing is sent.
        {"ours, uid rule", StandInSetup{}, "", ListenerState::ours, root, false},
        {"another uid, uid rule", StandInSetup{.stranger = true}, "", ListenerState::foreign, nobody, false},
    };
    for (const Case& c : cases) {
        ScratchDir tmp;
        const auto port = free_port();
        std::optional<StandInServer> server;
        if (c.listener) server.emplace(port, tmp.path / "server", *c.listener);
        const auto reading = kiv::read_own_listener(port, c.token, milliseconds(2000));
        EXPECT_EQ(reading.port, port) << c.name;
        EXPECT_EQ(reading.state, c.expected) << c.name;
        EXPECT_EQ(reading.account, c.account) << c.name;
        EXPECT_EQ(reading.program, c.listener ? std::optional<std::string>("python3") : std::nullopt) << c.name;
        if (server) {
            const std::string seen = server->seen();
            if (c.probed) {
                EXPECT_TRUE(seen.starts_with("GET /status?challenge=")) << c.name << ": " << seen;
                EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 1) << c.name << ": " << seen;
            } else {
                EXPECT_EQ(seen, "") << c.name;
            }
        }
        const auto json = kiv::listener_reading_json(reading);
        EXPECT_EQ(json["port"], port);
        EXPECT_EQ(json["state"], c.expected == ListenerState::ours      ? "ours"
                                 : c.expected == ListenerState::foreign ? "foreign"
                                                                        : "none");
        EXPECT_EQ(json["account"], c.account ? nlohmann::ordered_json(*c.account) : nlohmann::ordered_json());
    }
}
