#include "core/data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "core/data_dirs.h"
#include "core/install_events.h"
#include "linux/files.h"
#include "linux/process.h"

namespace kiv {
namespace {

// The locks this process holds, by lock file; never released before the end.
std::mutex g_mutex;
std::map<std::filesystem::path, int>& held_locks() {
    static auto* locks = new std::map<std::filesystem::path, int>;
    return *locks;
}

pid_t recorded_holder(const std::filesystem::path& lock) {
    auto text = os::read_whole_file(lock);
    if (!text) return 0;
    try {
        return static_cast<pid_t>(std::stol(*text));
    } catch (...) {
        return 0;
    }
}

}  // namespace

std::filesystem::path data_lock_path(const std::filesystem::path& data) {
    auto folder = data;
    if (!folder.has_filename()) folder = folder.parent_path();  // "<data home>/kiv/"
    return folder.parent_path() / (folder.filename().string() + ".lock");
}

std::expected<void, DataLockError> lock_data_folder(const std::filesystem::path& data) {
    const auto lock = data_lock_path(data.lexically_normal());
    std::lock_guard guard(g_mutex);
    if (held_locks().contains(lock)) return {};
    if (auto made = create_private_directories(lock.parent_path()); !made)
        return std::unexpected(DataLockError{false, 0, made.error()});
    // Not truncated on open: a holder's pid stays readable to whoever is refused.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(DataLockError{false, 0, os::system_error_text(errno)});
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::unexpected(DataLockError{true, recorded_holder(lock), {}});
        return std::unexpected(DataLockError{false, 0, os::system_error_text(err)});
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    held_locks().emplace(lock, fd);
    return {};
}

std::string data_folder_busy_message(const DataLockError& error, const std::filesystem::path& data, bool is_en) {
    const std::string who = error.holder > 0 ? " (pid " + std::to_string(error.holder) + ")" : "";
    return fill(is_en ? "Kiv is already running on the data folder {} in another process{}. Close the other Kiv, "
                        "then try again."
                      : "Kiv est déjà ouvert sur le dossier de données {} dans un autre processus{}. Fermez l'autre "
                        "Kiv, puis réessayez.",
                {data.string(), who});
}

}  // namespace kiv
