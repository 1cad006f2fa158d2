// Whether the program listening on a fixed loopback port is the user's own
// service. It is when every socket that takes connections to
// 127.0.0.1:<port> belongs to the user's uid and, where the service has a
// token, the listener proves it holds the token without the token being
// sent: GET /status?challenge=<C> (C: 32 fresh random bytes in lower-case
// hex) must answer a document whose "proof" is the lower-case hex
// HMAC-SHA256 of "kiv-status-proof:" + C keyed with the token.
//
//   auto reading = kiv::read_own_listener(47637, kiv::backend_token(), std::chrono::milliseconds(1000));
//   if (reading.state == kiv::ListenerState::ours) { /* hand out the token */ }
//
// A listener that fails is sent nothing beyond that one probe; one of
// another uid is not even probed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv {

enum class ListenerState { none, ours, foreign };

struct ListenerReading {
    std::uint16_t port = 0;
    ListenerState state = ListenerState::none;
    // The user name of the socket's owner (the first of another uid when
    // there is one), and the listening program's name when this user may
    // see it; nothing when none listens or they cannot be read.
    std::optional<std::string> account;
    std::optional<std::string> program;
    // The probe was sent and GET /status answered 200 (with or without a
    // valid proof). False when the uid rule failed first or nothing answered.
    bool answered = false;
};

// The expected proof for a challenge: lower-case hex HMAC-SHA256, key = the
// token's bytes, message = "kiv-status-proof:" + challenge.
std::string status_proof(std::string_view token, std::string_view challenge);

// 64 lower-case hex characters from 32 bytes of the kernel's generator.
std::string make_status_challenge();

// The rule above, checked now. An empty token checks the uid alone (the
// expressive sidecar has none); `timeout` bounds the probe.
ListenerReading read_own_listener(std::uint16_t port, std::string_view token, std::chrono::milliseconds timeout);

// The reading as the page sees it (command backend_listener):
// {"port", "state": "ours" | "foreign" | "none", "account", "program"},
// absent values as null.
nlohmann::ordered_json listener_reading_json(const ListenerReading& reading);

}  // namespace kiv
