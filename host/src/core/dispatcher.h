// The host's command table: the page invokes a command by name with a JSON
// object of arguments; the dispatcher decodes the arguments in the table's
// order, runs the body and sends exactly one reply (the body's value, or one
// error text). It keeps no state of its own.
//
//   kiv::CommandHost host{.choose_save_path = ..., .emit = ..., .update_server = cfg.update_server};
//   if (!kiv::dispatch_command(std::move(invocation), host, reply))
//       reply(kiv::CommandReply::failure(kiv::command_not_found_text(name)));
//
// Sync commands run on the calling (main) thread and reply before returning,
// except save_audio_file and save_audio_url, which reply when the save dialog
// has closed and the file is written. get_backend_token and backend_listener
// wait at most one second for the backend's port to answer their probe.
// Worker commands (those that wait on processes, the network or large files:
// check_runtime, start_backend, restart_backend, get_update_manifest and the
// custom-voice commands) run on a detached thread and reply when done; the
// window's thread is free meanwhile. Commands of one lane (the backend, the
// voice store) still run one at a time, in the order they were dispatched.
// Async commands (install_runtime, install_expressive_engine,
// start_expressive_engine) run on a detached thread and reply from there.
// `reply` must accept being called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/install_events.h"
#include "core/save_audio.h"

namespace kiv {

using ByteString = std::shared_ptr<const std::vector<std::uint8_t>>;

struct Invocation {
    std::string name;
    // The argument object as the page sent it (keys in lower camel case).
    nlohmann::json args = nlohmann::json::object();
    // Byte strings that crossed the bridge in compact form, by argument key;
    // they stand for `args[key]` given as an array of byte values.
    std::map<std::string, ByteString, std::less<>> byte_args;
    // The call carried raw bytes instead of an argument object.
    bool bytes_payload = false;
};

struct CommandReply {
    bool ok = true;
    nlohmann::ordered_json value;  // the result, or the error text as a JSON string

    static CommandReply success(nlohmann::ordered_json v) { return {true, std::move(v)}; }
    static CommandReply failure(std::string text) { return {false, nlohmann::ordered_json(std::move(text))}; }
};

using ReplyFn = std::function<void(CommandReply)>;
using SavePathChosen = std::function<void(std::optional<std::filesystem::path>)>;
// The end of a download: nothing on success, else how it failed.
using DownloadDone = std::function<void(std::optional<DownloadFailure> failure)>;

// What the shell lends the commands.
struct CommandHost {
    // Shows the native save dialog; `done` gets the chosen path, or nothing
    // when the user closed it without choosing. Called on the main thread.
    std::function<void(const SaveDialogRequest&, SavePathChosen done)> choose_save_path;
    // Has the web view download `url` (a blob: address of the page) into
    // `destination`, replacing that file. Called and answered on the main thread.
    std::function<void(const std::string& url, const std::filesystem::path& destination, DownloadDone done)> download;
    // Sends an event to the page; callable from any thread, keeps the order.
    EventSink emit;
    // Base address of the update server.
    std::string update_server;
    // The application's resource folder (python-base.zip, presets/).
    std::filesystem::path resources;
};

enum class CommandMode { sync, worker, async };

// The mode of a command of the table; nothing for any other name.
std::optional<CommandMode> command_mode(std::string_view name);

// The refusal of a backend command dispatched once the window is closing.
inline constexpr std::string_view CLOSING_TEXT = "Kiv se ferme : commande refusée";

// At the window's close, before the engines are stopped: refuses backend
// commands (start, restart, runtime check) from now on and waits, up to
// `limit`, for those dispatched before to end, so that no backend starts
// after the close has stopped it. False when the limit was reached.
bool close_backend_commands(std::chrono::milliseconds limit);

// The shell's answer to a name that is not in the table.
std::string command_not_found_text(std::string_view name);

// Runs one invocation. Answers false ("not handled", no reply sent) when the
// name is not a command; otherwise `reply` is called exactly once.
bool dispatch_command(Invocation invocation, const CommandHost& host, ReplyFn reply);

// The reply as the JSON text the page receives (invalid UTF-8 replaced).
std::string reply_value_json(const CommandReply& reply);

}  // namespace kiv
