/*
 * Runs the commands the page calls by name and answers through a reply function. dispatch_command
 * looks up the command's mode in one table: sync bodies run on the calling thread, worker bodies
 * queue in a lane that runs them one by one, and async ones get a detached thread of their own.
 * Args decodes the parameters, and failed results or exceptions become failure replies. Before the
 * backend is stopped, close_backend_commands shuts the backend lane and waits for its work to end.
 */
#include "core/dispatcher.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <expected>
#include <mutex>
#include <thread>
#include <utility>

#include "core/backend_process.h"
#include "core/backend_token.h"
#include "core/custom_voices.h"
#include "core/data_dirs.h"
#include "core/expressive_engine.h"
#include "core/expressive_install.h"
#include "core/install.h"
#include "core/json_describe.h"
#include "core/own_listener.h"
#include "core/runtime_check.h"
#include "core/update_manifest.h"

namespace kiv {

namespace {

using Json = nlohmann::json;

struct CommandEntry {
    std::string_view name;
    CommandMode mode;
};

// This table decides which commands exist and where they run. A name added here also needs its own
// branch in run_sync or run_async, because both end in a body without a name test: an unmatched
// name would get the expressive status or start the expressive installation.
constexpr std::array<CommandEntry, 15> COMMANDS = {{
    {"check_runtime", CommandMode::worker},
    {"start_backend", CommandMode::worker},
    {"restart_backend", CommandMode::worker},
    {"install_runtime", CommandMode::async},
    {"save_audio_file", CommandMode::sync},
    {"save_audio_url", CommandMode::sync},
    {"save_custom_voice", CommandMode::worker},
    {"load_custom_voice", CommandMode::worker},
    {"delete_custom_voice", CommandMode::worker},
    {"get_backend_token", CommandMode::sync},
    {"backend_listener", CommandMode::sync},
    {"expressive_status", CommandMode::sync},
    {"get_update_manifest", CommandMode::worker},
    {"start_expressive_engine", CommandMode::async},
    {"install_expressive_engine", CommandMode::async},
}};

// Argument decoding, in the table's order; the first failure ends the call.
class Args {
  public:
    explicit Args(const Invocation& inv) : inv_(inv) {}

    // Typed arrays are kept in byte_args, apart from the JSON arguments, so they are looked for
    // first; otherwise such an argument would be reported as missing instead of as the wrong type.
    std::expected<std::string, std::string> text(std::string_view key) const {
        if (inv_.bytes_payload) return std::unexpected(bytes_payload_error(key));
        if (inv_.byte_args.contains(key))
            return std::unexpected(error(key, "invalid type: sequence, expected a string"));
        const Json* v = find(key);
        if (!v)
            return std::unexpected(error(key, "command " + inv_.name + " missing required key " + std::string(key)));
        if (!v->is_string()) return std::unexpected(error(key, invalid_type_text(*v, "a string")));
        return v->get<std::string>();
    }

    // A missing key and a JSON null both give an empty optional, so only a value of another type
    // is an error.
    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
        if (inv_.bytes_payload) return std::unexpected(bytes_payload_error(key));
        if (inv_.byte_args.contains(key))
            return std::unexpected(error(key, "invalid type: sequence, expected a string"));
        const Json* v = find(key);
        if (!v || v->is_null()) return std::optional<std::string>();
        if (!v->is_string()) return std::unexpected(error(key, invalid_type_text(*v, "a string")));
        return std::optional<std::string>(v->get<std::string>());
    }

    // A JSON integer from 0 up.
    std::expected<std::uint64_t, std::string> count(std::string_view key) const {
        if (inv_.bytes_payload) return std::unexpected(bytes_payload_error(key));
        if (inv_.byte_args.contains(key)) return std::unexpected(error(key, "invalid type: sequence, expected u64"));
        const Json* v = find(key);
        if (!v)
            return std::unexpected(error(key, "command " + inv_.name + " missing required key " + std::string(key)));
        // The JSON library may hold a number like 5 as signed or unsigned, so both forms are
        // accepted. A float such as 5.0 is neither and ends as an invalid type.
        if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0))
            return v->get<std::uint64_t>();
        // is_number_integer holds for both forms, and those from 0 up have returned already, so
        // what remains here is negative.
        if (v->is_number_integer())
            return std::unexpected(error(key, "invalid value: integer `" + v->dump() + "`, expected u64"));
        return std::unexpected(error(key, invalid_type_text(*v, "u64")));
    }

    // A typed array that crossed compactly, or a JSON array of integers 0..255.
    std::expected<ByteString, std::string> byte_string(std::string_view key) const {
        if (inv_.bytes_payload) return std::unexpected(bytes_payload_error(key));
        // Bytes that crossed as a typed array are returned as they were stored, without going
        // through the element checks below.
        if (auto it = inv_.byte_args.find(key); it != inv_.byte_args.end()) return it->second;
        const Json* v = find(key);
        if (!v)
            return std::unexpected(error(key, "command " + inv_.name + " missing required key " + std::string(key)));
        if (!v->is_array()) return std::unexpected(error(key, invalid_type_text(*v, "a sequence")));
        // Built behind a shared pointer so that a save dialog's callback can keep the bytes after
        // the invocation is gone.
        auto bytes = std::make_shared<std::vector<std::uint8_t>>();
        bytes->reserve(v->size());
        for (const Json& element : *v) {
            if (element.is_number_unsigned() || element.is_number_integer()) {
                auto n = element.get<std::int64_t>();
                // An unsigned value beyond the signed range would change in the conversion above.
                // Setting 256 sends it to the range test, and the message still prints the
                // original number from the element.
                if (element.is_number_unsigned() && element.get<std::uint64_t>() > 255) n = 256;
                if (n < 0 || n > 255)
                    return std::unexpected(error(key, "invalid value: integer `" + element.dump() + "`, expected u8"));
                bytes->push_back(static_cast<std::uint8_t>(n));
            } else {
                return std::unexpected(error(key, invalid_type_text(element, "u8")));
            }
        }
        return ByteString(std::move(bytes));
    }

  private:
    // Null stands for both an absent key and arguments that are not an object, so a call without
    // arguments gets the ordinary missing key error.
    const Json* find(std::string_view key) const {
        if (!inv_.args.is_object()) return nullptr;
        auto it = inv_.args.find(key);
        return it == inv_.args.end() ? nullptr : &*it;
    }
    std::string error(std::string_view key, const std::string& description) const {
        return "invalid args `" + std::string(key) + "` for command `" + inv_.name + "`: " + description;
    }
    std::string bytes_payload_error(std::string_view key) const {
        return error(key, "command " + inv_.name + " expected a value for key " + std::string(key) +
                              " but the IPC call used a bytes payload");
    }

    // A reference, not a copy: the invocation must outlive this object. run_async therefore builds
    // its Args inside the thread, from the invocation the thread owns.
    const Invocation& inv_;
};

// Fits results whose value CommandReply::success accepts directly. A result without a value, as
// from delete_custom_voice, or one that needs conversion to JSON first, builds its reply by hand.
template <class T>
CommandReply reply_of(const std::expected<T, std::string>& result) {
    if (!result) return CommandReply::failure(result.error());
    return CommandReply::success(*result);
}

// save_audio_file: the reply is sent when the save dialog has closed.
void save_audio_file(const Args& args, const CommandHost& host, const ReplyFn& reply) {
    auto file_name = args.text("fileName");
    if (!file_name) return reply(CommandReply::failure(file_name.error()));
    auto bytes = args.byte_string("bytes");
    if (!bytes) return reply(CommandReply::failure(bytes.error()));
    // Arguments and request are settled before the dialog opens, so a call refused here never asks
    // the user for a path.
    auto request = prepare_save_audio(*file_name, (*bytes)->size());
    if (!request) return reply(CommandReply::failure(request.error()));
    if (!host.choose_save_path) return reply(CommandReply::failure("Impossible d'ouvrir la fenêtre d'enregistrement."));
    // The callback may run after this function has returned, so it holds its own copies of the
    // bytes' pointer and the reply, and uses neither args nor host.
    host.choose_save_path(*request, [data = *bytes, reply](std::optional<std::filesystem::path> chosen) {
        // The dispatcher's own catch no longer covers this code once the dialog answers later, so
        // the callback turns exceptions into a reply itself.
        try {
            if (!chosen) return reply(CommandReply::failure(std::string(SAVE_CANCELLED)));
            reply(reply_of(write_saved_audio(*chosen, *data)));
        } catch (const std::exception& e) {
            reply(CommandReply::failure(e.what()));
        }
    });
}

// save_audio_url: the page's Blob, by its blob: address, is downloaded by the
// web view into a temporary file beside the chosen path; the file is flushed
// and renamed on a worker thread, which replies.
void save_audio_url(const Args& args, const CommandHost& host, const ReplyFn& reply) {
    auto file_name = args.text("fileName");
    if (!file_name) return reply(CommandReply::failure(file_name.error()));
    auto url = args.text("url");
    if (!url) return reply(CommandReply::failure(url.error()));
    auto size = args.count("size");
    if (!size) return reply(CommandReply::failure(size.error()));
    // Tested before the dialog because this address comes from the page and is later handed to the
    // host's download function.
    if (!is_app_blob_url(*url)) return reply(CommandReply::failure("Adresse de l'audio refusée : " + *url));
    auto request = prepare_save_audio(*file_name, *size);
    if (!request) return reply(CommandReply::failure(request.error()));
    // Both functions are required up front; otherwise the user could choose a path for a file that
    // nothing can fetch.
    if (!host.choose_save_path || !host.download)
        return reply(CommandReply::failure("Impossible d'ouvrir la fenêtre d'enregistrement."));
    if (saves_closed()) return reply(CommandReply::failure(std::string(SAVES_CLOSED_TEXT)));
    // The download function is copied out of host, which is only a reference and may be gone when
    // the dialog closes.
    host.choose_save_path(*request, [download = host.download, url = *url, size = *size,
                                     reply](std::optional<std::filesystem::path> chosen) {
        try {
            if (!chosen) return reply(CommandReply::failure(std::string(SAVE_CANCELLED)));
            auto target = begin_downloaded_audio(*chosen, size);
            if (!target) return reply(CommandReply::failure(target.error()));
            // The web view writes to the temporary file, then finish_downloaded_audio receives the
            // same target along with the failure, if there was one. A failed download goes through
            // it too, so the target is handed back in either case.
            download(url, target->file.temp, [target = *target, reply](std::optional<DownloadFailure> failure) {
                try {
                    std::thread([target, failure = std::move(failure), reply] {
                        try {
                            reply(reply_of(finish_downloaded_audio(target, failure)));
                        } catch (const std::exception& e) {
                            reply(CommandReply::failure(e.what()));
                        }
                    }).detach();
                } catch (const std::exception& e) {  // the thread could not be started
                    // Finishing then happens on the current thread. A new failure is built from
                    // the exception because the original may already have been moved into the
                    // thread's function.
                    reply(reply_of(
                        finish_downloaded_audio(target, DownloadFailure{DownloadFailureKind::other, e.what()})));
                }
            });
        } catch (const std::exception& e) {
            reply(CommandReply::failure(e.what()));
        }
    });
}

// The installations and the sidecar's start (which may prepare its
// environment for minutes): run on a detached thread, which replies.
void run_async(Invocation invocation, const CommandHost& host, ReplyFn reply) {
    // The thread owns the invocation and copies of what it calls, since the caller's host may not
    // live as long as an installation.
    std::thread([invocation = std::move(invocation), emit = host.emit, reply = std::move(reply)]() mutable {
        try {
            // Handled before any decoding because it takes no arguments; the two installations
            // below share the optional locale.
            if (invocation.name == "start_expressive_engine")
                return reply(reply_of(start_expressive_engine(default_expressive_environment())));
            Args args(invocation);
            auto locale = args.optional_text("locale");
            if (!locale) return reply(CommandReply::failure(locale.error()));
            if (invocation.name == "install_runtime") return reply(reply_of(install_runtime(emit, *locale)));
            reply(reply_of(install_expressive_engine(emit, *locale)));
        } catch (const std::exception& e) {
            // An exception that left a detached thread would end the whole process, so both
            // handlers turn it into a failure reply.
            reply(CommandReply::failure(e.what()));
        } catch (...) {
            reply(CommandReply::failure("unexpected failure in " + invocation.name));
        }
    }).detach();
}

// Worker commands that touch the same things run one at a time, in the order
// they were dispatched: one thread drains a lane's queue while it has work.
// Lanes are shared with detached threads, so they are never destroyed.
struct Lane {
    // Guards the three fields below. While draining is false the queue is empty and no thread
    // serves the lane; while it is true exactly one thread does.
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<std::function<void()>> jobs;
    bool draining = false;
    bool closed = false;  // the window is closing: no new job
};

// The suffix groups saving, loading and deleting a voice, so a load sent after a save of the same
// id sees its result. Names without a match share the backend lane, so a restart cannot overlap a
// start or a runtime check.
Lane& lane_of(std::string_view name) {
    static Lane* const backend = new Lane;  // the backend process, the runtime folder
    static Lane* const voices = new Lane;   // the voice store
    static Lane* const update = new Lane;   // the update check
    if (name == "get_update_manifest") return *update;
    if (name.ends_with("_custom_voice")) return *voices;
    return *backend;
}

// False when the lane is closed (the job is dropped).
bool run_in_lane(Lane& lane, std::function<void()> job) {
    std::lock_guard lock(lane.mutex);
    // Closing blocks new jobs alone; those already queued are still drained.
    if (lane.closed) return false;
    // Appending is enough here: the running thread tests for an empty queue under this same lock
    // before it leaves, so it cannot miss the job.
    if (lane.draining) {
        lane.jobs.push_back(std::move(job));
        return true;
    }
    // The thread waits for this lock before it looks at the queue; when it
    // cannot be started, nothing was queued.
    std::thread([&lane] {
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard lock(lane.mutex);
                // The empty test and the reset of draining happen under one lock. Released in
                // between, a job could be queued for a thread that is about to end and would wait
                // until the next command.
                if (lane.jobs.empty()) {
                    lane.draining = false;
                    lane.idle.notify_all();
                    return;
                }
                next = std::move(lane.jobs.front());
                lane.jobs.pop_front();
            }
            // Called without the lock, so that commands can still be queued during a long job. A
            // job must not throw, as nothing in this thread would catch it; the wrapper in
            // dispatch_command sees to that.
            next();
        }
    }).detach();
    lane.jobs.push_back(std::move(job));
    lane.draining = true;
    return true;
}

// Holds the bodies of both sync and worker commands, so a body may run on the caller's thread or
// on a lane's. Returning does not mean the reply was sent: the two audio saves answer from later
// callbacks.
void run_sync(const Invocation& inv, const CommandHost& host, const ReplyFn& reply) {
    Args args(inv);
    const std::string& name = inv.name;
    if (name == "check_runtime") return reply(reply_of(check_runtime(runtime_dir())));
    if (name == "get_backend_token") return reply(reply_of(get_backend_token()));
    if (name == "backend_listener")
        return reply(CommandReply::success(
            listener_reading_json(read_own_listener(BACKEND_PORT, backend_token(), std::chrono::milliseconds(1000)))));
    if (name == "start_backend") return reply(reply_of(start_backend(runtime_dir(), host.resources)));
    if (name == "restart_backend") return reply(reply_of(restart_backend(runtime_dir(), host.resources)));
    if (name == "save_audio_file") return save_audio_file(args, host, reply);
    if (name == "save_audio_url") return save_audio_url(args, host, reply);
    if (name == "save_custom_voice") {
        auto id = args.text("id");
        if (!id) return reply(CommandReply::failure(id.error()));
        auto bytes = args.byte_string("bytes");
        if (!bytes) return reply(CommandReply::failure(bytes.error()));
        // The first star opens the decoded result, the second the shared bytes.
        return reply(reply_of(save_custom_voice(*id, **bytes)));
    }
    if (name == "load_custom_voice") {
        auto id = args.text("id");
        if (!id) return reply(CommandReply::failure(id.error()));
        // The page fetches the bytes from this address: they never cross the bridge.
        return reply(reply_of(custom_voice_address(*id)));
    }
    if (name == "delete_custom_voice") {
        auto id = args.text("id");
        if (!id) return reply(CommandReply::failure(id.error()));
        auto done = delete_custom_voice(*id);
        // A successful deletion has no value, so the page receives null.
        return reply(done ? CommandReply::success(nullptr) : CommandReply::failure(done.error()));
    }
    if (name == "get_update_manifest") {
        auto manifest = get_update_manifest(host.update_server);
        if (!manifest) return reply(CommandReply::failure(manifest.error()));
        return reply(CommandReply::success(update_manifest_json(*manifest)));
    }
    // expressive_status, the last sync command of the table.
    return reply(CommandReply::success(expressive_status(default_expressive_environment())));
}

}  // namespace

// Returns true once the lane has no work left and false when the limit passes first; nothing is
// cancelled in that case. The lane stays closed, so later backend commands are refused. The wait
// releases the lock, which the draining thread needs to take its next job. A job of this lane must
// not call it, since it would wait for itself until the limit.
bool close_backend_commands(std::chrono::milliseconds limit) {
    Lane& lane = lane_of("start_backend");
    std::unique_lock lock(lane.mutex);
    lane.closed = true;
    // Queued commands still run (the window is going: they are quick to fail
    // or to finish); the wait covers the one running and those.
    return lane.idle.wait_for(lock, limit, [&lane] { return !lane.draining; });
}

std::optional<CommandMode> command_mode(std::string_view name) {
    for (const CommandEntry& entry : COMMANDS)
        if (entry.name == name) return entry.mode;
    return std::nullopt;
}

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// False means an unknown name, and the reply is then left uncalled for the caller to answer. True
// means the reply is taken care of: perhaps before this returns, perhaps later and from another
// thread, so the function passed in must allow both.
bool dispatch_command(Invocation invocation, const CommandHost& host, ReplyFn reply) {
    auto mode = command_mode(invocation.name);
    if (!mode) return false;
    if (*mode == CommandMode::async) {
        try {
            // The reply is passed as a copy, so the handler below still has one to use when no
            // thread could be started.
            run_async(std::move(invocation), host, reply);
        } catch (const std::exception& e) {  // the thread could not be started
            reply(CommandReply::failure(e.what()));
        }
        return true;
    }
    // Shared by the sync and worker paths. It lets no exception from a body through: on a lane's
    // thread one would end the process, on the caller's it would leave the page without an answer.
    auto run = [](const Invocation& inv, const CommandHost& host, const ReplyFn& reply) {
        try {
            run_sync(inv, host, reply);
        } catch (const std::exception& e) {
            reply(CommandReply::failure(e.what()));
        } catch (...) {
            reply(CommandReply::failure("unexpected failure in " + inv.name));
        }
    };
    if (*mode == CommandMode::sync) {
        run(invocation, host, reply);
        return true;
    }
    // The worker's copy of what the body may use: the host's functions stay
    // callable after the dispatcher has returned.
    Lane& lane = lane_of(invocation.name);
    try {
        // Copied first because the invocation is moved into the job, and a refusal by a closed
        // lane still has to name the command.
        const std::string name = invocation.name;
        if (!run_in_lane(lane,
                         [run, invocation = std::move(invocation), host, reply] { run(invocation, host, reply); }))
            reply(CommandReply::failure(std::string(CLOSING_TEXT) + " (" + name + ")"));
    } catch (const std::exception& e) {  // the thread could not be started
        reply(CommandReply::failure(e.what()));
    }
    return true;
}

std::string reply_value_json(const CommandReply& reply) {
    // Bytes that are not valid UTF-8, as a Linux file name in an error text may contain, become
    // replacement characters; the library's default would throw. The indent of -1 keeps the output
    // on one line.
    return reply.value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kiv
