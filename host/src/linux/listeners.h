// The processes that listen on a loopback TCP port, found through /proc (the
// kernel's socket tables and each process's open descriptors), and a
// checked, forced stop of those that a caller recognises.
//
//   kiv::os::stop_loopback_listeners(47637, [](const std::vector<std::string>& argv) {
//       return looks_like_our_backend(argv);
//   });
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kiv::os {

// A socket in LISTEN state that takes connections made to 127.0.0.1:<port>:
// bound to that address (IPv4, or IPv6 as ::ffff:127.0.0.1) or to a
// wildcard address (0.0.0.0, ::, ::ffff:0.0.0.0), as the kernel's socket
// tables (/proc/net/tcp, tcp6) list it.
struct PortListener {
    uid_t uid = 0;            // the socket's owner
    unsigned long inode = 0;  // the socket's inode, as /proc/<pid>/fd names it
};

// Every such listener on the port, in table order; empty when none listens.
std::vector<PortListener> loopback_port_listeners(std::uint16_t port);

// The name (/proc/<pid>/comm) of a process that holds the socket; nothing
// when none of the processes this user may examine holds it.
std::optional<std::string> socket_holder_name(unsigned long inode);

// The user name of the uid (the password database), or nothing.
std::optional<std::string> account_name(uid_t uid);

// Pids of the processes that hold a socket listening on 127.0.0.1:<port>
// (IPv4, or IPv6 bound to ::ffff:127.0.0.1). Processes whose descriptors
// cannot be read (another user's) are not seen. Sorted, no duplicates.
std::vector<pid_t> loopback_listener_pids(std::uint16_t port);

// The process's argument list from /proc/<pid>/cmdline; nothing when it
// cannot be read.
std::optional<std::vector<std::string>> process_argv(pid_t pid);

// True when the process belongs to the calling user.
bool owned_by_current_user(pid_t pid);

// Stops, with SIGKILL, every listener on 127.0.0.1:<port> that belongs to
// the calling user and whose argument list `accept` approves; then waits up
// to `wait` for each to end (reaping it when it is our child). With a
// `grace`, each gets SIGTERM first and up to `grace` to end by itself (its
// own clean-up runs) before the SIGKILL. The process is pinned with a pidfd
// before it is examined, so a recycled pid is never signalled. Answers how
// many were signalled. Nothing here fails: what cannot be read or stopped is
// left alone.
int stop_loopback_listeners(std::uint16_t port, const std::function<bool(const std::vector<std::string>&)>& accept,
                            std::chrono::milliseconds wait = std::chrono::milliseconds(2000),
                            std::chrono::milliseconds grace = std::chrono::milliseconds(0));

// True when something accepts a TCP connection on 127.0.0.1:<port> within
// the time-out. The connection is closed at once, nothing is sent.
bool loopback_accepts(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace kiv::os
