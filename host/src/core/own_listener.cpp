/*
 * Decides whether the listener on a loopback port is this user's own service. read_own_listener
 * first compares the uids of the listening sockets, then, when there is a token, sends a fresh
 * challenge through probe_proof and compares the answer with what status_proof computes locally.
 * Only the challenge goes over the connection, not the token. A reading starts as none, becomes
 * foreign once a listener is found, and turns to ours only when the checks pass.
 */
#include "core/own_listener.h"

#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/backend_token.h"
#include "core/download.h"
#include "linux/listeners.h"
#include "linux/random.h"

namespace kiv {
namespace {

constexpr std::string_view kProofPrefix = "kiv-status-proof:";
constexpr std::size_t kStatusLimit = 64 * 1024;  // a status document is small

// Returning fewer bytes than curl offered makes it fail the transfer, so a body past 65536 bytes
// ends as "no answer" in probe_proof instead of filling memory.
size_t collect_status(char* data, size_t size, size_t count, void* out) {
    auto* body = static_cast<std::string*>(out);
    if (body->size() + size * count > kStatusLimit) return 0;
    body->append(data, size * count);
    return size * count;
}

// The "proof" of GET /status?challenge=<challenge> on the port, "" when the
// document holds none; nothing when no 200 came within the time-out.
// Redirects are not followed.
std::optional<std::string> probe_proof(std::uint16_t port, const std::string& challenge,
                                       std::chrono::milliseconds timeout) {
    curl_global_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::nullopt;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/status?challenge=" + challenge;
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its time-outs, which matters when the probe runs off the
    // main thread.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
    // "*" turns proxies off for every host; otherwise a proxy set in the environment could receive
    // a request meant for this machine.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect_status);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return std::nullopt;
    // With exceptions off, a malformed body parses to a discarded value, which is no object: the
    // listener counts as having answered, without a proof.
    const auto document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object()) return std::string();
    const auto proof = document.find("proof");
    return proof != document.end() && proof->is_string() ? proof->get<std::string>() : std::string();
}

// The sizes come first because CRYPTO_memcmp reads the same length from both sides; its time does
// not depend on where they differ.
bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

nlohmann::ordered_json or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}

}  // namespace

std::string status_proof(std::string_view token, std::string_view challenge) {
    const std::string message = std::string(kProofPrefix) + std::string(challenge);
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // HMAC sets length to the 32 bytes of SHA-256; the hex text covers those, not the whole larger
    // buffer.
    HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length);
    return hex_text(std::span<const std::uint8_t>(digest.data(), length));
}

std::string make_status_challenge() {
    std::array<std::uint8_t, 32> bytes{};
    os::fill_random(bytes);
    return hex_text(bytes);
}

ListenerReading read_own_listener(std::uint16_t port, std::string_view token, std::chrono::milliseconds timeout) {
    ListenerReading reading;
    reading.port = port;
    const auto listeners = os::loopback_port_listeners(port);
    if (listeners.empty()) return reading;
    // The socket that speaks for the port: the first of another uid, if any.
    const uid_t me = ::getuid();
    // One socket of another uid decides the reading: with owners 1000 and 1001 and this user 1000,
    // the speaker is 1001.
    os::PortListener speaker = listeners.front();
    for (const auto& listener : listeners)
        if (listener.uid != me) {
            speaker = listener;
            break;
        }
    reading.account = os::account_name(speaker.uid);
    reading.program = os::socket_holder_name(speaker.inode);
    // Foreign is the answer until a check below changes it, so a failed probe needs no branch of
    // its own.
    reading.state = ListenerState::foreign;
    if (speaker.uid != me) return reading;
    if (token.empty()) {
        reading.state = ListenerState::ours;
        return reading;
    }
    const std::string challenge = make_status_challenge();
    const auto proof = probe_proof(port, challenge, timeout);
    reading.answered = proof.has_value();
    if (proof && same_text(*proof, status_proof(token, challenge))) reading.state = ListenerState::ours;
    return reading;
}

nlohmann::ordered_json listener_reading_json(const ListenerReading& reading) {
    // Indexed by the enumerator's number, so the order must follow ListenerState: foreign is 2.
    static constexpr std::array<const char*, 3> states = {"none", "ours", "foreign"};
    nlohmann::ordered_json out;
    out["port"] = reading.port;
    out["state"] = states[static_cast<std::size_t>(reading.state)];
    out["account"] = or_null(reading.account);
    out["program"] = or_null(reading.program);
    return out;
}

}  // namespace kiv
