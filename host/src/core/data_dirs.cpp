#include "core/data_dirs.h"

#include <system_error>

#include "core/user_file_write.h"
#include "linux/xdg.h"

namespace kiv {

std::expected<std::filesystem::path, std::string> data_root() { return os::user_data_home(); }

std::filesystem::path app_data_dir_in(const std::filesystem::path& root) { return root / DATA_FOLDER_NAME; }

std::filesystem::path runtime_dir_in(const std::filesystem::path& root) { return app_data_dir_in(root) / "runtime"; }

std::expected<std::filesystem::path, std::string> app_data_dir() {
    auto root = data_root();
    if (!root) return std::unexpected(root.error());
    return app_data_dir_in(*root);
}

std::expected<std::filesystem::path, std::string> runtime_dir() {
    auto root = data_root();
    if (!root) return std::unexpected(root.error());
    return runtime_dir_in(*root);
}

std::expected<void, std::string> migrate_legacy_folder(const std::filesystem::path& root) {
    const auto current = app_data_dir_in(root);
    const auto former = root / LEGACY_DATA_FOLDER_NAME;
    std::error_code ec;
    // Anything at the new name (a folder or a file) means there is nothing to move.
    if (std::filesystem::exists(std::filesystem::status(current, ec))) return {};
    if (!std::filesystem::exists(std::filesystem::status(former, ec))) return {};
    std::filesystem::rename(former, current, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

std::expected<void, std::string> create_private_directories(const std::filesystem::path& path) {
    return create_folder_tree(path, 0700);
}

}  // namespace kiv
