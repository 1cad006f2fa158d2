/*
 * Makes random bytes into a hexadecimal token and keeps one per process, shared by every caller.
 */
#include "core/backend_token.h"

#include <array>
#include <mutex>

#include "linux/random.h"

namespace kiv {

std::string hex_text(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // For 0x3a the high half gives '3', then the low half gives 'a'.
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

std::string make_backend_token() {
    std::array<std::uint8_t, 32> bytes{};
    os::fill_random(bytes);
    return hex_text(bytes);
}

const std::string& backend_token() {
    static std::once_flag once;
    static std::string token;
    // If making the token throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] { token = make_backend_token(); });
    return token;
}

}  // namespace kiv
