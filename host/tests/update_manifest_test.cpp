/*
 * Checks how an update manifest is decoded, fetched and refused. The first test feeds bodies
 * straight to the parser; the later ones run a local server whose handler plays one scripted
 * response, then look at the result or the error's prefix. That prefix tells the failures apart:
 * `update_network_unavailable` when no response was obtained, `update_manifest_unavailable` for a
 * status other than success, and `update_manifest_invalid` for a body or download address that is
 * not accepted.
 */
#include "core/update_manifest.h"

#include <gtest/gtest.h>

#include "shell_test_support.h"

using namespace std::chrono_literals;
using kiv::test::RawServer;

namespace {

// A server that answers every request with `response` (status line, headers, body).
std::string answer(const std::string& status_line, const std::string& body) {
    // The length is taken from the body, so a client can tell a complete body from one cut short;
    // an empty body is announced as 0.
    return "HTTP/1.1 " + status_line +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

TEST(UpdateManifest, DecodesBodiesStrictly) {
    struct Case {
        std::string body;
        std::string expected;  // the page's JSON, or "invalid:<part of the error>"
    };
    // A missing key and an explicit null both come out as null, and the output order is fixed
    // whatever the input order. Unknown keys are ignored, whatever their type, yet a repeated key
    // is an error even when it is unknown, as with `x`.
    const std::vector<Case> cases = {
        {R"({"version":"2.3.0","url":"https://kiv.example/dl"})",
         R"({"version":"2.3.0","url":"https://kiv.example/dl","notes":null,"pub_date":null})"},
        {R"({"pub_date":"2026-01-02","notes":" n ","url":null,"version":"v","platforms":{"linux":{"signature":"x"}},"signature":5})",
         R"({"version":"v","url":null,"notes":" n ","pub_date":"2026-01-02"})"},
        {"  {}  \n", R"({"version":null,"url":null,"notes":null,"pub_date":null})"},
        {R"({"version":2})", "invalid:invalid type: integer `2`, expected a string"},
        {R"({"url":"a","url":"b"})", "invalid:duplicate field `url`"},
        {R"({"x":1,"x":2})", "invalid:duplicate field `x`"},
        {"", "invalid:"},
        {"[]", "invalid:invalid type: sequence"},
        {R"({"version":"1"} x)", "invalid:"},
        {"{\"version\":\"\xff\"}", "invalid:"},
    };
    for (const Case& c : cases) {
        auto got = kiv::parse_update_manifest(c.body);
        if (c.expected.starts_with("invalid:")) {
            ASSERT_FALSE(got.has_value()) << c.body;
            // Dropping the 8 characters of `invalid:` leaves the text to look for. When nothing is
            // left, the search succeeds at position 0, so those cases accept any error message.
            EXPECT_NE(got.error().find(c.expected.substr(8)), std::string::npos) << c.body << " -> " << got.error();
        } else {
            ASSERT_TRUE(got.has_value()) << c.body << " -> " << got.error();
            EXPECT_EQ(kiv::update_manifest_json(*got).dump(), c.expected);
        }
    }
}

TEST(UpdateManifest, FetchesFromTheServer) {
    std::string request_head;
    RawServer server([&](int fd) {
        // Stored before the answer is sent, so the head is already there once the client has its
        // response.
        request_head = RawServer::read_head(fd);
        RawServer::send_all(fd, answer("200 OK", R"({"version":"9.0.0","url":"https://kiv.example/new"})"));
    });
    // The extra slash must not show up in the request: the path checked below still starts with a
    // single one.
    auto got = kiv::get_update_manifest(server.url() + "/");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->version, "9.0.0");
    EXPECT_TRUE(request_head.starts_with("GET /release/update.json HTTP/1.1\r\n")) << request_head;
}

TEST(UpdateManifest, ADownloadAddressOtherThanHttpsIsAnError) {
    struct Case {
        std::string url;
        bool accepted;
    };
    const Case cases[] = {
        {"https://kiv.example/dl", true}, {"HTTPS://kiv.example", true},      {"http://kiv.example/dl", false},
        {"javascript:alert(1)", false},   {"file:///etc/passwd", false},      {"https://", false},
        {"https:///path", false},         {"https://kiv.example/a b", false}, {"", false},
    };
    for (const Case& c : cases) {
        const std::string body = nlohmann::json{{"version", "9.0.0"}, {"url", c.url}}.dump();
        RawServer server([&](int fd) {
            RawServer::read_head(fd);
            RawServer::send_all(fd, answer("200 OK", body));
        });
        auto got = kiv::get_update_manifest(server.url());
        EXPECT_EQ(got.has_value(), c.accepted) << c.url;
        // `error()` may only be read when there is no value; an unexpected success has already
        // failed the check above.
        if (!c.accepted && !got)
            EXPECT_TRUE(got.error().starts_with("update_manifest_invalid: refused download address")) << got.error();
    }
    // No address at all is no error here: the page decides.
    RawServer server([&](int fd) {
        RawServer::read_head(fd);
        RawServer::send_all(fd, answer("200 OK", R"({"version":"9.0.0"})"));
    });
    EXPECT_TRUE(kiv::get_update_manifest(server.url()).has_value());
}

TEST(UpdateManifest, StatusesAndUnreadableBodies) {
    struct Case {
        std::string status_line;
        std::string body;
        std::string expected;
    };
    // The status outranks the body: the 500 carries a valid manifest and is still an error. For
    // 599 the reason comes from the client, not from the server's `Whatever`. In the last case the
    // 15-byte document plus 1048576 spaces makes 1048591 bytes, over the limit though the JSON
    // itself is valid.
    const std::vector<Case> cases = {
        {"304 Not Modified", "", "update_manifest_unavailable: 304 Not Modified"},
        {"500 Internal Server Error", R"({"version":"1"})", "update_manifest_unavailable: 500 Internal Server Error"},
        {"599 Whatever", "", "update_manifest_unavailable: 599 <unknown status code>"},
        {"200 OK", "", "update_manifest_invalid: "},
        {"200 OK", R"({"version":1.5})", "update_manifest_invalid: "},
        // A valid document padded past 1 MiB is still refused.
        {"200 OK", R"({"version":"1"})" + std::string(kiv::UPDATE_MANIFEST_MAX_BYTES, ' '),
         "update_manifest_invalid: error decoding response body: longer than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        RawServer server([&](int fd) {
            RawServer::read_head(fd);
            RawServer::send_all(fd, answer(c.status_line, c.body));
        });
        auto got = kiv::get_update_manifest(server.url());
        ASSERT_FALSE(got.has_value()) << c.status_line << " " << c.body.substr(0, 20);
        // An expectation ending in a colon and a space is only a prefix, used where the parser's
        // wording is left open; the others must match in full.
        if (c.expected.ends_with(": "))
            EXPECT_TRUE(got.error().starts_with(c.expected)) << got.error();
        else
            EXPECT_EQ(got.error(), c.expected);
    }
}

TEST(UpdateManifest, EachWaitHasItsOwnTimeout) {
    // Accepts the connection and never answers: no response within the first wait.
    RawServer mute([](int fd) {
        RawServer::read_head(fd);
        // 90 sleeps of 20 ms keep the connection open for at least 1.8 s, longer than the client's
        // 1 s limit. A shorter pause could close the connection first, and the test would then see
        // a hang-up instead of a timeout.
        for (int i = 0; i < 90; ++i) std::this_thread::sleep_for(20ms);
    });
    auto started = std::chrono::steady_clock::now();
    auto got = kiv::get_update_manifest(mute.url(), 1s);
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("update_network_unavailable: ")) << got.error();
    // The lower bound shows that the call really waited and did not fail at once for some other
    // reason.
    EXPECT_GE(waited, 1s);

    // The status and headers in time, then a body that stalls: the second wait.
    RawServer stalling([](int fd) {
        RawServer::read_head(fd);
        // The blank line completes the headers, which ends the first wait. Only 6 of the promised
        // 100 body bytes follow, so the client is left waiting for the rest, and the error is
        // about the manifest and not the network.
        RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"vers");
        for (int i = 0; i < 90; ++i) std::this_thread::sleep_for(20ms);
    });
    // The clock restarts so that the first server's wait is not counted here.
    started = std::chrono::steady_clock::now();
    got = kiv::get_update_manifest(stalling.url(), 1s);
    waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("update_manifest_invalid: ")) << got.error();
    EXPECT_GE(waited, 1s);
}

TEST(UpdateManifest, RefusedAddressesAndNoServer) {
    // Plain http only to the loopback interface: a host that merely starts
    // like one, or a loopback name used as user info, is refused unsent.
    for (const char* server : {"http://updates.kiv.example", "http://127.evil.example", "http://127.0.0.1.evil.example",
                               "http://localhost:80@updates.kiv.example", "file:///etc", "ftp://updates.kiv.example"}) {
        // The error prefix matters as much as the failure: a name that merely could not be
        // resolved would also fail, but without `refused address`.
        auto plain = kiv::get_update_manifest(server);
        ASSERT_FALSE(plain.has_value()) << server;
        EXPECT_TRUE(plain.error().starts_with("update_network_unavailable: refused address ")) << plain.error();
    }

    int port;
    {
        // This server exists only to learn a port number. It is destroyed at the end of the block,
        // before the request is made. The last colon in the address is the one before the port;
        // the first belongs to the scheme.
        RawServer gone([](int) {});
        port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
    }
    auto refused = kiv::get_update_manifest("http://127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(
        refused.error().starts_with("update_network_unavailable: error sending request for url (http://127.0.0.1:"))
        << refused.error();
}
