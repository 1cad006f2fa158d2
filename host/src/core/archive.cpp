/*
 * Builds one archive from its parts, extracts it with an external program, and puts the extracted
 * folder in the place of the running one. The steps hand their results on through the disk: the
 * joined archive, the extracted tree, then the folders under the data directory. Tree checks and
 * flushing belong between extraction and swap, while the new tree is still apart from the active
 * one. The swap and its two recovery functions share one piece of state, the folder
 * runtime_previous: with no active folder it is the runtime to bring back, beside an active one it
 * is waste. So restore_interrupted_swap has to run before anything that deletes the backup.
 */
#include "core/archive.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "core/download.h"
#include "core/user_file_write.h"
#include "core/utf8.h"
#include "linux/process.h"

namespace kiv {
namespace {

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice; a negative value means there is nothing to close.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Tells join_parts which side failed, so that it can name the part for a read error and report 0
// for an archive that could not be written.
enum class CopyFailure { none, read, write };

// Appends all of `in` to `out`: in the kernel when it can, else through one
// transfer buffer. Leaves errno set on failure.
CopyFailure append_file(int in, int out) {
    bool kernel_copy = true;
    std::vector<char> buffer;
    for (;;) {
        if (kernel_copy) {
            // Null offsets make the kernel advance both files' own positions. A later fallback to
            // read and write therefore continues where the last successful copy stopped, without
            // repeating or skipping bytes. One call moves at most 1 GiB, hence the loop until 0,
            // the end of the part.
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0);
            if (n > 0) continue;
            if (n == 0) return CopyFailure::none;
            if (errno == EINTR) continue;
            // These errors mean that the kernel cannot copy between these two files, for example
            // across file systems on some kernels, so the buffer takes over for the rest of this
            // part. The next part tries the kernel again.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return CopyFailure::write;
            kernel_copy = false;
            buffer.resize(TRANSFER_BUFFER_SIZE);
        }
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return CopyFailure::read;
        }
        if (got == 0) return CopyFailure::none;
        // A write may take fewer bytes than asked: with 100 read and 60 written, the next turn
        // sends the 40 from offset 60.
        for (ssize_t done = 0; done < got;) {
            ssize_t n = ::write(out, buffer.data() + done, static_cast<size_t>(got - done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return CopyFailure::write;
            }
            done += n;
        }
    }
}

// Looks at the entry itself, so a dangling link counts as present and still gets moved or removed.
// A path that cannot be examined counts as absent.
bool exists_no_follow(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace

std::expected<void, JoinFailure> join_parts(const std::filesystem::path& archive,
                                            std::span<const std::filesystem::path> parts) {
    Fd out(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd < 0) return std::unexpected(JoinFailure{Failure::from_errno(errno), 0});
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const int number = static_cast<int>(i) + 1;
        // Opened inside the loop, so each part is closed before the next one opens. The failure is
        // built from errno before this destructor runs, so the close cannot change the error
        // reported.
        Fd in(::open(parts[i].c_str(), O_RDONLY | O_CLOEXEC));
        if (in.fd < 0) return std::unexpected(JoinFailure{Failure::from_errno(errno), number});
        switch (append_file(in.fd, out.fd)) {
            case CopyFailure::none:
                break;
            case CopyFailure::read:
                return std::unexpected(JoinFailure{Failure::from_errno(errno), number});
            case CopyFailure::write:
                return std::unexpected(JoinFailure{Failure::from_errno(errno), 0});
        }
    }
    // No fsync: the extraction reads the joined archive straight back from
    // the page cache and the archive is deleted after it. Forcing it to the
    // disk first costs about 2 s per GiB and protects nothing.
    return {};
}

std::string last_lines(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return utf8_lossy(text);
    // The cut may fall inside a line or a character. With "ab\ncd" and 4 bytes the tail is
    // "b\ncd", and dropping the broken first line leaves "cd". A single line longer than the limit
    // has no such newline and keeps its cut start, where the lossy conversion replaces a broken
    // character.
    std::string_view tail = text.substr(text.size() - max_bytes);
    // Whole lines only, when a line ends inside the tail.
    if (auto newline = tail.find('\n'); newline != std::string_view::npos && newline + 1 < tail.size())
        tail.remove_prefix(newline + 1);
    return utf8_lossy(tail);
}

std::expected<void, Failure> run_tar_extract(std::span<const std::string> args, const std::filesystem::path& tar,
                                             const TarTicker& ticker) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(Failure::from_errno(errno));
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);

    os::SpawnSpec spec;
    spec.program = tar;
    spec.args = {tar.string()};
    spec.stderr_fd = write_end.fd;
    spec.die_with_host = true;
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    auto child = os::spawn_child(spec);
    if (!child) return std::unexpected(Failure{FailureKind::other, child.error()});
    ::close(write_end.fd);
    // The parent's copy of the write end has to be closed, or the read loop below would never see
    // the end of the output. Setting -1 keeps the destructor from closing that number again, when
    // it may already belong to another file.
    write_end.fd = -1;

    // Only the end of what it writes is kept: a full disk makes it write one
    // line per file it could not finish, megabytes for a large archive.
    std::string err;
    bool out_of_space = false;
    // The program may print system errors in the user's language, so the localized texts are
    // searched for as well as the English ones.
    const std::string no_space = os::system_error_text(ENOSPC), no_quota = os::system_error_text(EDQUOT);
    auto mentions_full_disk = [&](std::string_view text) {
        return text.find(no_space) != std::string_view::npos || text.find(no_quota) != std::string_view::npos ||
               text.find("No space left on device") != std::string_view::npos ||
               text.find("Disk quota exceeded") != std::string_view::npos;
    };
    // The ticker's calls come from this thread, between reads of the output.
    using Clock = std::chrono::steady_clock;
    auto next_tick = Clock::now();
    // Returns when a read will not block for long, ticking while it waits. Without a tick function
    // it returns at once and the read itself blocks.
    auto wait_for_output = [&] {
        if (!ticker.tick) return;
        for (;;) {
            const auto now = Clock::now();
            if (now >= next_tick) {
                ticker.tick();
                // Ticks missed during a long stall are dropped, not replayed. With 200 ms steps, a
                // tick due at 0 but reached at 1000 sets the next to 1000, not 200; one more
                // follows at once, then the spacing is regular again.
                next_tick = std::max(next_tick + ticker.every, now);
            }
            // Rounded up: a remaining 0.4 ms rounded down would give a timeout of 0 and make the
            // loop spin until the tick is due.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now());
            pollfd output{.fd = read_end.fd, .events = POLLIN, .revents = 0};
            const int ready = ::poll(&output, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready != 0 && !(ready < 0 && errno == EINTR)) return;  // output, its end, or a failed poll
        }
    };
    char chunk[4096];
    for (;;) {
        wait_for_output();
        ssize_t n = ::read(read_end.fd, chunk, sizeof chunk);
        if (n > 0) {
            err.append(chunk, static_cast<size_t>(n));
            // Above 8192 bytes the text is searched, then cut to its last 2304. Searching first
            // keeps a full-disk message that the cut removes; the kept end also holds a message
            // split between two reads, which a later search finds whole.
            if (err.size() > 4 * TAR_ERROR_MAX_BYTES) {
                out_of_space = out_of_space || mentions_full_disk(err);
                err.erase(0, err.size() - TAR_ERROR_MAX_BYTES - 256);  // a line cut here is completed later
            }
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    // Waiting comes after the output is drained: a child blocked on a full pipe would never exit.
    int status = os::wait_child(*child);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    out_of_space = out_of_space || mentions_full_disk(err);
    std::string text = last_lines(err, TAR_ERROR_MAX_BYTES);
    // A silent failure says at least how the program ended (an empty text for exit code 1).
    if (text.empty() && status != -1 && WIFSIGNALED(status)) text = os::describe_wait_status(status);
    return std::unexpected(Failure{out_of_space ? FailureKind::disk_full : FailureKind::other, text});
}

std::optional<double> ExtractionEstimate::next() {
    // The bound is tested before the step, so the last value passes it. Twenty steps from 93 leave
    // the sum just under 99 through rounding, and a 21st value is still given.
    if (!(value_ < 99.0)) return std::nullopt;
    value_ += 0.3;
    return value_;
}

std::expected<void, std::string> remove_dir_if_present(const std::filesystem::path& folder, std::string_view label) {
    if (auto removed = remove_folder_if_present(folder); !removed)
        return std::unexpected(
            fill("Impossible de nettoyer {} ({}): {}. Fermez Kiv complètement, attendez "
                 "quelques secondes, puis relancez l'installation.",
                 {label, folder.string(), removed.error()}));
    return {};
}

std::expected<void, std::string> swap_runtime_folders(const std::filesystem::path& data,
                                                      const std::filesystem::path& active,
                                                      const std::filesystem::path& fresh) {
    auto backup = data / "runtime_previous";
    // Has to come first, since a folder cannot be renamed onto one that is not empty. It also
    // deletes a backup when `active` is missing, so an interrupted swap must be restored before
    // this call.
    if (auto removed = remove_dir_if_present(backup, "l'ancienne sauvegarde du Studio local"); !removed) return removed;
    std::error_code ec;
    if (exists_no_follow(active)) {
        std::filesystem::rename(active, backup, ec);
        if (ec)
            return std::unexpected(
                fill("Impossible de remplacer le Studio local existant ({}): {}. Fermez Kiv "
                     "complètement, attendez quelques secondes, puis relancez l'installation.",
                     {active.string(), ec.message()}));
    }
    std::filesystem::rename(fresh, active, ec);
    if (ec) {
        if (exists_no_follow(backup)) {
            // A separate error code keeps `ec` as it was, so the message below gives the reason
            // the new folder could not be moved in, not the outcome of the restore.
            std::error_code ignored;
            std::filesystem::rename(backup, active, ignored);
        }
        return std::unexpected(
            fill("Impossible d'activer le nouveau Studio local : {}. L'ancien Studio local a "
                 "été restauré si possible.",
                 {ec.message()}));
    }
    // The new runtime is already in place, so a failed removal does not fail the swap;
    // remove_leftover_backup can clear the rest later.
    std::filesystem::remove_all(backup, ec);
    return {};
}

std::expected<void, std::string> check_links_stay_inside(const std::filesystem::path& root) {
    std::error_code ec;
    // Link targets are compared after resolution, so the root must be resolved too; otherwise a
    // root reached through a link would make inner targets look foreign.
    const auto base = std::filesystem::canonical(root, ec);
    if (ec) return std::unexpected(ec.message());
    auto within = [](const std::filesystem::path& path, const std::filesystem::path& folder) {
        // Compares whole path components, not characters: "/usr/lib" is within "/usr", "/usrdata"
        // is not.
        auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
        return end == folder.end();
    };
    auto system_tree = [&](const std::filesystem::path& path) {
        return within(path, "/usr") && !within(path, "/usr/local");
    };
    // The walk does not descend into linked folders; such a link is judged by its target alone,
    // and a link loop cannot trap it.
    std::filesystem::recursive_directory_iterator it(base, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        const auto target = std::filesystem::read_symlink(it->path(), ec);
        if (ec) break;
        // Written as a system path, or leading (through the tree's own links) back into the tree or the system.
        bool inside = target.is_absolute() ? system_tree(target.lexically_normal()) : false;
        if (!inside) {
            std::error_code resolve_ec;
            // Joining with an absolute target yields that target, so both kinds pass here. The
            // weak form also resolves targets that do not exist, so a dangling link is judged by
            // where it points: "../../x" in <root>/lib ends outside and is refused.
            const auto resolved = std::filesystem::weakly_canonical(it->path().parent_path() / target, resolve_ec);
            inside = !resolve_ec && (within(resolved, base) || (!target.is_absolute() && system_tree(resolved)));
        }
        if (!inside)
            return std::unexpected("a link leaves the runtime: " + it->path().lexically_relative(base).string() +
                                   " -> " + target.string());
    }
    if (ec) return std::unexpected(ec.message());
    return {};
}

std::expected<void, std::string> flush_tree(const std::filesystem::path& folder) {
    // A folder's name is stored in its parent, so syncing the folder alone would not secure its
    // entry.
    for (const auto& path : {folder, folder.parent_path()}) {
        Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.fd < 0) return std::unexpected(os::system_error_text(errno));
        // The whole file system once (every extracted file), then the folder itself.
        if (path == folder && ::syncfs(fd.fd) != 0) return std::unexpected(os::system_error_text(errno));
        if (::fsync(fd.fd) != 0) return std::unexpected(os::system_error_text(errno));
    }
    return {};
}

std::expected<void, std::string> remove_leftover_backup(const std::filesystem::path& data,
                                                        const std::filesystem::path& active) {
    if (!exists_no_follow(active)) return {};
    return remove_dir_if_present(data / "runtime_previous", "l'ancienne sauvegarde du Studio local");
}

std::expected<bool, std::string> restore_interrupted_swap(const std::filesystem::path& data,
                                                          const std::filesystem::path& active) {
    auto backup = data / "runtime_previous";
    std::error_code ec;
    // The status is taken without following links, so a link or a plain file named
    // runtime_previous is not moved into place as a runtime. Having nothing to restore answers
    // false, not an error.
    if (exists_no_follow(active) || !std::filesystem::is_directory(std::filesystem::symlink_status(backup, ec)))
        return false;
    std::filesystem::rename(backup, active, ec);
    if (ec)
        return std::unexpected(
            fill("Impossible de restaurer le Studio local précédent ({}): {}. Fermez Kiv "
                 "complètement, attendez quelques secondes, puis relancez l'installation.",
                 {backup.string(), ec.message()}));
    return true;
}

}  // namespace kiv
