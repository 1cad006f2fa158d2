/*
 * Puts files in place through a temporary neighbour and a rename, and makes or removes folders.
 * replace_file_contents does it in one call; when another writer supplies the content,
 * reserve_file_replacement comes first, then the writing, then either commit_file_replacement or
 * abandon_file_replacement. Both ways share replaceable, which decides whether the destination may
 * be replaced, and open_temporary_beside, which creates the neighbour. System errors are copied
 * from errno at once, because the clean-up calls that follow can overwrite it.
 */
#include "core/user_file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "core/backend_token.h"
#include "linux/process.h"
#include "linux/random.h"

namespace kiv {

// Recurses to the nearest existing ancestor, then makes folders on the way back. An empty path
// ends a relative one: "a/b" goes to "a", then to "". The comparison with the parent stops the
// recursion at a root, which is its own parent.
std::expected<void, std::string> create_folder_tree(const std::filesystem::path& folder, mode_t mode) {
    std::error_code ec;
    if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
    const auto parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
        if (auto made = create_folder_tree(parent, mode); !made) return made;
    }
    // EEXIST with a folder there is success: someone else made it meanwhile, or the path ends in a
    // slash, where "a/b/" has the parent "a/b" and finds it already made. A file in the way is
    // reported as ENOTDIR.
    if (::mkdir(folder.c_str(), mode) != 0 && !(errno == EEXIST && std::filesystem::is_directory(folder, ec)))
        return std::unexpected(os::system_error_text(errno == EEXIST ? ENOTDIR : errno));
    return {};
}

std::expected<bool, std::string> remove_folder_if_present(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto target = std::filesystem::status(folder, ec);
    if (!std::filesystem::exists(target)) return false;  // missing, unreadable, or a dangling link
    // `target` describes what a link points at, so the link itself needs symlink_status. This must
    // precede remove_all and the folder test; a link to a file is thus removed too.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(folder, ec))) {
        if (!std::filesystem::remove(folder, ec)) return std::unexpected(ec.message());
        return true;
    }
    if (!std::filesystem::is_directory(target)) return std::unexpected(os::system_error_text(ENOTDIR));
    // Not atomic: after a failure part of the content may already be gone.
    std::filesystem::remove_all(folder, ec);
    if (ec) return std::unexpected(ec.message());
    return true;
}

namespace {

// A short new name in the same folder, whatever the length of the
// destination's name: the open descriptor (-1 with errno set on failure).
int open_temporary_beside(const std::filesystem::path& path, std::filesystem::path& temp) {
    int fd = -1;
    // O_EXCL refuses a name in use, so a collision draws a new one, up to eight times; another
    // error would only repeat and ends the loop. Staying in the destination's folder keeps the
    // later rename within one file system.
    for (int tries = 0; fd < 0 && tries < 8; ++tries) {
        std::uint8_t salt[6];
        os::fill_random(salt);
        temp = path.parent_path() / (".kiv-" + hex_text(salt) + ".tmp");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    return fd;
}

// Only a regular file is replaced: what is there now, or nothing.
std::expected<std::optional<struct stat>, std::string> replaceable(const std::filesystem::path& path) {
    struct stat present {};
    // lstat does not follow links, so a link is seen as a link and refused below. Only ENOENT
    // means a free destination; other errors are failures.
    if (::lstat(path.c_str(), &present) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(os::system_error_text(errno));
    }
    if (S_ISDIR(present.st_mode)) return std::unexpected(os::system_error_text(EISDIR));
    if (!S_ISREG(present.st_mode)) return std::unexpected(std::string(NOT_A_REGULAR_FILE_TEXT));
    return present;
}

}  // namespace

std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path, std::string_view bytes) {
    // Only a regular file is replaced; the new content keeps its permissions.
    auto current = replaceable(path);
    if (!current) return std::unexpected(current.error());
    const bool exists = current->has_value();
    struct stat present = exists ? **current : (struct stat){};

    std::filesystem::path temp;
    int fd = open_temporary_beside(path, temp);
    if (fd < 0) return std::unexpected(os::system_error_text(errno));

    int error = 0;
    // open applies the umask, so an existing file's mode is set explicitly. The mask drops the
    // file type: 0100640 becomes 0640.
    if (exists && ::fchmod(fd, present.st_mode & 07777) != 0) error = errno;
    // write may accept fewer bytes than offered; the view shrinks by what was taken until it is
    // empty. A call interrupted by a signal is repeated. Empty input skips the loop and yields an
    // empty file.
    while (error == 0 && !bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Flushing must precede the rename, or a crash could leave the destination's name on content
    // that never reached the disk.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(os::system_error_text(error));
    }
    return {};
}

std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes) {
    return replace_file_contents(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The temporary file stays on disk after this returns, so the caller has to finish with a commit
// or an abandon. The mode is fixed now; a later change to the destination's mode is not picked up.
std::expected<FileReplacement, std::string> reserve_file_replacement(const std::filesystem::path& path) {
    auto current = replaceable(path);
    if (!current) return std::unexpected(current.error());
    FileReplacement replacement{path, {}, 0};
    const int fd = open_temporary_beside(path, replacement.temp);
    if (fd < 0) return std::unexpected(os::system_error_text(errno));
    // A new destination gets the mode the temporary file was made with (0666
    // less the umask); the writer may recreate that file with another.
    struct stat made {};
    ::fstat(fd, &made);
    replacement.mode = current->has_value() ? (*current)->st_mode & 07777 : made.st_mode & 07777;
    ::close(fd);
    return replacement;
}

std::expected<void, std::string> commit_file_replacement(const FileReplacement& replacement) {
    int error = 0;
    // Opened again by name because the writer may have recreated the file. Without O_TRUNC its
    // content stays, and O_NOFOLLOW refuses a link in its place.
    const int fd = ::open(replacement.temp.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) error = errno;
    if (error == 0 && ::fchmod(fd, replacement.mode) != 0) error = errno;
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(replacement.temp.c_str(), replacement.destination.c_str()) != 0) error = errno;
    // A failed commit ends the reservation: the written content is deleted, and another attempt
    // needs a new reservation.
    if (error != 0) {
        ::unlink(replacement.temp.c_str());
        return std::unexpected(os::system_error_text(error));
    }
    return {};
}

std::expected<std::filesystem::path, std::string> reserve_free_name(const std::filesystem::path& folder,
                                                                    std::string_view name) {
    const std::string whole(name);
    const auto dot = whole.rfind('.');
    // A dot in first place starts a hidden name, not an extension: ".profile" becomes ".profile
    // (1)", while "a.tar.gz" becomes "a.tar (1).gz".
    const bool has_extension = dot != std::string::npos && dot > 0;
    const std::string stem = has_extension ? whole.substr(0, dot) : whole;
    const std::string extension = has_extension ? whole.substr(dot) : "";
    for (int n = 0; n < 10000; ++n) {
        const auto path = folder / (n == 0 ? whole : stem + " (" + std::to_string(n) + ")" + extension);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        // The empty file stays behind to hold the name for the caller.
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) return std::unexpected(os::system_error_text(errno));
    }
    return std::unexpected(os::system_error_text(EEXIST));
}

std::expected<void, std::string> sync_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(os::system_error_text(errno));
    // A read-only descriptor is enough for fsync. Its error is saved before close can change
    // errno.
    const int error = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    if (error != 0) return std::unexpected(os::system_error_text(error));
    return {};
}

// The result is ignored; after a commit the temporary name is already gone and unlink merely
// fails.
void abandon_file_replacement(const FileReplacement& replacement) { ::unlink(replacement.temp.c_str()); }

}  // namespace kiv
