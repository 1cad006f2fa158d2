/*
 * Computes the per-user folders and creates or tightens them with mode 0700. Path functions work
 * by joining names below the data home and touch no disk themselves, while the migration, the web
 * view's folders and the tightening change the file system. The migration has to run before
 * anything creates the new data folder, since an existing one makes it do nothing.
 */
#include "core/data_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/user_file_write.h"
#include "linux/process.h"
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
    // Both names share one parent, so the move is a single rename and no content is copied.
    std::filesystem::rename(former, current, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

namespace {

// Mode 0700 for an existing folder (a link there is left alone).
std::expected<void, std::string> make_private(const std::filesystem::path& folder) {
    // lstat describes a link rather than its target, so chmod is not reached for a link. The mask
    // covers the special bits too: 0755 and 01700 are both reset, 0700 needs no call.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(os::system_error_text(errno));
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) == 0700) return {};
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(os::system_error_text(errno));
    return {};
}

}  // namespace

std::expected<void, std::string> create_private_folder(const std::filesystem::path& folder) {
    // The first step gives its mode to new folders and leaves existing ones as they are, so a
    // folder that was already there needs the second.
    if (auto made = create_private_directories(folder); !made) return made;
    return make_private(folder);
}

std::expected<WebViewFolders, std::string> prepare_web_view_folders() {
    // Both homes are resolved before the first folder is made, so a missing one fails with nothing
    // created.
    auto data_home = os::user_data_home();
    if (!data_home) return std::unexpected(data_home.error());
    auto cache_home = os::user_cache_home();
    if (!cache_home) return std::unexpected(cache_home.error());
    WebViewFolders folders{*data_home / WEB_VIEW_FOLDER_NAME, *cache_home / WEB_VIEW_FOLDER_NAME};
    for (const auto& folder : {folders.data, folders.cache})
        if (auto made = create_private_folder(folder); !made) return std::unexpected(made.error());
    return folders;
}

void tighten_data_folder() {
    // A folder that does not exist makes lstat fail inside make_private, and that result is
    // dropped here.
    if (auto data = app_data_dir()) (void)make_private(*data);
}

std::expected<void, std::string> create_private_directories(const std::filesystem::path& path) {
    return create_folder_tree(path, 0700);
}

}  // namespace kiv
