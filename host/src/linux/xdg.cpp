#include "linux/xdg.h"

#include <cstdlib>

namespace kiv::os {

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len;
        char32_t cp;
        if (c < 0x80) { ++i; continue; }
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > bytes.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

namespace {

// The variable's value when it is a usable absolute path.
const char* absolute_utf8_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/' || !is_valid_utf8(value)) return nullptr;
    return value;
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_data_home() {
    if (const char* xdg = absolute_utf8_env("XDG_DATA_HOME")) return std::filesystem::path(xdg);
    if (const char* home = absolute_utf8_env("HOME")) return std::filesystem::path(home) / ".local" / "share";
    return std::unexpected(std::string("HOME env var not found"));
}

}  // namespace kiv::os
