// Child processes: started with posix_spawn in a session of their own (no
// controlling terminal), stdin from /dev/null, explicit stdout/stderr, every
// other descriptor closed. A child is held by its pid and a pidfd, so that a
// kill never reaches a recycled pid. A child's process group ends with it:
// whatever it started and left in its group (ffmpeg under the backend,
// espeak-ng under the sidecar) is killed when the child is reaped, however
// the child ended.
//
//   kiv::os::SpawnSpec spec{.program = py, .args = {py.string(), script.string()},
//                           .cwd = runtime, .env = {{"KEY", "value"}}, .stdout_fd = log, .stderr_fd = log2};
//   auto child = kiv::os::spawn_child(spec);          // or the error text
//   if (auto status = kiv::os::try_reap(*child))      // ended already?
//       std::string why = kiv::os::describe_wait_status(*status);   // "exit code: 1"
//   kiv::os::kill_and_reap(*child);
//   kiv::os::terminate_and_reap(*child, std::chrono::seconds(5));   // SIGTERM first
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::os {

struct SpawnSpec {
    std::filesystem::path program;  // run by this path (no search)
    std::vector<std::string> args;  // argv, argv[0] included
    std::filesystem::path cwd;      // empty: the caller's
    // Set on top of the caller's environment, in order (a later entry wins).
    std::vector<std::pair<std::string, std::string>> env;
    int stdout_fd = -1;  // -1: /dev/null
    int stderr_fd = -1;  // -1: /dev/null
    // Killed (SIGKILL) by the system when the starting thread or the host
    // ends, for helpers that must not outlive the host (the extractor). The
    // starting thread must wait for the child.
    bool die_with_host = false;
};

struct Child {
    pid_t pid = -1;
    int pidfd = -1;
};

// Starts the program. Fails with the system's text (for example "No such
// file or directory" when the program is missing).
std::expected<Child, std::string> spawn_child(const SpawnSpec& spec);

// The child's wait status when it has ended (its process group is then
// killed, the child reaped and its pidfd closed); nothing while it runs or
// when the question fails.
std::optional<int> try_reap(Child& child);

// Calls `ended` on a thread of its own once the child has ended (or its
// pidfd fails); the child is left for `ended` (or a stop meanwhile) to reap.
// False when no watch could be set up (no pidfd, no thread). `ended` must
// not throw.
bool watch_child_end(const Child& child, std::function<void()> ended);

// SIGKILL to the child's process group (its descendants that stayed in it)
// and to the child, then wait for the end and reap; errors (already ended,
// already reaped) are ignored. The child is empty afterwards.
void kill_and_reap(Child& child);

// Ends the children the way a program that cleans up at exit expects: SIGTERM
// to each (not to its group: its own clean-up ends what it started), then up
// to `grace` for them to end, then kill_and_reap for each, which also takes
// what is left in its group. The children are empty afterwards.
void terminate_and_reap(std::span<Child> children, std::chrono::milliseconds grace);
inline void terminate_and_reap(Child& child, std::chrono::milliseconds grace) {
    terminate_and_reap(std::span<Child>(&child, 1), grace);
}

// The process's start time in clock ticks since boot (/proc/<pid>/stat), or
// nothing when it does not run. With the pid it names one process for good.
std::optional<unsigned long long> process_start_ticks(pid_t pid);

// The running (not ended) children of this process whose name (/proc/<pid>/comm,
// at most 15 characters) is `name`.
std::vector<pid_t> running_children_named(std::string_view name);

// Waits for the end (killing its process group, then reaping it) and
// answers its wait status; -1 when the wait fails.
int wait_child(Child& child);

// "exit code: N" or "signal: N".
std::string describe_wait_status(int status);

// The system's text for an errno value.
std::string system_error_text(int err);

}  // namespace kiv::os
