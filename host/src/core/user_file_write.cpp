#include "core/user_file_write.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv {

std::string system_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::expected<void, std::string> create_folder_tree(const std::filesystem::path& folder) {
    if (folder.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(system_error_text(ec.value()));
    // create_directories succeeds quietly when a file stands where the folder should be.
    if (!std::filesystem::is_directory(folder, ec)) return std::unexpected(system_error_text(ENOTDIR));
    return {};
}

std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::string tmpl = (folder / ("." + path.filename().string() + ".kiv-XXXXXX")).string();
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return std::unexpected(system_error_text(errno));

    auto fail = [&](int error_number) -> std::expected<void, std::string> {
        if (fd >= 0) close(fd);
        unlink(tmpl.c_str());
        return std::unexpected(system_error_text(error_number));
    };

    // mkstemp creates the file 0600; a saved file gets the usual mode.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) return fail(errno);

    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) return fail(errno);
    if (close(fd) != 0) {
        fd = -1;
        return fail(errno);
    }
    fd = -1;
    if (rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
    return {};
}

}  // namespace kiv
