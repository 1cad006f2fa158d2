// The product's expressive environment: the user's folders, the sidecar's
// fixed port, and the engine archive and uv wheel this build published.
#include <cstdlib>
#include <thread>

#include "core/data_dirs.h"
#include "core/expressive_engine.h"
#include "core/expressive_environment.h"
#include "expressive_archive_parts.h"

namespace kiv {

ExpressiveEnvironment default_expressive_environment() {
    ExpressiveEnvironment env;
    env.data_root = [] { return data_root(); };
    env.home = []() -> std::expected<std::filesystem::path, std::string> {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return std::unexpected(std::string("HOME env var not found"));
        return std::filesystem::path(home);
    };
    env.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    env.base_url = std::string(EXPRESSIVE_BASE_URL);
    env.parts.assign(EXPRESSIVE_PARTS.begin(), EXPRESSIVE_PARTS.end());
    env.unpacked_size = EXPRESSIVE_UNPACKED_SIZE;
    env.uv_wheel_url = std::string(UV_WHEEL_URL);
    env.uv_wheel_sha256 = std::string(UV_WHEEL_SHA256);
    env.prepare_environment = prepare_expressive_environment;
    return env;
}

}  // namespace kiv
