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
// except save_audio_file, which replies when the save dialog has closed.
// Async commands (install_runtime, install_expressive_engine,
// start_expressive_engine) run on a detached thread and reply from there;
// `reply` must accept that.
#pragma once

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
    ByteString bytes;              // a byte-string result, sent as an array of numbers

    static CommandReply success(nlohmann::ordered_json v) { return {true, std::move(v), nullptr}; }
    static CommandReply failure(std::string text) { return {false, nlohmann::ordered_json(std::move(text)), nullptr}; }
};

using ReplyFn = std::function<void(CommandReply)>;
using SavePathChosen = std::function<void(std::optional<std::filesystem::path>)>;

// What the shell lends the commands.
struct CommandHost {
    // Shows the native save dialog; `done` gets the chosen path, or nothing
    // when the user closed it without choosing. Called on the main thread.
    std::function<void(const SaveDialogRequest&, SavePathChosen done)> choose_save_path;
    // Sends an event to the page; callable from any thread, keeps the order.
    EventSink emit;
    // Base address of the update server.
    std::string update_server;
    // The application's resource folder (python-base.zip, presets/).
    std::filesystem::path resources;
};

enum class CommandMode { sync, async };

// The mode of a command of the table; nothing for any other name.
std::optional<CommandMode> command_mode(std::string_view name);

// The shell's answer to a name that is not in the table.
std::string command_not_found_text(std::string_view name);

// Runs one invocation. Answers false ("not handled", no reply sent) when the
// name is not a command; otherwise `reply` is called exactly once.
bool dispatch_command(Invocation invocation, const CommandHost& host, ReplyFn reply);

// The reply as the JSON text the page receives (invalid UTF-8 replaced).
std::string reply_value_json(const CommandReply& reply);

}  // namespace kiv
