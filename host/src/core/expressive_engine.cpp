#include "core/expressive_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>

#include <curl/curl.h>

#include "core/backend_process.h"
#include "core/data_dirs.h"
#include "core/expressive_environment.h"
#include "core/own_listener.h"
#include "core/user_file_write.h"
#include "linux/files.h"
#include "linux/listeners.h"
#include "linux/process.h"

namespace kiv {
namespace {

using std::chrono::milliseconds;

// The sidecars this host started and have not been reaped yet: a start adds
// its child, the stop kills and reaps them all. Starts run one at a time, off
// the main thread. Never destroyed: a detached start may outlive main().
struct Sidecars {
    std::mutex mutex;
    std::vector<os::Child> children;
    bool closing = false;  // set for good when the window closes
    std::mutex start;
};

Sidecars& sidecars() {
    static auto* state = new Sidecars;
    return *state;
}

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Reaps the tracked children that have ended; caller holds the mutex.
void reap_ended_children() {
    std::erase_if(sidecars().children, [](os::Child& child) { return os::try_reap(child).has_value(); });
}

std::string port_text(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

size_t collect_body(char* data, size_t size, size_t count, void* out) {
    auto* body = static_cast<std::string*>(out);
    if (body->size() > 64 * 1024) return 0;  // a status document is small
    body->append(data, size * count);
    return size * count;
}

// An empty file opened for writing (created or emptied), or the system's text.
std::expected<int, std::string> open_fresh_log(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os::system_error_text(errno));
    return fd;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::expected<std::filesystem::path, std::string> expressive_engine_dirs(const ExpressiveEnvironment& env) {
    auto root = env.data_root
                    ? env.data_root()
                    : std::expected<std::filesystem::path, std::string>(std::unexpected(std::string("no data home")));
    if (!root) return std::unexpected(std::string("HOME introuvable."));
    return app_data_dir_in(*root) / "engines" / "expressive-poc";
}

bool is_expressive_installed(const ExpressiveEnvironment& env) {
    auto engine = expressive_engine_dirs(env);
    std::error_code ec;
    return engine && is_file(*engine / "index-tts" / "checkpoints" / "config.yaml") &&
           !std::filesystem::exists(std::filesystem::symlink_status(*engine / EXPRESSIVE_EXTRACTING_MARKER, ec));
}

void remove_stopped_sidecar_folders(const std::filesystem::path& temp) {
    static const std::regex pattern(R"(kiv_expressive_(\d+)_(\d+)(?:_[a-z0-9_]{8})?)");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(temp, ec)) {
        const auto name = entry.path().filename().string();
        std::smatch match;
        if (!std::regex_match(name, match, pattern)) continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) continue;
        if (match[1].length() > 9) continue;  // no pid of ours
        const auto ticks = os::process_start_ticks(static_cast<pid_t>(std::stol(match[1].str())));
        if (ticks && std::to_string(*ticks) == match[2].str()) continue;  // that sidecar still runs
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

nlohmann::ordered_json expressive_status(const ExpressiveEnvironment& env) {
    nlohmann::ordered_json status;
    auto engine = expressive_engine_dirs(env);
    status["installed"] = is_expressive_installed(env);
    status["engine_root"] = engine ? engine->string() : std::string();
    status["sidecar_listening"] = is_port_busy(env.port, milliseconds(250));
    return status;
}

bool is_sidecar_command_line(const std::vector<std::string>& argv) {
    bool python = false, script = false;
    for (const auto& arg : argv) {
        const std::string text = lower(arg);
        const auto slash = text.rfind('/');
        const std::string_view name =
            slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
        if (name.find("python") != std::string_view::npos) python = true;
        if (text.ends_with("/kiv/engines/expressive-poc/server.py")) script = true;
    }
    return python && script;
}

bool sidecar_answers_status(std::uint16_t port) {
    // A listener of another account is not asked anything.
    if (read_own_listener(port, "", milliseconds(0)).state != ListenerState::ours) return false;
    curl_global_once();
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> guard(curl, curl_easy_cleanup);
    const std::string url = "http://" + port_text(port) + "/status";
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 3000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return false;
    auto json = nlohmann::json::parse(body, nullptr, false);
    return json.is_object() && json.value("service", std::string()) == "kiv-expressive-engine";
}

void stop_expressive_engine(const ExpressiveEnvironment& env) {
    try {
        auto& state = sidecars();
        std::lock_guard lock(state.mutex);
        // Asked first: the sidecar abandons its request and removes its folder on SIGTERM.
        os::terminate_and_reap(state.children, SERVICE_STOP_GRACE);
        state.children.clear();
    } catch (...) {
        // The stop never reports anything.
    }
    try {
        os::stop_loopback_listeners(env.port, is_sidecar_command_line, milliseconds(2000), SERVICE_STOP_GRACE);
    } catch (...) {}
    // A sidecar killed in the middle of a request leaves its folder (the
    // user's reference voice among it): it goes with the sidecar.
    try {
        std::error_code ec;
        const auto temp = std::filesystem::temp_directory_path(ec);
        if (!ec) remove_stopped_sidecar_folders(temp);
    } catch (...) {}
}

void stop_expressive_engine_for_good(const ExpressiveEnvironment& env) {
    {
        std::lock_guard lock(sidecars().mutex);
        sidecars().closing = true;
    }
    stop_expressive_engine(env);
}

std::expected<std::string, std::string> start_expressive_engine(const ExpressiveEnvironment& env) {
    std::lock_guard start_lock(sidecars().start);

    // 1-2. An installed engine.
    if (!is_expressive_installed(env)) return std::unexpected(std::string("Moteur expressif non installé."));
    auto engine = expressive_engine_dirs(env);
    if (!engine) return std::unexpected(engine.error());
    const auto checkout = *engine / "index-tts";
    const auto script = *engine / "server.py";

    // 3. The script, rewritten when it differs from the stored one.
    bool rewritten = false;
    auto current = os::read_whole_file(script);
    if (!current || *current != stored_server_py()) {
        if (auto written = replace_file_contents(script, stored_server_py()); !written)
            return std::unexpected("Impossible de mettre à jour le sidecar expressif : " + written.error());
        rewritten = true;
    }

    // 4. Something on the port: our current sidecar is reused, an outdated
    //    one is replaced, another program is left alone.
    if (is_port_busy(env.port, milliseconds(250))) {
        const bool ours = sidecar_answers_status(env.port);
        if (!ours)
            return std::unexpected(port_text(env.port) +
                                   " est occupé par un autre programme que le moteur expressif de Kiv. Fermez ce "
                                   "programme, puis relancez le moteur expressif.");
        if (!rewritten) return std::string("already-running");
        stop_expressive_engine(env);
        for (int i = 0; i < 30 && is_port_busy(env.port, milliseconds(100)); ++i) env.sleep(milliseconds(100));
        if (is_port_busy(env.port, milliseconds(100)))
            return std::unexpected(std::string("Impossible de redémarrer le moteur expressif mis à jour."));
    }

    // 5-6. The logs of this start only.
    const auto logs = *engine / "logs";
    (void)create_private_directories(logs);
    auto out_fd = open_fresh_log(logs / "expressive.log");
    if (!out_fd) return std::unexpected(out_fd.error());
    Fd out{*out_fd};
    auto err_fd = open_fresh_log(logs / "expressive.err");
    if (!err_fd) return std::unexpected(err_fd.error());
    Fd err{*err_fd};

    // 7. The environment.
    auto python = prepare_expressive_environment(env);
    if (!python) return std::unexpected(python.error());

    // 8-9. The sidecar, tracked; none once the window has closed.
    os::SpawnSpec spec;
    spec.program = *python;
    spec.args = {python->string(), script.string()};
    spec.cwd = checkout;
    spec.env = {{"KIV_EXPRESSIVE_ENGINE_ROOT", checkout.string()}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
    spec.stdout_fd = out.fd;
    spec.stderr_fd = err.fd;
    std::lock_guard lock(sidecars().mutex);
    if (sidecars().closing)
        return std::unexpected(std::string("Kiv se ferme : le moteur expressif n'est pas démarré."));
    auto child = os::spawn_child(spec);
    if (!child) return std::unexpected("uv spawn failed: " + child.error());
    reap_ended_children();
    sidecars().children.push_back(*child);
    // A sidecar that dies unasked is reaped at once, its process group (an
    // espeak-ng it ran) with it.
    os::watch_child_end(*child, [] {
        try {
            std::lock_guard lock(sidecars().mutex);
            reap_ended_children();
        } catch (...) {
            // The next start or stop reaps it.
        }
    });
    return std::string("started");
}

}  // namespace kiv
