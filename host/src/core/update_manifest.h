// The update check: one GET of <server>/release/update.json, decoded into an
// UpdateManifest. Failures are a machine code and a detail:
//   "update_network_unavailable: ..."   no answer (connection, TLS, time-out before the headers)
//   "update_manifest_unavailable: 404 Not Found"
//   "update_manifest_invalid: ..."      body unreadable (or stalled), not the expected JSON,
//                                       or a download address other than https
// Each of the two waits (for the response, then for its body) is bounded by
// `phase_timeout`, 15 s in the product.
//
//   auto manifest = kiv::get_update_manifest(cfg.update_server);
//   reply(kiv::update_manifest_json(*manifest));
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv {

inline constexpr std::chrono::milliseconds UPDATE_PHASE_TIMEOUT{15000};
// A manifest is a few hundred bytes; a longer body is refused unread.
inline constexpr std::size_t UPDATE_MANIFEST_MAX_BYTES = 1024 * 1024;

struct UpdateManifest {
    std::optional<std::string> version;
    std::optional<std::string> url;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

// Decodes the server's document: one JSON object; the four keys may be
// absent, null or strings; other keys are skipped; a key given twice, a
// wrongly typed value or trailing text is an error (the decoder's text).
std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view body);

// {"version", "url", "notes", "pub_date"} in that order, strings or null.
nlohmann::ordered_json update_manifest_json(const UpdateManifest& manifest);

// True for an https:// address with a host and no white space or control character.
bool is_https_address(std::string_view url);

// "404 Not Found"; "599 <unknown status code>" for a number without a phrase.
std::string http_status_text(long status);

// https addresses only; plain http is accepted for the loopback interface (tests).
// A body longer than UPDATE_MANIFEST_MAX_BYTES is "update_manifest_invalid: ...".
std::expected<UpdateManifest, std::string> get_update_manifest(
    std::string_view server, std::chrono::milliseconds phase_timeout = UPDATE_PHASE_TIMEOUT);

}  // namespace kiv
