// The product's installation environment: the user's data folder, the
// backend on its fixed port, and the runtime archive this build published.
#include <thread>

#include "core/backend_process.h"
#include "core/backend_scripts.h"
#include "core/data_dirs.h"
#include "core/install.h"
#include "core/runtime_check.h"
#include "runtime_archive_parts.h"

namespace kiv {

// Members not set here keep the defaults of InstallEnvironment: flush_tree, lock_data_folder,
// free_space, remote_base, limits and tar.
InstallEnvironment default_install_environment() {
    InstallEnvironment env;
    // Inside these lambdas the unqualified names mean the functions of namespace kiv, not the
    // members being set, so no call recurses.
    env.data_root = [] { return data_root(); };
    env.migrate_legacy_folder = [](const std::filesystem::path& root) { return migrate_legacy_folder(root); };
    env.stop_backend = [] { stop_backend(BACKEND_PORT); };
    env.backend_port_busy = [] { return is_port_busy(BACKEND_PORT, std::chrono::milliseconds(250)); };
    env.check_runtime_integrity = [](const std::filesystem::path& runtime) { return check_runtime_integrity(runtime); };
    // The member carries only an error text, so a success value of the sync is dropped here.
    env.sync_backend_scripts = [](const std::filesystem::path& runtime) -> std::expected<void, std::string> {
        if (auto synced = sync_backend_scripts(runtime); !synced) return std::unexpected(synced.error());
        return {};
    };
    env.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    env.base_url = std::string(RUNTIME_BASE_URL);
    // A copy of the table: replacing env.parts leaves RUNTIME_PARTS untouched.
    env.parts.assign(RUNTIME_PARTS.begin(), RUNTIME_PARTS.end());
    env.unpacked_size = RUNTIME_UNPACKED_SIZE;
    return env;
}

}  // namespace kiv
