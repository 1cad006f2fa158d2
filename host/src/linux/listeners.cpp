#include "linux/listeners.h"

#include "linux/files.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace kiv::os {
namespace {

constexpr const char* kListenState = "0A";

// Which connections to 127.0.0.1 a listening socket's local address takes.
enum class Bound { loopback, wildcard, other };

struct ListenEntry {
    Bound bound;
    uid_t uid;
    unsigned long inode;
};

// The sockets in LISTEN state on <port> in one table of /proc/net (tcp or
// tcp6). Addresses are printed as 32-bit words in the machine's order.
std::vector<ListenEntry> listen_entries(const char* table, bool ipv6, std::uint16_t port) {
    std::vector<ListenEntry> entries;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (state != kListenState) continue;
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        const std::string address = local.substr(0, colon);
        Bound bound = Bound::other;
        if (!ipv6 && address.size() == 8) {
            in_addr a{};
            a.s_addr = static_cast<in_addr_t>(std::strtoul(address.c_str(), nullptr, 16));
            if (a.s_addr == htonl(INADDR_LOOPBACK)) bound = Bound::loopback;
            if (a.s_addr == htonl(INADDR_ANY)) bound = Bound::wildcard;
        } else if (ipv6 && address.size() == 32) {
            in6_addr a{};
            for (int w = 0; w < 4; ++w)
                a.s6_addr32[w] =
                    static_cast<std::uint32_t>(std::strtoul(address.substr(w * 8, 8).c_str(), nullptr, 16));
            if (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr32[3] == htonl(INADDR_LOOPBACK)) bound = Bound::loopback;
            if (IN6_IS_ADDR_UNSPECIFIED(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr32[3] == htonl(INADDR_ANY)))
                bound = Bound::wildcard;
        }
        entries.push_back({bound, static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10)),
                           std::strtoul(inode.c_str(), nullptr, 10)});
    }
    return entries;
}

// Inodes of the sockets in LISTEN state on 127.0.0.1:<port> in one table.
void collect_listen_inodes(const char* table, bool ipv6, std::uint16_t port, std::set<unsigned long>& inodes) {
    for (const ListenEntry& entry : listen_entries(table, ipv6, port))
        if (entry.bound == Bound::loopback) inodes.insert(entry.inode);
}

bool all_digits(const char* s) {
    if (*s == '\0') return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// True when one of the process's descriptors is one of the sockets.
bool holds_socket(const std::string& pid, const std::set<unsigned long>& inodes) {
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (!found) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (!all_digits(entry->d_name)) continue;
        char target[64];
        const std::string link = fd_dir + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) found = true;
    }
    ::closedir(dir);
    return found;
}

// Waits for the pinned process to end: reaps it when it is our child,
// otherwise waits for its pidfd to become readable.
void await_end(int pidfd, std::chrono::milliseconds wait) {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) == 0) return;
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(wait.count()));
}

}  // namespace

std::vector<PortListener> loopback_port_listeners(std::uint16_t port) {
    std::vector<PortListener> listeners;
    for (const auto& [table, ipv6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}})
        for (const ListenEntry& entry : listen_entries(table, ipv6, port))
            if (entry.bound != Bound::other) listeners.push_back({entry.uid, entry.inode});
    return listeners;
}

std::optional<std::string> socket_holder_name(unsigned long inode) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    std::optional<std::string> name;
    while (!name) {
        dirent* entry = ::readdir(proc);
        if (entry == nullptr) break;
        if (!all_digits(entry->d_name) || !holds_socket(entry->d_name, {inode})) continue;
        auto comm = read_whole_file("/proc/" + std::string(entry->d_name) + "/comm");
        if (comm && !comm->empty()) {
            if (comm->back() == '\n') comm->pop_back();
            name = *comm;
        }
    }
    ::closedir(proc);
    return name;
}

std::optional<std::string> account_name(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return std::string(found->pw_name);
}

std::vector<pid_t> loopback_listener_pids(std::uint16_t port) {
    std::set<unsigned long> inodes;
    collect_listen_inodes("/proc/net/tcp", false, port, inodes);
    collect_listen_inodes("/proc/net/tcp6", true, port, inodes);
    std::vector<pid_t> pids;
    if (inodes.empty()) return pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (dirent* entry = ::readdir(proc)) {
        if (!all_digits(entry->d_name)) continue;
        if (holds_socket(entry->d_name, inodes)) pids.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
    }
    ::closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::optional<std::vector<std::string>> process_argv(pid_t pid) {
    auto read = read_whole_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (!read) return std::nullopt;
    const std::string& raw = *read;
    if (raw.empty()) return std::nullopt;  // a kernel thread or a process that has ended
    std::vector<std::string> argv;
    std::size_t start = 0;
    while (start < raw.size()) {
        auto end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        argv.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return argv;
}

bool owned_by_current_user(pid_t pid) {
    struct stat owner {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &owner) == 0 && owner.st_uid == ::getuid();
}

int stop_loopback_listeners(std::uint16_t port, const std::function<bool(const std::vector<std::string>&)>& accept,
                            std::chrono::milliseconds wait, std::chrono::milliseconds grace) {
    int stopped = 0;
    for (pid_t pid : loopback_listener_pids(port)) {
        if (pid == ::getpid()) continue;
        const int pidfd = ::pidfd_open(pid, 0);
        if (pidfd < 0) continue;
        auto argv = owned_by_current_user(pid) ? process_argv(pid) : std::nullopt;
        // The pidfd pins the process we examined: signalling it cannot reach
        // another process that got the same pid in the meantime.
        // A listener that leads its own process group (the services do)
        // takes the group's other members with it: its ffmpeg, its espeak.
        // The group goes first, while its leader still runs (the pidfd
        // answers): a group's id is its leader's pid, so it cannot be
        // another's then. Once the leader is killed, its parent may reap it
        // and the number may serve another group.
        const bool leads_group = ::getpgid(pid) == pid;
        const bool chosen = argv && accept(*argv);
        bool asked = false;
        if (chosen && grace.count() > 0 && ::pidfd_send_signal(pidfd, SIGTERM, nullptr, 0) == 0) {
            // The pidfd turns readable at the end; the process is left for the kill below to reap.
            asked = true;
            pollfd end{pidfd, POLLIN, 0};
            ::poll(&end, 1, static_cast<int>(grace.count()));
        }
        if (chosen && ::pidfd_send_signal(pidfd, 0, nullptr, 0) == 0) {
            if (leads_group) ::kill(-pid, SIGKILL);
            ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
            asked = true;
            await_end(pidfd, wait);
        }
        if (asked) ++stopped;
        ::close(pidfd);
    }
    return stopped;
}

bool loopback_accepts(std::uint16_t port, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (rc < 0 && errno == EINTR);
        int error = 0;
        socklen_t len = sizeof error;
        connected = rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    ::close(fd);
    return connected;
}

}  // namespace kiv::os
