// The backend process: the runtime's venv interpreter running
// <runtime>/main.py on 127.0.0.1:<port>, with its log, its access token and
// the one process-wide slot that tracks the child the host started.
//
//   auto started = kiv::start_backend(kiv::runtime_dir(), resources);   // port 47637
//   // "Backend spawned successfully. Logs: <runtime>/logs/backend.log",
//   // "Backend already running" (only for a listener that proves to be ours,
//   // see own_listener.h), or the error text
//   kiv::stop_backend();                   // the tracked child, then stale backends on the port,
//                                          // each asked to end (SIGTERM) before it is killed
//   auto again = kiv::restart_backend(kiv::runtime_dir(), resources);
//   bool busy = kiv::is_port_busy(47637, std::chrono::milliseconds(250));
//
// `resources` is the application's resource folder: python-base.zip (the base
// interpreter, unpacked into <runtime>/python-base when that is missing) and
// presets/ (copied into <runtime>/presets). Every function takes the port, so
// tests run on free ports. The calls block: start_backend answers success only
// once the child listens on the port and proves it holds the run's token
// (own_listener.h; at most `ready_wait`, 15 s in the product), and fails early with the exit status and the log's end
// when the backend dies meanwhile.
//
// The tracked backend is watched: when it ends by itself (not through
// stop_backend or a newer start), it is reaped and the event `backend-exited`
// goes to the sink given to set_backend_event_sink, with the payload
// {"code": exit code or null, "signal": signal number or null,
//  "last_log_line": the log's last non-empty line, or ""}.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/install_events.h"

namespace kiv {

inline constexpr std::uint16_t BACKEND_PORT = 47637;
inline constexpr std::chrono::milliseconds BACKEND_READY_WAIT{15000};
inline constexpr std::string_view BACKEND_EXITED_EVENT = "backend-exited";
// How long a stop gives a service (the backend, the expressive sidecar)
// after SIGTERM to abandon its request and remove its temporary folder,
// before SIGKILL ends its process group.
inline constexpr std::chrono::milliseconds SERVICE_STOP_GRACE{5000};

// Where `backend-exited` goes; the shell sets it once at start. Without a
// sink the exit is still reaped, silently.
void set_backend_event_sink(EventSink sink);

using RuntimeFolder = std::expected<std::filesystem::path, std::string>;

// True when something accepts a TCP connection on 127.0.0.1:<port> within
// the time-out; every failure counts as free.
bool is_port_busy(std::uint16_t port, std::chrono::milliseconds timeout);

// True when the argument list runs a Python interpreter on a backend script
// of this product: one argument names a program whose file name contains
// "python" and one argument is a path ending in /kiv/runtime/main.py or
// /Dorvo/runtime/main.py (letter case ignored).
bool is_backend_command_line(const std::vector<std::string>& argv);

// Stops every listener on 127.0.0.1:<port> that belongs to this user and
// whose command line is_backend_command_line approves: SIGTERM, up to
// SERVICE_STOP_GRACE for it to end, then SIGKILL. Never fails.
void kill_stale_backends(std::uint16_t port = BACKEND_PORT);

// Ends and reaps the tracked backend child (SIGTERM, up to
// SERVICE_STOP_GRACE, then SIGKILL of its process group), then
// kill_stale_backends. Does not wait for the port. Never fails.
void stop_backend(std::uint16_t port = BACKEND_PORT);

// The command body start_backend (see the file comment). Error texts are
// English, except the French ones that ask the user to act (restart to
// apply an update, reinstall an incomplete runtime, clean an old engine).
std::expected<std::string, std::string> start_backend(const RuntimeFolder& runtime,
                                                      const std::filesystem::path& resources,
                                                      std::uint16_t port = BACKEND_PORT,
                                                      std::chrono::milliseconds ready_wait = BACKEND_READY_WAIT);

// The command body restart_backend: stop, wait up to 20 probes for the port,
// then start_backend; or, when the port stays taken, the English text that
// names another program (a listener that fails the rule of own_listener.h)
// or the French busy text (a backend of ours that did not end).
std::expected<std::string, std::string> restart_backend(const RuntimeFolder& runtime,
                                                        const std::filesystem::path& resources,
                                                        std::uint16_t port = BACKEND_PORT);

// The command body get_backend_token: the run's token, only while the
// backend the host started runs, listens on the port and proves it holds the
// token (own_listener.h, checked now). Otherwise the English reason, without
// the token.
std::expected<std::string, std::string> get_backend_token(std::uint16_t port = BACKEND_PORT);

// --- Steps of the start, exposed for their own tests -----------------------

// The last line of the log's end (read_log_tail) that holds more than white
// space; empty when there is none.
std::string last_log_line(const std::filesystem::path& log);

// The end of a log: its last 2,400 characters (invalid UTF-8 replaced by
// U+FFFD), trimmed of white space; empty when the file cannot be read. Only
// the end of the file is read.
std::string read_log_tail(const std::filesystem::path& log);

// The pyvenv.cfg text with its home, executable and command lines pointed at
// <runtime>/python-base, or nothing when no line changes.
std::optional<std::string> repaired_venv_config(std::string_view text, const std::filesystem::path& runtime);

// Unpacks python-base.zip from the resources with bsdtar when
// <runtime>/python-base/bin/python3 is missing (and the resource exists).
std::expected<void, std::string> ensure_python_base(const std::filesystem::path& runtime,
                                                    const std::filesystem::path& resources);

// Copies the *.wav files and VOICE_SOURCES.json of <resources>/presets into
// <runtime>/presets unless a target of the same size is there. Best effort:
// stops quietly at the first failure (a link in place of the folder or of a
// file is one: nothing is written through it). Answers how many files it copied.
int deploy_bundled_presets(const std::filesystem::path& runtime, const std::filesystem::path& resources);

// The backend's PATH: <runtime>/venv/bin, <runtime>, then the entries of the
// host's PATH (when set; empty entries kept), joined with ':'. Fails when an
// entry of ours contains ':'.
std::expected<std::string, std::string> backend_search_path(const std::filesystem::path& runtime,
                                                            const char* host_path);

}  // namespace kiv
