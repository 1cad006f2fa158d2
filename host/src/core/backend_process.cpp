#include "core/backend_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/archive.h"
#include "core/backend_scripts.h"
#include "core/backend_token.h"
#include "core/data_dirs.h"
#include "core/data_lock.h"
#include "core/install.h"
#include "core/own_listener.h"
#include "core/runtime_check.h"
#include "core/user_file_write.h"
#include "core/utf8.h"
#include "linux/files.h"
#include "linux/listeners.h"
#include "linux/process.h"
#include "linux/xdg.h"

namespace kiv {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kProbeTimeout{250};
constexpr milliseconds kProbePause{200};
constexpr milliseconds kReadyPoll{250};
constexpr milliseconds kStatusTimeout{1000};
constexpr std::size_t kLogTailChars = 2400;
// A backend started meanwhile would have its runtime replaced under it.
constexpr std::string_view kInstallRunning =
    "Installation du moteur local en cours. Attendez la fin de l'installation, puis relancez le moteur.";

// BACKEND_CHILD: the backend the host started last and that did not die
// during its start. A handle leaves it only to be reaped: killed by a stop or
// a newer start, or reaped by its watcher when it ended by itself. Each
// tracked child has its own serial, so that a watcher knows whether the slot
// still holds its child.
std::mutex g_child_mutex;
std::optional<os::Child> g_child;
std::uint64_t g_child_serial = 0;

std::mutex g_sink_mutex;
EventSink g_backend_events;

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool is_dir(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Probes up to `tries` times, pausing between busy probes, then once more.
bool port_still_busy_after_wait(std::uint16_t port, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (!is_port_busy(port, kProbeTimeout)) break;
        std::this_thread::sleep_for(kProbePause);
    }
    return is_port_busy(port, kProbeTimeout);
}

// True when a process of this user that runs one of our backends listens on the port.
bool our_backend_listens(std::uint16_t port) {
    for (pid_t pid : os::loopback_listener_pids(port)) {
        if (!os::owned_by_current_user(pid)) continue;
        if (auto argv = os::process_argv(pid); argv && is_backend_command_line(*argv)) return true;
    }
    return false;
}

std::string port_text(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string port_held_text(std::uint16_t port) {
    return port_text(port) +
           " is held by another program, not by the Kiv backend. Close that program, then start the local engine "
           "again.";
}

// The listener on the port proves to be the backend we gave our token to.
bool backend_proves_ours(std::uint16_t port) {
    return read_own_listener(port, backend_token(), kStatusTimeout).state == ListenerState::ours;
}

// --- Start steps ---------------------------------------------------------------

std::filesystem::path python_base_interpreter(const std::filesystem::path& runtime) {
    return runtime / "python-base" / "bin" / "python3";
}

std::expected<void, std::string> repair_venv_config(const std::filesystem::path& runtime) {
    const auto config = runtime / "venv" / "pyvenv.cfg";
    auto text = os::read_whole_file(config);
    if (!text || !is_valid_utf8(*text)) return {};
    auto repaired = repaired_venv_config(*text, runtime);
    if (!repaired) return {};
    if (auto written = replace_file_contents(config, *repaired); !written)
        return std::unexpected("Failed to repair venv configuration " + config.string() + ": " + written.error());
    return {};
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void emit_backend_event(const nlohmann::json& payload) {
    EventSink sink;
    {
        std::lock_guard lock(g_sink_mutex);
        sink = g_backend_events;
    }
    if (!sink) return;
    try {
        sink(std::string(BACKEND_EXITED_EVENT), payload);
    } catch (...) {
        // The page learns of the exit from its next state read anyway.
    }
}

// The tracked child `serial` has ended. When the slot still holds it, the
// end was not asked for: the child is reaped (what it left in its process
// group killed first), the slot emptied and `backend-exited` sent.
void backend_child_ended(std::uint64_t serial, const std::filesystem::path& log) {
    std::optional<int> status;
    {
        std::lock_guard lock(g_child_mutex);
        if (!g_child || g_child_serial != serial) return;  // stopped or replaced on purpose
        status = os::try_reap(*g_child);
        if (!status) return;  // the watch failed; the next stop reaps it
        g_child.reset();
    }
    nlohmann::json payload = nlohmann::json::object();
    payload["code"] = WIFEXITED(*status) ? nlohmann::json(WEXITSTATUS(*status)) : nlohmann::json();
    payload["signal"] = WIFSIGNALED(*status) ? nlohmann::json(WTERMSIG(*status)) : nlohmann::json();
    payload["last_log_line"] = last_log_line(log);
    std::fprintf(stderr, "[kiv] The backend ended by itself (%s)\n", os::describe_wait_status(*status).c_str());
    emit_backend_event(payload);
}

// Puts the child in the slot (killing and reaping an older one) and watches
// its end; without a watch its end is noticed by the page only.
void track_backend_child(const os::Child& child, const std::filesystem::path& log) {
    std::lock_guard lock(g_child_mutex);
    if (g_child) os::kill_and_reap(*g_child);
    g_child = child;
    const std::uint64_t serial = ++g_child_serial;
    os::watch_child_end(child, [serial, log] {
        try {
            backend_child_ended(serial, log);
        } catch (...) {
            // No exception leaves the watch's thread; the next stop reaps the child.
        }
    });
}

bool listens(const os::Child& child, std::uint16_t port) {
    const auto pids = os::loopback_listener_pids(port);
    return std::find(pids.begin(), pids.end(), child.pid) != pids.end();
}

// Waits for the child to listen on the port and prove it holds our token
// (a program that took the port meanwhile is not our backend): answered,
// the child ended (with its wait status), or the time ran out.
enum class ReadyOutcome { answered, exited, timed_out };
struct Ready {
    ReadyOutcome outcome;
    int status = 0;
};
Ready wait_until_ready(std::uint16_t port, os::Child& child, milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto status = os::try_reap(child)) return {ReadyOutcome::exited, *status};
        if (listens(child, port) && backend_proves_ours(port)) return {ReadyOutcome::answered};
        if (std::chrono::steady_clock::now() >= deadline) return {ReadyOutcome::timed_out};
        std::this_thread::sleep_for(kReadyPoll);
    }
}

std::string silent_backend_text(std::uint16_t port, milliseconds limit, const std::filesystem::path& log) {
    auto line = last_log_line(log);
    if (line.empty()) line = "No backend log output was captured.";
    return "Backend did not answer on " + port_text(port) + " within " + std::to_string(limit.count() / 1000) +
           " s. Last log line: " + line;
}

}  // namespace

void set_backend_event_sink(EventSink sink) {
    std::lock_guard lock(g_sink_mutex);
    g_backend_events = std::move(sink);
}

std::string last_log_line(const std::filesystem::path& log) {
    const std::string tail = read_log_tail(log);
    std::size_t end = tail.size();
    while (end > 0) {
        const auto start = tail.rfind('\n', end - 1);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        std::string_view line(tail.data() + from, end - from);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
        if (!line.empty()) return std::string(line);
        if (start == std::string::npos) break;
        end = start;
    }
    return {};
}

bool is_port_busy(std::uint16_t port, std::chrono::milliseconds timeout) { return os::loopback_accepts(port, timeout); }

bool is_backend_command_line(const std::vector<std::string>& argv) {
    bool python = false, script = false;
    for (const auto& arg : argv) {
        const std::string text = lower(arg);
        const auto slash = text.rfind('/');
        const std::string_view name =
            slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
        if (name.find("python") != std::string_view::npos) python = true;
        if (ends_with(text, "/kiv/runtime/main.py") || ends_with(text, "/dorvo/runtime/main.py")) script = true;
    }
    return python && script;
}

void kill_stale_backends(std::uint16_t port) {
    os::stop_loopback_listeners(port, is_backend_command_line, std::chrono::milliseconds(2000), SERVICE_STOP_GRACE);
}

void stop_backend(std::uint16_t port) {
    {
        std::lock_guard lock(g_child_mutex);
        if (g_child) {
            // Asked first: the service abandons its request and removes its folder on SIGTERM.
            os::terminate_and_reap(*g_child, SERVICE_STOP_GRACE);
            g_child.reset();
        }
    }
    kill_stale_backends(port);
}

std::string read_log_tail(const std::filesystem::path& log) {
    // A character takes at most 4 bytes (an invalid stretch at most 3 per
    // U+FFFD), so the last 4 * 2400 bytes hold the tail; up to 3 more let the
    // window start on a character boundary.
    constexpr std::size_t kWindow = kLogTailChars * 4 + 3;
    auto end = os::read_file_end(log, kWindow);
    if (!end) return {};
    const std::string& bytes = end->bytes;
    std::size_t skip = 0;
    // Mid-file, continuation bytes at the window's start belong to a character cut by it.
    while (end->offset > 0 && skip < 3 && skip < bytes.size() &&
           (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80)
        ++skip;
    std::u32string text = decode_utf8_lossy(std::string_view(bytes).substr(skip));
    if (text.size() > kLogTailChars) text.erase(0, text.size() - kLogTailChars);
    std::size_t first = 0, last = text.size();
    while (first < last && is_unicode_white_space(text[first])) ++first;
    while (last > first && is_unicode_white_space(text[last - 1])) --last;
    return encode_utf8(std::u32string_view(text).substr(first, last - first));
}

std::optional<std::string> repaired_venv_config(std::string_view text, const std::filesystem::path& runtime) {
    const auto base = runtime / "python-base" / "bin";
    const auto python = base / "python3";
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    bool changed = false;
    for (auto& line : lines) {
        const auto key_at = line.find_first_not_of(" \t\v\f\r");
        const std::string_view key =
            key_at == std::string::npos ? std::string_view() : std::string_view(line).substr(key_at);
        std::string repaired;
        if (key.starts_with("home"))
            repaired = "home = " + base.string();
        else if (key.starts_with("executable"))
            repaired = "executable = " + python.string();
        else if (key.starts_with("command"))
            repaired = "command = " + python.string() + " -m venv " + (runtime / "venv").string();
        else
            continue;
        if (repaired != line) {
            line = std::move(repaired);
            changed = true;
        }
    }
    if (!changed) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    if (!text.empty() && text.back() == '\n') out += '\n';
    return out;
}

std::expected<void, std::string> ensure_python_base(const std::filesystem::path& runtime,
                                                    const std::filesystem::path& resources) {
    const auto interpreter = python_base_interpreter(runtime);
    if (is_file(interpreter)) return {};
    const auto archive = resources / "python-base.zip";
    if (!is_file(archive)) return {};
    if (auto made = create_private_directories(runtime); !made)
        return std::unexpected("Failed to create runtime directory " + runtime.string() + ": " + made.error());
    const std::vector<std::string> args = {"-xf", archive.string(), "-C", runtime.string()};
    if (auto extracted = run_tar_extract(args); !extracted)
        return std::unexpected("Failed to extract the bundled Python interpreter: " + extracted.error().text);
    if (!is_file(interpreter))
        return std::unexpected("Bundled Python interpreter missing after extraction: " + interpreter.string());
    return {};
}

int deploy_bundled_presets(const std::filesystem::path& runtime, const std::filesystem::path& resources) {
    const auto source = resources / "presets";
    if (!is_dir(source)) return 0;
    const auto target = runtime / "presets";
    if (!create_private_directories(target)) return 0;
    // A link in place of the folder would take the copies elsewhere.
    std::error_code link_ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, link_ec))) return 0;
    int copied = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(source, ec);
    if (ec) return 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto& from = it->path();
        const auto name = from.filename().string();
        if (from.extension() != ".wav" && name != "VOICE_SOURCES.json") continue;
        const auto to = target / name;
        std::error_code size_ec;
        const auto from_size = std::filesystem::file_size(from, size_ec);
        if (!size_ec) {
            const auto to_size = std::filesystem::file_size(to, size_ec);
            if (!size_ec && from_size == to_size) continue;
        }
        // Written in place of the file, never through a link there (refused).
        auto bytes = os::read_whole_file(from);
        if (!bytes || !replace_file_contents(to, *bytes)) return copied;
        ++copied;
    }
    if (ec) return copied;
    if (copied > 0) std::fprintf(stderr, "[kiv] Deployed bundled presets to %s\n", target.c_str());
    return copied;
}

std::expected<std::string, std::string> backend_search_path(const std::filesystem::path& runtime,
                                                            const char* host_path) {
    std::vector<std::string> entries = {(runtime / "venv" / "bin").string(), runtime.string()};
    for (const auto& entry : entries)
        if (entry.find(':') != std::string::npos)
            return std::unexpected(std::string("Failed to build backend PATH: path segment contains separator `:`"));
    if (host_path != nullptr) {
        std::string_view rest(host_path);
        while (true) {
            const auto colon = rest.find(':');
            entries.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) joined += ':';
        joined += entries[i];
    }
    return joined;
}

// Fails when another process works on the runtime's data folder: its backend is not ours to replace.
static std::expected<void, std::string> claim_runtime_data_folder(const RuntimeFolder& runtime) {
    if (!runtime) return {};
    const auto data = runtime->parent_path();
    if (auto locked = lock_data_folder(data); !locked && locked.error().busy)
        return std::unexpected(data_folder_busy_message(locked.error(), data, false));
    return {};
}

std::expected<std::string, std::string> start_backend(const RuntimeFolder& runtime_folder,
                                                      const std::filesystem::path& resources, std::uint16_t port,
                                                      std::chrono::milliseconds ready_wait) {
    if (runtime_install_active()) return std::unexpected(std::string(kInstallRunning));
    if (auto claimed = claim_runtime_data_folder(runtime_folder); !claimed) return std::unexpected(claimed.error());

    // 1. A listener on the port: bring the scripts up to date, replace a
    //    backend of ours, and refuse to take a foreign program for ours.
    if (is_port_busy(port, kProbeTimeout) && runtime_folder) {
        auto synced = sync_backend_scripts(*runtime_folder);
        if (!synced) return std::unexpected(synced.error());
        const bool changed = synced->scripts_changed;
        // The tracked backend goes too, through its slot: a new one replaces
        // it anyway, and its end is then no surprise to report.
        stop_backend(port);
        if (port_still_busy_after_wait(port, 10)) {
            if (changed)
                return std::unexpected(
                    "Le moteur local est déjà lancé sur 127.0.0.1:" + std::to_string(port) +
                    " et doit être redémarré pour appliquer la mise à jour. Fermez Kiv complètement, "
                    "attendez quelques secondes, puis relancez l'application.");
            // Running only when the listener proves it is ours; a backend of
            // ours that holds the port without answering yet is waited for,
            // anything else is another program, sent nothing but the probe.
            const auto deadline = std::chrono::steady_clock::now() + ready_wait;
            for (;;) {
                const auto reading = read_own_listener(port, backend_token(), kStatusTimeout);
                if (reading.state == ListenerState::ours) return std::string("Backend already running");
                if (reading.state == ListenerState::none) break;  // gone meanwhile: start ours
                if (reading.answered || !our_backend_listens(port)) return std::unexpected(port_held_text(port));
                if (std::chrono::steady_clock::now() >= deadline) {
                    std::string log;
                    if (runtime_folder) log = (*runtime_folder / "logs" / "backend.log").string();
                    return std::unexpected(silent_backend_text(port, ready_wait, log));
                }
                std::this_thread::sleep_for(kReadyPoll);
            }
        }
    }

    // 2. The runtime folder.
    if (!runtime_folder) return std::unexpected(runtime_folder.error());
    const auto& runtime = *runtime_folder;

    // 3-5. Base interpreter, venv configuration, preset voices.
    if (auto base = ensure_python_base(runtime, resources); !base) return std::unexpected(base.error());
    if (is_file(python_base_interpreter(runtime)))
        if (auto repaired = repair_venv_config(runtime); !repaired) return std::unexpected(repaired.error());
    deploy_bundled_presets(runtime, resources);

    // 6. Interpreter and script.
    const auto python = backend_python_path(runtime);
    const auto script = runtime / "main.py";
    if (!is_file(python)) return std::unexpected("Python runtime not found: " + python.string());
    if (!is_file(script)) return std::unexpected("Backend script not found: " + script.string());

    // 7-8. Current scripts, complete runtime.
    if (auto synced = sync_backend_scripts(runtime); !synced) return std::unexpected(synced.error());
    if (auto checked = check_runtime_integrity(runtime); !checked)
        return std::unexpected("Runtime Kiv incomplet ou corrompu (" + checked.error() +
                               "). Réinstallez le moteur local depuis l'application.");

    // 9. The log, appended to across starts, for both output streams.
    const auto log_dir = runtime / "logs";
    const auto log_path = log_dir / "backend.log";
    if (auto made = create_private_directories(log_dir); !made)
        return std::unexpected("Failed to create backend log directory: " + made.error());
    // Neither the folder nor the file is followed when it is a link.
    Fd dir{::open(log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    Fd out{dir.fd < 0 ? -1
                      : ::openat(dir.fd, "backend.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) return std::unexpected("Failed to open backend log file: " + os::system_error_text(errno));
    Fd err{::fcntl(out.fd, F_DUPFD_CLOEXEC, 0)};
    if (err.fd < 0) return std::unexpected("Failed to prepare backend stderr log: " + os::system_error_text(errno));

    // 10. Search path.
    auto search_path = backend_search_path(runtime, std::getenv("PATH"));
    if (!search_path) return std::unexpected(search_path.error());

    // 11. The process.
    os::SpawnSpec spec;
    spec.program = python;
    spec.args = {python.string(), script.string()};
    spec.cwd = runtime;
    spec.env = {
        {"PATH", *search_path},
        {"VIRTUAL_ENV", (runtime / "venv").string()},
        {"PYTHONIOENCODING", "utf-8"},
        {"PYTHONUTF8", "1"},
        {"PYTHONNOUSERSITE", "1"},
        {"HF_HUB_DISABLE_PROGRESS_BARS", "1"},
        {"KIV_BACKEND_TOKEN", backend_token()},
    };
    spec.stdout_fd = out.fd;
    spec.stderr_fd = err.fd;
    auto spawned = os::spawn_child(spec);
    if (!spawned) return std::unexpected("Failed to spawn backend Python process: " + spawned.error());
    os::Child child = *spawned;

    // 12. Started means answering: wait for GET /status to prove the token.
    //     A backend that dies meanwhile reports its status and its log's end.
    const Ready ready = wait_until_ready(port, child, ready_wait);
    if (ready.outcome == ReadyOutcome::exited) {
        auto tail = read_log_tail(log_path);
        if (tail.empty()) tail = "No backend log output was captured.";
        return std::unexpected("Backend stopped immediately with status " + os::describe_wait_status(ready.status) +
                               ". Log: " + tail);
    }

    // 13. Track it (an older tracked backend is killed and reaped first) and
    //     watch it. A backend still silent after the wait stays tracked: it
    //     may yet come up, and its end is reported either way.
    track_backend_child(child, log_path);
    if (ready.outcome == ReadyOutcome::timed_out)
        return std::unexpected(silent_backend_text(port, ready_wait, log_path));
    return "Backend spawned successfully. Logs: " + log_path.string();
}

std::expected<std::string, std::string> restart_backend(const RuntimeFolder& runtime,
                                                        const std::filesystem::path& resources, std::uint16_t port) {
    if (runtime_install_active()) return std::unexpected(std::string(kInstallRunning));
    if (auto claimed = claim_runtime_data_folder(runtime); !claimed) return std::unexpected(claimed.error());
    stop_backend(port);
    if (port_still_busy_after_wait(port, 20)) {
        // What still holds it once ours are stopped: another program is not
        // Kiv's to blame.
        if (read_own_listener(port, backend_token(), kStatusTimeout).state == ListenerState::foreign &&
            !our_backend_listens(port))
            return std::unexpected(port_held_text(port));
        return std::unexpected("Le moteur Kiv est encore occupé sur 127.0.0.1:" + std::to_string(port) +
                               ". Fermez Kiv complètement, attendez quelques secondes, puis relancez l'application.");
    }
    return start_backend(runtime, resources, port);
}

std::expected<std::string, std::string> get_backend_token(std::uint16_t port) {
    {
        std::lock_guard lock(g_child_mutex);
        if (!g_child)
            return std::unexpected(std::string(
                "The Kiv backend is not running: the host has not started it, or it has ended. No token is given."));
        if (!listens(*g_child, port))
            return std::unexpected("The Kiv backend started by the host does not listen on " + port_text(port) +
                                   ". No token is given.");
    }
    if (!backend_proves_ours(port))
        return std::unexpected("The listener on " + port_text(port) +
                               " did not prove it is the Kiv backend. No token is given.");
    return backend_token();
}

}  // namespace kiv
