/*
 * Finds the user's base folders from the environment: each lookup tries its XDG variable, then
 * HOME, both through one shared check.
 */
#include "linux/xdg.h"

#include <cstdlib>

#include "core/utf8.h"

namespace kiv::os {

namespace {

// The variable's value when it is a usable absolute path.
const char* absolute_utf8_env(const char* name) {
    const char* value = std::getenv(name);
    // The null test must come first, as the others read the value; an empty value fails on its
    // terminator, which is not '/'.
    if (value == nullptr || value[0] != '/' || !is_valid_utf8(value)) return nullptr;
    return value;
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_data_home() {
    // With XDG_DATA_HOME=data (relative, so passed over) and HOME=/home/u, the answer is
    // /home/u/.local/share.
    if (const char* xdg = absolute_utf8_env("XDG_DATA_HOME")) return std::filesystem::path(xdg);
    if (const char* home = absolute_utf8_env("HOME")) return std::filesystem::path(home) / ".local" / "share";
    return std::unexpected(std::string("HOME env var not found"));
}

std::expected<std::filesystem::path, std::string> user_cache_home() {
    if (const char* xdg = absolute_utf8_env("XDG_CACHE_HOME")) return std::filesystem::path(xdg);
    if (const char* home = absolute_utf8_env("HOME")) return std::filesystem::path(home) / ".cache";
    return std::unexpected(std::string("HOME env var not found"));
}

}  // namespace kiv::os
