/*
 * Reads files through descriptors that close themselves on return, and hands back the system's
 * error text when a call fails. Both readers share one loop that runs to the end of the file; the
 * tail reader first measures the file and seeks.
 */
#include "linux/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "linux/process.h"

namespace kiv::os {
namespace {

// Owns the descriptor, so it must not be copied. A negative value, from a failed open, is not
// closed.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads from the descriptor's position to its end.
std::expected<std::string, std::string> read_rest(int fd) {
    std::string out;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal came before any byte was read: try again.
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(system_error_text(errno));
    return read_rest(file.fd);
}

std::expected<FileEnd, std::string> read_file_end(const std::filesystem::path& path, std::uint64_t max_bytes) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(system_error_text(errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(system_error_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    FileEnd end;
    // 10000 bytes with a limit of 9603 start at 397. The comparison also keeps the unsigned
    // subtraction from wrapping for a smaller file.
    end.offset = size > max_bytes ? size - max_bytes : 0;
    if (::lseek(file.fd, static_cast<off_t>(end.offset), SEEK_SET) < 0)
        return std::unexpected(system_error_text(errno));
    // Bytes appended since the fstat are returned too.
    auto bytes = read_rest(file.fd);
    if (!bytes) return std::unexpected(bytes.error());
    end.bytes = std::move(*bytes);
    return end;
}

std::uint64_t size_or_zero(const std::filesystem::path& path) {
    // With an error code, file_size reports failure without throwing.
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

}  // namespace kiv::os
