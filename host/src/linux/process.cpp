/*
 * Starts child processes, watches for their end, stops and reaps them, and reads facts about
 * processes from /proc. A start builds the argument and environment arrays and then takes one of
 * two routes, fork or posix_spawn; on both the child leads a session of its own, and so a process
 * group whose id is its pid. The stopping and reaping functions depend on that group: they notice
 * the end without reaping, kill the group, and only then reap. Signals and waits go through the
 * pidfd when there is one and fall back to the pid.
 */
#include "linux/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace kiv::os {

std::string system_error_text(int err) { return std::strerror(err); }

namespace {

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> out;
    // Maps a name to its position in `out`, so an override replaces the inherited entry in place
    // and entries must not be moved or removed.
    std::map<std::string, std::size_t> index;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        index[entry.substr(0, eq)] = out.size();
        out.push_back(std::move(entry));
    }
    for (const auto& [key, value] : overrides) {
        std::string entry = key + "=" + value;
        if (auto it = index.find(key); it != index.end()) {
            out[it->second] = std::move(entry);
        } else {
            index[key] = out.size();
            out.push_back(std::move(entry));
        }
    }
    return out;
}

// The pointers lead into the strings' own buffers: `items` must outlive the result and stay
// unchanged until the child has started. The closing null marks the end of the array for exec.
std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// fork and exec with the parent-death signal set in the child: posix_spawn
// cannot set it. The child only makes system calls until exec; a failed exec
// sends its errno through a close-on-exec pipe.
std::expected<pid_t, std::string> fork_tied_child(const SpawnSpec& spec, char* const* argv, char* const* envp) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
    // Taken before the fork, so that the child can tell whether it has already been handed to
    // another parent.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(system_error_text(err));
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the host ended before the signal was set
        ::setsid();
        // Blocked and ignored signals survive an exec, so the child would inherit the host's
        // settings without this reset.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        // Standard input is /dev/null, and so is an output without a descriptor. A copy made by
        // dup2 lacks the close-on-exec flag, which keeps 0 to 2 open in the new program.
        int null_in = ::open("/dev/null", O_RDONLY);
        int null_out = ::open("/dev/null", O_WRONLY);
        ::dup2(null_in, 0);
        ::dup2(spec.stdout_fd >= 0 ? spec.stdout_fd : null_out, 1);
        ::dup2(spec.stderr_fd >= 0 ? spec.stderr_fd : null_out, 2);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // the report pipe stays open until exec
        if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) {
            // Saved first, because the write may change errno.
            const int err = errno;
            (void)!::write(report[1], &err, sizeof err);
            ::_exit(127);
        }
        ::execve(spec.program.c_str(), argv, envp);
        const int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    // Blocks until the exec closes the pipe or an errno arrives. The parent's own write end has to
    // be closed by now, or the end of the pipe would never be seen.
    int err = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // A whole int means that chdir or exec failed. The child is on its way out and is reaped here,
    // since the caller gets no pid to do it with.
    if (got == static_cast<ssize_t>(sizeof err)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        return std::unexpected(system_error_text(err));
    }
    return pid;
}

// posix_spawn with the descriptors and working folder that SpawnSpec names, in a session of its own.
std::expected<pid_t, std::string> spawn_detached_child(const SpawnSpec& spec, char* const* argv, char* const* envp) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (spec.stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, spec.stdout_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (spec.stderr_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, spec.stderr_fd, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Actions run in the order they were added: the output descriptors must be duplicated before
    // everything from 3 up is closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Runs before the exec, so a relative program path is looked up from the new folder, as in
    // fork_tied_child.
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t no_signals, default_signals;
    sigemptyset(&no_signals);
    sigfillset(&default_signals);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setsigdefault(&attr, &default_signals);
    // The mask and the default set take effect only through their flags here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // posix_spawn returns the error number itself, so errno is not consulted.
    const int rc = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(system_error_text(rc));
    return pid;
}

}  // namespace

std::expected<Child, std::string> spawn_child(const SpawnSpec& spec) {
    auto args = spec.args;
    // `args` is the whole argv, its first item included; the program's path fills in when it is
    // empty.
    if (args.empty()) args.push_back(spec.program.string());
    auto argv = c_strings(args);
    auto env = merged_environment(spec.env);
    auto envp = c_strings(env);
    auto pid = spec.die_with_host ? fork_tied_child(spec, argv.data(), envp.data())
                                  : spawn_detached_child(spec, argv.data(), envp.data());
    if (!pid) return std::unexpected(pid.error());

    // The child has not been reaped, so its pid still names it when the pidfd is opened. A failure
    // here is not an error: the pidfd stays negative.
    Child child{*pid, ::pidfd_open(*pid, 0)};
    if (child.pidfd >= 0) ::fcntl(child.pidfd, F_SETFD, FD_CLOEXEC);
    return child;
}

namespace {

void forget(Child& child) {
    if (child.pidfd >= 0) ::close(child.pidfd);
    child = Child{};
}

// waitid on the pidfd (or the pid when no pidfd could be opened).
bool wait_for_end(const Child& child, int options, siginfo_t& info) {
    int rc;
    do {
        info = siginfo_t{};
        rc = child.pidfd >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd), &info, WEXITED | options)
                              : ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | options);
    } while (rc < 0 && errno == EINTR);
    // With WNOHANG, waitid also succeeds when nothing has ended and leaves si_pid at zero. That is
    // why `info` is cleared before each call.
    return rc == 0 && info.si_pid != 0;
}

// True when the child has ended (it is left to reap) or cannot be waited for.
bool ended_or_unwaitable(const Child& child) {
    siginfo_t info{};
    int rc;
    do {
        rc = child.pidfd >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd), &info, WEXITED | WNOHANG | WNOWAIT)
                              : ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    // An error, such as no such child, counts as ended, so that a waiting loop does not go on for
    // a child it cannot wait for.
    return rc < 0 || info.si_pid != 0;
}

// Waits (or, with WNOHANG, looks) for the child's end; once it has ended,
// kills what is left in its process group, then reaps it. The child leads a
// group of its own whose id is its pid: until it is reaped, that pid, and so
// that group, can be no one else's, which is why the group goes first.
int reap_with_group(Child& child, int options, bool& ended) {
    siginfo_t info{};
    ended = wait_for_end(child, options | WNOWAIT, info);
    if (!ended) return -1;
    // A pid equal to the host's own group would turn this kill on the host.
    if (child.pid != ::getpgrp()) ::kill(-child.pid, SIGKILL);
    wait_for_end(child, 0, info);
    // Rebuilds the classic wait status that describe_wait_status takes apart: exit code 3 becomes
    // 0x300, signal 9 stays 9.
    if (info.si_code == CLD_EXITED) return W_EXITCODE(info.si_status, 0);
    return info.si_status & 0x7f;  // killed or dumped: the signal number as a wait status
}

}  // namespace

// Never blocks. While the child runs it is left untouched, so the call can be repeated; after the
// reap its pidfd is closed and the Child reset.
std::optional<int> try_reap(Child& child) {
    if (child.pid <= 0) return std::nullopt;
    bool ended = false;
    const int status = reap_with_group(child, WNOHANG, ended);
    if (!ended) return std::nullopt;
    forget(child);
    return status;
}

// Blocks without a time limit. The Child is reset even when the wait fails, which gives -1.
int wait_child(Child& child) {
    if (child.pid <= 0) return -1;
    bool ended = false;
    const int status = reap_with_group(child, 0, ended);
    forget(child);
    return ended ? status : -1;
}

bool watch_child_end(const Child& child, std::function<void()> ended) {
    // The watcher gets its own duplicate, which stays valid when the child is reaped and its pidfd
    // closed. Without a pidfd there is no watch and `ended` is never called.
    const int watched = child.pidfd >= 0 ? ::fcntl(child.pidfd, F_DUPFD_CLOEXEC, 0) : -1;
    if (watched < 0) return false;
    try {
        // `ended` runs on this detached thread, so what it uses must still exist then. The child
        // is only observed, not reaped.
        std::thread([watched, ended = std::move(ended)] {
            pollfd end{watched, POLLIN, 0};
            while (::poll(&end, 1, -1) < 0 && errno == EINTR) {}
            ::close(watched);
            ended();
        }).detach();
        return true;
    } catch (...) {
        ::close(watched);
        return false;
    }
}

void kill_and_reap(Child& child) {
    if (child.pid <= 0) return;
    if (child.pidfd >= 0)
        ::pidfd_send_signal(child.pidfd, SIGKILL, nullptr, 0);
    else
        ::kill(child.pid, SIGKILL);
    // Its descendants go at once too, and whatever they started meanwhile
    // once the child has ended (wait_child).
    if (child.pid != ::getpgrp()) ::kill(-child.pid, SIGKILL);
    wait_child(child);
}

void terminate_and_reap(std::span<Child> children, std::chrono::milliseconds grace) {
    // SIGTERM goes to every child before any wait, so they shut down side by side. Only the child
    // itself is asked; the rest of its group gets SIGKILL later.
    for (auto& child : children) {
        if (child.pid <= 0) continue;
        if (child.pidfd >= 0)
            ::pidfd_send_signal(child.pidfd, SIGTERM, nullptr, 0);
        else
            ::kill(child.pid, SIGTERM);
    }
    // One deadline for all: with a grace of 2000 ms, a first child that takes 1500 leaves 500 for
    // the others.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (auto& child : children) {
        if (child.pid <= 0) continue;
        // The pidfd turns readable when the child ends; without one, its end is looked at every 50 ms.
        while (!ended_or_unwaitable(child)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (child.pidfd >= 0) {
                pollfd end{child.pidfd, POLLIN, 0};
                ::poll(&end, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
            } else {
                std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
            }
        }
        // Also needed for a child that ended by itself: it is still unreaped, and members of its
        // group may be running.
        kill_and_reap(child);
    }
}

std::optional<unsigned long long> process_start_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold spaces and parentheses, so counting starts after the
    // last one.
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(paren + 1));
    std::string field;
    // The first word after the name is field 3, so the twentieth is field 22, the start time in
    // clock ticks since boot.
    for (int i = 0; i < 20 && fields >> field; ++i) {}
    if (!fields) return std::nullopt;
    try {
        return std::stoull(field);
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<pid_t> running_children_named(std::string_view name) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto open = text.find('('), close = text.rfind(')');
        // A process that ended during the scan leaves no text to parse and is skipped.
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        long parent = 0;
        // Only direct children count, and not those that have ended and await reaping.
        if (!(fields >> state >> parent) || state == "Z" || parent != ::getpid()) continue;
        // The kernel cuts this name to 15 bytes, so a longer `name` finds nothing.
        if (std::string_view(text).substr(open + 1, close - open - 1) == name) found.push_back(std::stoi(pid));
    }
    return found;
}

// 0x300 reads "exit code: 3" and 9 reads "signal: 9"; the -1 of a failed wait_child reads "status:
// -1".
std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return "exit code: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
    return "status: " + std::to_string(status);
}

}  // namespace kiv::os
