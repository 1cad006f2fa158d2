// The page bridge: window.__KIV_HOST__ in the page, two script message
// handlers here. Invocations are dispatched one at a time in arrival order:
// a sync command that waits (the save dialog) holds the next ones back until
// it has replied; a worker command replies from its thread later without
// holding them. Events from any thread reach the page in order through the
// main loop.
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/backend_process.h"
#include "core/dispatcher.h"
#include "linux/process.h"
#include "shell/shell.h"

namespace kiv::shell {

namespace {

// The most a message may carry in byte strings. The largest the page sends
// is an exported WAV of a long document (two hours of speech are about
// 350 MB) or a custom voice (at most 200 MiB).
constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{1} << 30;
// The bridge script's chunk (bridge_script.js): 6 MiB of bytes, as base64.
constexpr std::size_t CHUNK_BYTES = 6 * 1024 * 1024;
constexpr std::size_t CHUNK_TEXT = CHUNK_BYTES / 3 * 4;
// The argument object's JSON text (byte strings travel apart from it).
constexpr std::size_t MAX_ARGS_TEXT = 16 * 1024 * 1024;

struct PendingCall;
void send_reply(PendingCall& call, const CommandReply& reply) noexcept;

// A message of the page, held until it is answered. One that is dropped
// unanswered (a failure on the way) is answered with an error, so that no
// promise of the page waits for ever.
struct PendingCall {
    Invocation invocation;
    WebKitScriptMessageReply* reply = nullptr;  // owned (ref'ed) until the reply is sent

    explicit PendingCall(WebKitScriptMessageReply* r) : reply(r) {}
    PendingCall(PendingCall&& other) noexcept
        : invocation(std::move(other.invocation)), reply(std::exchange(other.reply, nullptr)) {}
    PendingCall& operator=(PendingCall&&) = delete;
    ~PendingCall();
};

struct Bridge {
    WebKitWebView* view = nullptr;
    GtkWindow* window = nullptr;
    CommandHost host;
    std::deque<PendingCall> queue;
    bool busy = false;  // a sync command has not replied yet
};

// Events cross threads: shared with detached workers, so never destroyed.
struct EventChannel {
    std::mutex mutex;
    std::deque<std::string> scripts;
    bool scheduled = false;
    WebKitWebView* view = nullptr;
};
EventChannel* const events = new EventChannel;

constexpr const char* UNENCODABLE_REPLY = "{\"ok\":false,\"error\":\"reply could not be encoded\"}";

// The reply as the page's bridge reads it: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}. Callable from any thread.
std::string reply_text(const CommandReply& reply) noexcept {
    try {
        return reply.ok ? "{\"ok\":true,\"value\":" + reply_value_json(reply) + "}"
                        : "{\"ok\":false,\"error\":" + reply_value_json(reply) + "}";
    } catch (...) {
        return UNENCODABLE_REPLY;
    }
}

// Sends the reply once; a call already answered is left alone.
void send_reply_text(PendingCall& call, const std::string& text) noexcept {
    if (!call.reply) return;
    // Reply values are built in one JavaScript context of the host's own,
    // kept for the life of the process. The context a message arrives in is
    // WebKit's, and WebKit drops it a second after making it: holding it until
    // a slow command replies, and building the reply in it, made its engine
    // end later, at a time of its own, and the host crashed in that teardown
    // (seen on a loaded machine while a generation ran).
    static JSCContext* const context = jsc_context_new();
    JSCValue* value = jsc_value_new_from_json(context, text.c_str());
    if (!value) value = jsc_value_new_from_json(context, UNENCODABLE_REPLY);
    webkit_script_message_reply_return_value(call.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(std::exchange(call.reply, nullptr));
}

void send_reply(PendingCall& call, const CommandReply& reply) noexcept { send_reply_text(call, reply_text(reply)); }

void pump(Bridge* bridge);

// Runs `fn` on the main loop, from any thread.
template <class F>
void on_main_loop(F fn) {
    auto* heap = new F(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            guarded("a main-loop task", [&] { (*static_cast<F*>(data))(); });
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<F*>(data); });
}

PendingCall::~PendingCall() {
    if (!reply) return;
    // Replies leave from the main loop's thread only.
    if (g_main_context_is_owner(g_main_context_default())) {
        send_reply(*this, CommandReply::failure("the host could not answer this call"));
    } else {
        on_main_loop([reply = std::exchange(reply, nullptr)] {
            PendingCall orphan(reply);  // answered as it goes
        });
    }
}

void pump(Bridge* bridge) {
    while (!bridge->busy && !bridge->queue.empty()) {
        auto call = std::make_shared<PendingCall>(std::move(bridge->queue.front()));
        bridge->queue.pop_front();
        const std::string name = call->invocation.name;
        auto mode = command_mode(name);
        if (mode == CommandMode::sync) bridge->busy = true;
        bool sync = mode == CommandMode::sync;
        // The reply's text is built on the replying thread (a worker's large
        // reply costs the window nothing); the main loop only hands it over.
        ReplyFn reply = [bridge, call, sync](CommandReply answer) {
            on_main_loop([bridge, call, sync, text = reply_text(answer)] {
                send_reply_text(*call, text);
                if (sync) {
                    bridge->busy = false;
                    pump(bridge);
                }
            });
        };
        try {
            if (!dispatch_command(std::move(call->invocation), bridge->host, reply))
                send_reply(*call, CommandReply::failure(command_not_found_text(name)));
        } catch (const std::exception& e) {
            // Nothing was dispatched, or its reply is already on its way (then this one is dropped).
            if (sync) bridge->busy = false;
            send_reply(*call, CommandReply::failure(std::string("the host could not run ") + name + ": " + e.what()));
        }
    }
}

// The length of a JS string (in UTF-16 code units) without copying it;
// nothing when the value is not a string.
std::optional<std::size_t> js_string_length(JSCValue* value) {
    if (!jsc_value_is_string(value)) return std::nullopt;
    JSCValue* length_of = jsc_context_evaluate(jsc_value_get_context(value), "(s) => s.length", -1);
    JSCValue* length = jsc_value_function_call(length_of, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    const double n = jsc_value_is_number(length) ? jsc_value_to_double(length) : -1;
    g_object_unref(length);
    g_object_unref(length_of);
    if (n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
}

// Decodes a byte string that crossed as base64 chunks (a JS array of
// strings, each at most one chunk of the bridge script). The buffer is sized
// from the chunks actually received, and `budget` (the bytes the message may
// still carry) bounds it before anything is allocated. Fails with the reason.
std::expected<void, std::string> decode_chunks(JSCValue* chunks, std::vector<std::uint8_t>& out, std::size_t& budget) {
    const std::string malformed = "the byte string is malformed";
    const std::string too_large =
        "the byte string is larger than the host accepts (" + std::to_string(MAX_MESSAGE_BYTES) + " bytes in one call)";
    if (!jsc_value_is_array(chunks)) return std::unexpected(malformed + " (not a list of chunks)");
    JSCValue* length_value = jsc_value_object_get_property(chunks, "length");
    const double count = jsc_value_to_double(length_value);
    g_object_unref(length_value);
    if (!(count >= 0) || count > static_cast<double>(MAX_MESSAGE_BYTES / CHUNK_BYTES + 1))
        return std::unexpected(malformed + " (" + std::to_string(static_cast<long long>(count)) + " chunks)");
    const auto n = static_cast<guint>(count);

    // First the sizes, from the chunks themselves.
    std::size_t total = 0;
    for (guint i = 0; i < n; ++i) {
        JSCValue* chunk = jsc_value_object_get_property_at_index(chunks, i);
        const auto length = js_string_length(chunk);
        g_object_unref(chunk);
        if (!length || *length % 4 != 0 || *length > CHUNK_TEXT)
            return std::unexpected(malformed + " (chunk " + std::to_string(i + 1) + ")");
        total += *length / 4 * 3;
        if (total > budget + 2) return std::unexpected(too_large);
    }
    out.reserve(total);

    // Then the bytes, one chunk's text at a time.
    for (guint i = 0; i < n; ++i) {
        JSCValue* chunk = jsc_value_object_get_property_at_index(chunks, i);
        GBytes* text = jsc_value_is_string(chunk) ? jsc_value_to_string_as_bytes(chunk) : nullptr;
        g_object_unref(chunk);
        if (!text) return std::unexpected(malformed + " (chunk " + std::to_string(i + 1) + ")");
        gsize length = 0;
        const auto* chars = static_cast<const unsigned char*>(g_bytes_get_data(text, &length));
        const std::size_t padding = (length > 0 && chars[length - 1] == '=') + (length > 1 && chars[length - 2] == '=');
        const std::size_t decoded = length / 4 * 3;
        const std::size_t at = out.size();
        const bool fits = length % 4 == 0 && length <= CHUNK_TEXT && at + decoded <= total;
        if (fits) out.resize(at + decoded);
        const bool ok =
            fits && EVP_DecodeBlock(out.data() + at, chars, static_cast<int>(length)) == static_cast<int>(decoded);
        g_bytes_unref(text);
        if (!ok) return std::unexpected(malformed + " (chunk " + std::to_string(i + 1) + ")");
        out.resize(at + decoded - padding);
    }
    if (out.size() > budget) return std::unexpected(too_large);
    budget -= out.size();
    return {};
}

// The whole text, also past a NUL character (a command name is compared in full).
std::string string_property(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::string out;
    if (jsc_value_is_string(v)) {
        GBytes* bytes = jsc_value_to_string_as_bytes(v);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        if (data) out.assign(data, size);
        g_bytes_unref(bytes);
    }
    g_object_unref(v);
    return out;
}

// Answers the message with a refusal unless the view shows the application's
// own page; answers whether it may go on.
bool from_app_page(const Bridge* bridge, PendingCall& call, bool well_formed, const char* refusal) {
    if (is_app_uri(webkit_web_view_get_uri(bridge->view)) && well_formed) return true;
    send_reply(call, CommandReply::failure(refusal));
    return false;
}

// Reads the invocation out of the message; fails with the reply's text.
std::expected<void, std::string> read_invocation(JSCValue* message, Invocation& inv) {
    inv.name = string_property(message, "cmd");
    JSCValue* raw = jsc_value_object_get_property(message, "raw");
    inv.bytes_payload = jsc_value_to_boolean(raw);
    g_object_unref(raw);
    const auto invalid = [&](const std::string& key, const std::string& why) {
        return std::unexpected("invalid args " + (key.empty() ? std::string() : "`" + key + "` ") + "for command `" +
                               inv.name + "`: " + why);
    };
    JSCValue* args_value = jsc_value_object_get_property(message, "args");
    const auto args_length = js_string_length(args_value);
    g_object_unref(args_value);
    if (args_length && *args_length > MAX_ARGS_TEXT)
        return invalid(
            "", "the arguments are larger than the host accepts (" + std::to_string(MAX_ARGS_TEXT) + " characters)");
    try {
        std::string args = string_property(message, "args");
        inv.args = args.empty() ? nlohmann::json::object() : nlohmann::json::parse(args);
    } catch (const nlohmann::json::exception& e) {
        return invalid("", e.what());
    }
    JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
    std::expected<void, std::string> result;
    if (jsc_value_is_object(bytes)) {
        std::size_t budget = MAX_MESSAGE_BYTES;
        char** keys = jsc_value_object_enumerate_properties(bytes);
        for (char** key = keys; result && key && *key; ++key) {
            JSCValue* chunks = jsc_value_object_get_property(bytes, *key);
            auto decoded = std::make_shared<std::vector<std::uint8_t>>();
            if (auto ok = decode_chunks(chunks, *decoded, budget); ok)
                inv.byte_args[*key] = std::move(decoded);
            else
                result = invalid(*key, ok.error());
            g_object_unref(chunks);
        }
        g_strfreev(keys);
    }
    g_object_unref(bytes);
    return result;
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* bridge = static_cast<Bridge*>(data);
    PendingCall call(webkit_script_message_reply_ref(reply));
    return guarded("a command invocation", TRUE, [&] {
        if (!from_app_page(bridge, call, jsc_value_is_object(message),
                           "invocation refused: not from the application's page"))
            return TRUE;
        try {
            if (auto read = read_invocation(message, call.invocation); !read) {
                send_reply(call, CommandReply::failure(read.error()));
                return TRUE;
            }
        } catch (const std::exception& e) {  // out of memory for what the message carries
            send_reply(call, CommandReply::failure("invalid args for command `" + call.invocation.name +
                                                   "`: the message could not be read (" + e.what() + ")"));
            return TRUE;
        }
        bridge->queue.push_back(std::move(call));
        pump(bridge);
        return TRUE;
    });
}

// The opener: http, https, mailto and tel addresses go to the user's default
// application; anything else is refused.
gboolean open_url(Bridge* bridge, PendingCall& call, JSCValue* message);

gboolean on_open(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* bridge = static_cast<Bridge*>(data);
    PendingCall call(webkit_script_message_reply_ref(reply));
    return guarded("an opener call", TRUE, [&] { return open_url(bridge, call, message); });
}

gboolean open_url(Bridge* bridge, PendingCall& call, JSCValue* message) {
    if (!from_app_page(bridge, call, jsc_value_is_string(message), "open refused: not from the application's page"))
        return TRUE;
    char* url = jsc_value_to_string(message);
    GError* error = nullptr;
    GUri* uri = g_uri_parse(url, G_URI_FLAGS_NONE, &error);
    std::string scheme = uri ? g_uri_get_scheme(uri) : "";
    const char* host = uri ? g_uri_get_host(uri) : nullptr;
    bool web = scheme == "http" || scheme == "https";
    bool allowed = (web && host && *host) || scheme == "mailto" || scheme == "tel";
    if (uri) g_uri_unref(uri);
    g_clear_error(&error);
    if (!allowed) {
        send_reply(call, CommandReply::failure(std::string("URL not allowed by the opener's scope: ") + url));
    } else if (!g_app_info_launch_default_for_uri(url, nullptr, &error)) {
        send_reply(call, CommandReply::failure(std::string("Failed to open URL: ") + error->message));
        g_clear_error(&error);
    } else {
        send_reply(call, CommandReply::success(nullptr));
    }
    g_free(url);
    return TRUE;
}

void send_queued_events() {
    std::deque<std::string> scripts;
    WebKitWebView* view;
    {
        std::lock_guard lock(events->mutex);
        scripts.swap(events->scripts);
        events->scheduled = false;
        view = events->view;
    }
    for (const std::string& script : scripts) {
        if (!view || !is_app_uri(webkit_web_view_get_uri(view))) break;
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

gboolean drain_events(gpointer) {
    guarded("sending events to the page", send_queued_events);
    return G_SOURCE_REMOVE;
}

void emit_event(const std::string& event, const nlohmann::json& payload) {
    const auto replace = nlohmann::json::error_handler_t::replace;
    std::string script = "window.__KIV_HOST_EVENT__ && window.__KIV_HOST_EVENT__(" +
                         nlohmann::json(event).dump(-1, ' ', false, replace) + "," +
                         payload.dump(-1, ' ', false, replace) + ")";
    std::lock_guard lock(events->mutex);
    events->scripts.push_back(std::move(script));
    if (!events->scheduled) {
        events->scheduled = true;
        g_idle_add(drain_events, nullptr);
    }
}

// The native save dialog, modal to the window; `done` runs when it closes.
void choose_save_path(GtkWindow* window, const SaveDialogRequest& request, SavePathChosen done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), window, GTK_FILE_CHOOSER_ACTION_SAVE, "_Enregistrer", "_Annuler");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
    for (const SaveFilter& f : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
    auto* callback = new SavePathChosen(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         std::unique_ptr<SavePathChosen> done(static_cast<SavePathChosen*>(data));
                         guarded("the save dialog's answer", [&] {
                             std::optional<std::filesystem::path> chosen;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                                     chosen = std::filesystem::path(path);
                                     g_free(path);
                                 }
                             }
                             (*done)(chosen);
                         });
                         g_object_unref(d);
                     }),
                     callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// How a download of the web view failed, sorted from the engine's error: a
// Blob it does not know or cannot read (its own error domain, with no text),
// a write it gave up ("Load request cancelled"), its network process gone.
DownloadFailure download_failure_of(const GError* error) {
    if (!error) return {DownloadFailureKind::other, {}};
    DownloadFailure failure{DownloadFailureKind::other, error->message ? error->message : ""};
    constexpr int blob_not_found = 1;
    if (g_strcmp0(g_quark_to_string(error->domain), "WebKitBlobResource") == 0)
        failure.kind =
            error->code == blob_not_found ? DownloadFailureKind::blob_missing : DownloadFailureKind::blob_unreadable;
    else if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
             g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_DESTINATION))
        failure.kind = DownloadFailureKind::write_stopped;
    else if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_NETWORK))
        failure.kind = DownloadFailureKind::engine_gone;
    std::fprintf(stderr, "kiv: download failed (%s %d): %s\n", g_quark_to_string(error->domain), error->code,
                 failure.text.c_str());
    return failure;
}

// Follows a download to its end: `destination` gives the address it writes
// to (nothing: it is cancelled), asked when the engine knows the suggested
// name; `done` runs once, on the main loop, after "finished", which ends
// every download ("failed" comes before it), or when the engine's network
// process that runs it has ended (the engine then says nothing more of it).
struct Followed {
    std::function<std::optional<std::string>(WebKitDownload*, const char* suggested)> destination;
    std::function<void(std::optional<DownloadFailure>)> done;
    std::optional<DownloadFailure> failure;
    std::vector<pid_t> network{};  // the engine's network processes when it began
};

// The downloads under way, both kinds: the close cancels those that outlast its wait.
std::map<WebKitDownload*, Followed*>& live_downloads() {
    static auto* const live = new std::map<WebKitDownload*, Followed*>;
    return *live;
}

constexpr std::string_view NETWORK_PROCESS_NAME = "WebKitNetworkPr";  // as /proc shortens it

void end_download(WebKitDownload* download) {
    auto it = live_downloads().find(download);
    if (it == live_downloads().end()) return;
    std::unique_ptr<Followed> followed(it->second);
    live_downloads().erase(it);
    g_signal_handlers_disconnect_by_data(download, followed.get());
    guarded("the end of a download", [&] { followed->done(followed->failure); });
    g_object_unref(download);
}

// While downloads run: one whose network processes have all ended fails.
gboolean watch_network_process(gpointer) {
    return guarded("watching the downloads", gboolean(G_SOURCE_REMOVE), []() -> gboolean {
        if (live_downloads().empty()) return G_SOURCE_REMOVE;
        const auto running = os::running_children_named(NETWORK_PROCESS_NAME);
        std::vector<WebKitDownload*> orphans;
        for (const auto& [download, followed] : live_downloads()) {
            const bool alive = std::ranges::any_of(
                followed->network, [&](pid_t pid) { return std::ranges::find(running, pid) != running.end(); });
            if (!followed->network.empty() && !alive) orphans.push_back(download);
        }
        for (WebKitDownload* download : orphans) {
            live_downloads()[download]->failure = DownloadFailure{DownloadFailureKind::engine_gone, {}};
            end_download(download);
        }
        return live_downloads().empty() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    });
}

void follow_download(WebKitDownload* download, Followed* followed) {
    g_object_ref(download);
    followed->network = os::running_children_named(NETWORK_PROCESS_NAME);
    if (live_downloads().empty()) g_timeout_add(500, watch_network_process, nullptr);
    live_downloads().emplace(download, followed);
    webkit_download_set_allow_overwrite(download, TRUE);  // the file there is the temporary file reserved for it
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer data) -> gboolean {
                         return guarded("a download's destination", TRUE, [&] {
                             auto* followed = static_cast<Followed*>(data);
                             if (auto uri = followed->destination(d, suggested))
                                 webkit_download_set_destination(d, uri->c_str());
                             else
                                 webkit_download_cancel(d);
                             return TRUE;
                         });
                     }),
                     followed);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer data) {
                         auto* followed = static_cast<Followed*>(data);
                         if (!followed->failure) followed->failure = download_failure_of(error);
                     }),
                     followed);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) { end_download(d); }), followed);
}

std::optional<std::string> file_uri(const std::filesystem::path& path) {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return std::nullopt;
    std::string text(uri);
    g_free(uri);
    return text;
}

// The web view downloads `url` into `destination` (replacing the empty file
// reserved there). A blob: address is read from WebKit's own store of the
// page's Blobs: the bytes never pass through the page or this process.
void download_into(WebKitWebView* view, const std::string& url, const std::filesystem::path& destination,
                   DownloadDone done) {
    auto uri = file_uri(destination);
    if (!uri) return done(DownloadFailure{DownloadFailureKind::other, "invalid destination"});
    WebKitDownload* download = webkit_web_view_download_uri(view, url.c_str());
    g_object_set_data(G_OBJECT(download), "kiv-host-download", GINT_TO_POINTER(1));
    follow_download(download, new Followed{[uri = *uri](WebKitDownload*, const char*) { return uri; }, std::move(done),
                                           std::nullopt});
    g_object_unref(download);  // follow_download holds it to its end
}

// The user's download folder: XDG's, else ~/Downloads.
std::filesystem::path download_folder() {
    if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); xdg && *xdg) return xdg;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// A download the page starts itself (an <a download> of a Blob) goes to the
// download folder under a free name, never over an existing file; its end
// reaches the page as "download-finished" {url, path} or "download-failed"
// {url, reason}, by the address the page downloaded.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    guarded("a download of the page", [&] {
        if (g_object_get_data(G_OBJECT(download), "kiv-host-download")) return;  // a save of the host's own
        struct Page {
            std::string url;
            std::optional<DownloadTarget> target;
            std::optional<std::string> refusal;
        };
        auto page = std::make_shared<Page>();
        page->url = webkit_uri_request_get_uri(webkit_download_get_request(download));
        auto destination = [page](WebKitDownload* d, const char* suggested) -> std::optional<std::string> {
            WebKitURIResponse* response = webkit_download_get_response(d);
            const guint64 size = response ? webkit_uri_response_get_content_length(response) : 0;
            auto target = begin_page_download(download_folder(), suggested ? suggested : "", size);
            if (!target) {
                page->refusal = target.error();
                return std::nullopt;
            }
            page->target = *target;
            auto uri = file_uri(target->file.temp);
            if (!uri) page->refusal = std::string(WRITE_FAILED_TEXT) + "invalid destination";
            return uri;
        };
        auto done = [page](std::optional<DownloadFailure> failure) {
            auto report = [page](const std::expected<std::string, std::string>& saved) {
                if (saved)
                    emit_event("download-finished", {{"url", page->url}, {"path", *saved}});
                else
                    emit_event("download-failed", {{"url", page->url}, {"reason", saved.error()}});
            };
            if (!page->target)
                return report(std::unexpected(page->refusal.value_or(
                    std::string(WRITE_FAILED_TEXT) +
                    download_failure_reason(failure.value_or(DownloadFailure{}), download_folder(), 0, std::nullopt))));
            if (page->refusal) failure = DownloadFailure{DownloadFailureKind::other, *page->refusal};
            std::thread([page, failure, report] {
                guarded("finishing a download of the page",
                        [&] { report(finish_downloaded_audio(*page->target, failure)); });
            }).detach();
        };
        follow_download(download, new Followed{destination, done, std::nullopt});
    });
}

// The close waits for the saves under way: see hold_close_for_saves.
constexpr gint64 SAVES_WAIT_US = 30 * G_USEC_PER_SEC;
constexpr gint64 CANCEL_WAIT_US = 5 * G_USEC_PER_SEC;

struct CloseWait {
    GtkWindow* window = nullptr;
    gint64 deadline = 0;
    bool cancelled = false;
    bool over = false;
};
CloseWait close_wait;

gboolean check_saves_on_close(gpointer) {
    return guarded("waiting for the saves on close", gboolean(G_SOURCE_REMOVE), []() -> gboolean {
        if (saves_in_flight() > 0 && g_get_monotonic_time() < close_wait.deadline) return G_SOURCE_CONTINUE;
        if (saves_in_flight() > 0 && !close_wait.cancelled) {
            // Too long: the downloads stop (the engine removes what it wrote)
            // and get a moment to say so.
            close_wait.cancelled = true;
            close_wait.deadline = g_get_monotonic_time() + CANCEL_WAIT_US;
            std::vector<WebKitDownload*> running;
            for (const auto& entry : live_downloads()) running.push_back(entry.first);
            for (WebKitDownload* d : running) webkit_download_cancel(d);
            return G_SOURCE_CONTINUE;
        }
        abandon_saves_in_flight();
        close_wait.over = true;
        gtk_window_close(close_wait.window);
        return G_SOURCE_REMOVE;
    });
}

}  // namespace

bool hold_close_for_saves(GtkWindow* window) {
    if (close_wait.over) return false;
    close_saves();
    if (close_wait.window) return true;  // already waiting
    if (saves_in_flight() == 0) {
        close_wait.over = true;
        return false;
    }
    close_wait.window = window;
    close_wait.deadline = g_get_monotonic_time() + SAVES_WAIT_US;
    gtk_widget_hide(GTK_WIDGET(window));
    g_timeout_add(100, check_saves_on_close, nullptr);
    return true;
}

// <folder of the executable>/resources.
std::filesystem::path application_resources() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("resources") : exe.parent_path() / "resources";
}

void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view, GtkWindow* window,
                    const AppConfig& config) {
    auto* bridge = new Bridge;  // lives as long as the window
    bridge->view = view;
    bridge->window = window;
    bridge->host.update_server = config.update_server;
    bridge->host.resources = application_resources();
    bridge->host.emit = emit_event;
    // The backend's own end (a crash, a kill) reaches the page as an event.
    set_backend_event_sink(emit_event);
    bridge->host.choose_save_path = [window](const SaveDialogRequest& request, SavePathChosen done) {
        choose_save_path(window, request, std::move(done));
    };
    bridge->host.download = [view](const std::string& url, const std::filesystem::path& destination,
                                   DownloadDone done) { download_into(view, url, destination, std::move(done)); };
    g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(on_download_started), nullptr);
    {
        std::lock_guard lock(events->mutex);
        events->view = view;
    }
    // Events that arrive after the view is gone are dropped.
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer) {
                         std::lock_guard lock(events->mutex);
                         if (events->view == reinterpret_cast<WebKitWebView*>(gone)) events->view = nullptr;
                     }),
                     nullptr);

    static const char* const allow[] = {"kiv://localhost/*", nullptr};
    std::string source(bridge_script());
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);

    g_signal_connect(manager, "script-message-with-reply-received::kivInvoke", G_CALLBACK(on_invoke), bridge);
    g_signal_connect(manager, "script-message-with-reply-received::kivOpen", G_CALLBACK(on_open), bridge);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "kivInvoke", nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "kivOpen", nullptr);
}

}  // namespace kiv::shell
