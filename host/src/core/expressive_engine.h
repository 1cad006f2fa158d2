// The optional expressive engine on the host's side: where it lives, whether
// it is installed, and the life of its sidecar (expressive/server.py, stored
// in the host byte for byte) on 127.0.0.1:47638.
//
//   auto env = kiv::default_expressive_environment();
//   nlohmann::ordered_json status = kiv::expressive_status(env);
//   //   {"installed": bool, "engine_root": "<data>/engines/expressive-poc", "sidecar_listening": bool}
//   auto started = kiv::start_expressive_engine(env);   // "started", "already-running" (the user's own
//                                                        // sidecar only), or the error text
//   kiv::stop_expressive_engine(env);                    // tracked children, then our sidecars on the port
//
// <engine> = <data home>/kiv/engines/expressive-poc, <checkout> =
// <engine>/index-tts. The engine is installed when
// <checkout>/checkpoints/config.yaml is a file. The run's dependencies are one
// ExpressiveEnvironment that tests replace member by member; the environment
// preparation and the installation take the same one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/archive.h"
#include "core/disk_space.h"
#include "core/download.h"

namespace kiv {

inline constexpr std::uint16_t EXPRESSIVE_PORT = 47638;
// In <engine> while an installation unpacks the archive; removed once the
// unpacked engine is complete. An engine with it is not installed.
inline constexpr std::string_view EXPRESSIVE_EXTRACTING_MARKER = ".kiv-expressive-extracting";

struct ExpressiveEnvironment {
    // The user's data home (the folder that holds "kiv"), or the failure text.
    std::function<std::expected<std::filesystem::path, std::string>()> data_root;
    // The user's home folder ($HOME), where uv is looked for and installed.
    std::function<std::expected<std::filesystem::path, std::string>()> home;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::uint16_t port = EXPRESSIVE_PORT;

    // The published engine archive: <base_url>/kiv-expressive.zip.NNN.
    std::string base_url;
    std::vector<ArchivePart> parts;
    std::uint64_t unpacked_size = 0;  // the bytes the archive's files take once extracted
    // Room left for the user in the file system of the engine folder.
    std::function<std::expected<std::uint64_t, std::string>(const std::filesystem::path&)> free_space = kiv::free_space;
    DownloadLimits limits;
    std::filesystem::path tar = std::filesystem::path(BSDTAR_PATH);

    // uv's wheel, installed into <home>/.local/bin only when its SHA-256 matches.
    std::string uv_wheel_url;
    std::string uv_wheel_sha256;
    // The interpreter the engine's environment is made from (its system site
    // packages hold the numeric stack).
    std::filesystem::path base_python = "/usr/bin/python3";
    // The environment preparation the installation runs after unpacking
    // (prepare_expressive_environment; tests may put another in).
    std::function<std::expected<std::filesystem::path, std::string>(const ExpressiveEnvironment&)> prepare_environment;
};

// The product's: the user's folders, port 47638, what this build published.
ExpressiveEnvironment default_expressive_environment();

// <data home>/kiv/engines/expressive-poc, or "HOME introuvable.".
std::expected<std::filesystem::path, std::string> expressive_engine_dirs(const ExpressiveEnvironment& env);

// <checkout>/checkpoints/config.yaml exists and no unpacking was cut short
// (no EXPRESSIVE_EXTRACTING_MARKER); false when <engine> cannot be resolved.
bool is_expressive_installed(const ExpressiveEnvironment& env);

// Removes the sidecars' folders (kiv_expressive_<pid>_<start ticks>, then
// the random part of its name, ours, never through a link) in `temp` whose
// process no longer runs.
void remove_stopped_sidecar_folders(const std::filesystem::path& temp);

// The command body expressive_status; never fails. "engine_root" is "" when
// HOME is unset; "sidecar_listening" is one 250 ms connection attempt.
nlohmann::ordered_json expressive_status(const ExpressiveEnvironment& env);

// The stored sidecar script (expressive/server.py).
std::string_view stored_server_py();

// True when the argument list runs a Python interpreter on our sidecar: one
// argument names a program whose file name contains "python" and one is a
// path ending in /kiv/engines/expressive-poc/server.py (letter case ignored).
bool is_sidecar_command_line(const std::vector<std::string>& argv);

// True when the listener on 127.0.0.1:<port> is the user's own (every socket
// that takes its connections belongs to the user's uid, own_listener.h) and
// GET /status there answers 200, without a redirect, with our sidecar's
// status document ("service": "kiv-expressive-engine"). A listener of
// another account is sent nothing.
bool sidecar_answers_status(std::uint16_t port);

// The command body start_expressive_engine. In order: installed check,
// server.py brought up to date, a listener on the port answered
// ("already-running" when it is our sidecar and the script was current; an
// outdated sidecar of ours is stopped and replaced; another program is left
// alone and the start fails naming the port), logs emptied, environment
// prepared, sidecar spawned and tracked: "started". A tracked sidecar that
// ends unasked is reaped as soon as it ends, what it left in its process
// group killed. Blocks for as long as a
// first preparation takes, so callers run it off the main thread; starts
// are serialised. Texts are French except "uv spawn failed: {}".
std::expected<std::string, std::string> start_expressive_engine(const ExpressiveEnvironment& env);

// Ends and reaps every sidecar this host started, then stops (pinned by
// pidfd) the listeners on the port that belong to this user and run our
// server.py; each is asked first (SIGTERM, up to SERVICE_STOP_GRACE to
// remove its folder), then killed with its process group (its espeak). Then
// removes
// the temporary folders that stopped sidecars left. Never fails; a foreign
// program on the port stays.
void stop_expressive_engine(const ExpressiveEnvironment& env);

// Called once when the window closes: after it, no start spawns a sidecar
// any more (one racing with the close is refused), then stops as above.
void stop_expressive_engine_for_good(const ExpressiveEnvironment& env);

}  // namespace kiv
