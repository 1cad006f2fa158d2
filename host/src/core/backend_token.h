// The backend's access token: 64 lower-case hexadecimal characters made from
// 32 bytes of the kernel's random generator, created once per run on first
// use and never changed. It lives only in memory: it is handed to the backend
// process (KIV_BACKEND_TOKEN) and to the page (get_backend_token in
// backend_process.h, only for the host's own running backend), never written
// to disk or logged.
//
//   const std::string& token = kiv::backend_token();    // same text for the whole run
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kiv {

// Two lower-case hexadecimal digits per byte, high half first, in order.
std::string hex_text(std::span<const std::uint8_t> bytes);

// A new token from 32 random bytes.
std::string make_backend_token();

// The run's token, created on the first call (thread-safe).
const std::string& backend_token();

}  // namespace kiv
