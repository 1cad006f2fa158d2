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

constexpr std::string_view kClosingWord = " closing";

// What the holder wrote: "<pid>\n", or "<pid> closing\n" once its close began.
void read_holder(const std::filesystem::path& lock, DataLockError& error) {
    auto text = os::read_whole_file(lock);
    if (!text) return;
    try {
        error.holder = static_cast<pid_t>(std::stol(*text));
    } catch (...) {
        return;
    }
    error.closing = text->find(kClosingWord) != std::string::npos;
}

// The mark only lengthens the line: it is written over it, never through
// an empty file that a reader could meet.
void write_holder(int fd, bool closing) {
    const std::string line = std::to_string(::getpid()) + (closing ? std::string(kClosingWord) : "") + "\n";
    if (closing || ::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, line.data(), line.size(), 0);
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
        return std::unexpected(DataLockError{.text = made.error()});
    // Not truncated on open: a holder's pid stays readable to whoever is refused.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(DataLockError{.text = os::system_error_text(errno)});
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            DataLockError busy;
            busy.busy = true;
            read_holder(lock, busy);
            return std::unexpected(busy);
        }
        return std::unexpected(DataLockError{.text = os::system_error_text(err)});
    }
    write_holder(fd, false);
    held_locks().emplace(lock, fd);
    return {};
}

void mark_data_folder_closing(const std::filesystem::path& data) {
    const auto lock = data_lock_path(data.lexically_normal());
    std::lock_guard guard(g_mutex);
    if (auto held = held_locks().find(lock); held != held_locks().end()) write_holder(held->second, true);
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
