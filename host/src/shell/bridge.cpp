// The page bridge: window.__KIV_HOST__ in the page, two script message
// handlers here. Invocations are dispatched one at a time in arrival order:
// a sync command that waits (the save dialog) holds the next ones back until
// it has replied; a worker command replies from its thread later without
// holding them. Events from any thread reach the page in order through the
// main loop.
#include <openssl/evp.h>

#include <climits>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/backend_process.h"
#include "core/dispatcher.h"
#include "shell/shell.h"

namespace kiv::shell {

namespace {

struct PendingCall {
    Invocation invocation;
    WebKitScriptMessageReply* reply;  // owned (ref'ed)
    JSCContext* context;              // owned (ref'ed), builds the reply value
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

// The reply as the page's bridge reads it: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}. Callable from any thread.
std::string reply_text(const CommandReply& reply) {
    return reply.ok ? "{\"ok\":true,\"value\":" + reply_value_json(reply) + "}"
                    : "{\"ok\":false,\"error\":" + reply_value_json(reply) + "}";
}

void send_reply_text(PendingCall& call, const std::string& text) {
    JSCValue* value = jsc_value_new_from_json(call.context, text.c_str());
    if (!value) value = jsc_value_new_from_json(call.context, "{\"ok\":false,\"error\":\"reply could not be encoded\"}");
    webkit_script_message_reply_return_value(call.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(call.reply);
    g_object_unref(call.context);
}

void send_reply(PendingCall& call, const CommandReply& reply) { send_reply_text(call, reply_text(reply)); }

void pump(Bridge* bridge);

// Runs `fn` on the main loop, from any thread.
template <class F>
void on_main_loop(F fn) {
    auto* heap = new F(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<F*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<F*>(data); });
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
        if (!dispatch_command(std::move(call->invocation), bridge->host, reply)) {
            send_reply(*call, CommandReply::failure(command_not_found_text(name)));
        }
    }
}

// Appends the bytes of base64 chunks (a JS array of strings) to `out`. Each
// chunk's text is taken as bytes (the cheapest way out of the JS value) and
// decoded straight into its place; every chunk but the last has the same
// size, so the first one sizes the buffer for all of them (no regrowth).
bool decode_chunks(JSCValue* chunks, std::vector<std::uint8_t>& out) {
    if (!jsc_value_is_array(chunks)) return false;
    JSCValue* length_value = jsc_value_object_get_property(chunks, "length");
    int count = jsc_value_to_int32(length_value);
    g_object_unref(length_value);
    for (int i = 0; i < count; ++i) {
        JSCValue* chunk = jsc_value_object_get_property_at_index(chunks, static_cast<guint>(i));
        GBytes* text = jsc_value_is_string(chunk) ? jsc_value_to_string_as_bytes(chunk) : nullptr;
        g_object_unref(chunk);
        if (!text) return false;
        gsize length = 0;
        const auto* chars = static_cast<const unsigned char*>(g_bytes_get_data(text, &length));
        const std::size_t padding = (length > 0 && chars[length - 1] == '=') + (length > 1 && chars[length - 2] == '=');
        const std::size_t decoded = length / 4 * 3;
        if (i == 0) out.reserve(decoded * static_cast<std::size_t>(count));
        const std::size_t at = out.size();
        out.resize(at + decoded);
        const bool ok = length % 4 == 0 && length <= INT_MAX &&
                        EVP_DecodeBlock(out.data() + at, chars, static_cast<int>(length)) == static_cast<int>(decoded);
        g_bytes_unref(text);
        if (!ok) return false;
        out.resize(at + decoded - padding);
    }
    return true;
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

// A message of the page, held until it is answered.
PendingCall take_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    return {{}, webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
}

// Answers the message with a refusal unless the view shows the application's
// own page; answers whether it may go on.
bool from_app_page(const Bridge* bridge, PendingCall& call, bool well_formed, const char* refusal) {
    if (is_app_uri(webkit_web_view_get_uri(bridge->view)) && well_formed) return true;
    send_reply(call, CommandReply::failure(refusal));
    return false;
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* bridge = static_cast<Bridge*>(data);
    PendingCall call = take_message(message, reply);
    if (!from_app_page(bridge, call, jsc_value_is_object(message), "invocation refused: not from the application's page"))
        return TRUE;
    Invocation& inv = call.invocation;
    inv.name = string_property(message, "cmd");
    JSCValue* raw = jsc_value_object_get_property(message, "raw");
    inv.bytes_payload = jsc_value_to_boolean(raw);
    g_object_unref(raw);
    try {
        std::string args = string_property(message, "args");
        inv.args = args.empty() ? nlohmann::json::object() : nlohmann::json::parse(args);
    } catch (const std::exception& e) {
        send_reply(call, CommandReply::failure(std::string("invalid args for command `") + inv.name + "`: " + e.what()));
        return TRUE;
    }
    JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
    if (jsc_value_is_object(bytes)) {
        char** keys = jsc_value_object_enumerate_properties(bytes);
        for (char** key = keys; key && *key; ++key) {
            JSCValue* chunks = jsc_value_object_get_property(bytes, *key);
            auto decoded = std::make_shared<std::vector<std::uint8_t>>();
            if (decode_chunks(chunks, *decoded)) inv.byte_args[*key] = std::move(decoded);
            g_object_unref(chunks);
        }
        g_strfreev(keys);
    }
    g_object_unref(bytes);
    bridge->queue.push_back(std::move(call));
    pump(bridge);
    return TRUE;
}

// The opener: http, https, mailto and tel addresses go to the user's default
// application; anything else is refused.
gboolean on_open(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* bridge = static_cast<Bridge*>(data);
    PendingCall call = take_message(message, reply);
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

gboolean drain_events(gpointer) {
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
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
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
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.c_str(), window,
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, "_Enregistrer", "_Annuler");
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
                         std::optional<std::filesystem::path> chosen;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                                 chosen = std::filesystem::path(path);
                                 g_free(path);
                             }
                         }
                         (*done)(chosen);
                         g_object_unref(d);
                     }),
                     callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The web view downloads `url` into `destination` (replacing the empty file
// reserved there); `done` runs once, on the main loop, when it has finished
// or failed. A blob: address is read from WebKit's own store of the page's
// Blobs: the bytes never pass through the page or this process.
void download_into(WebKitWebView* view, const std::string& url, const std::filesystem::path& destination,
                   DownloadDone done) {
    struct Pending {
        std::string destination_uri;
        DownloadDone done;
        std::optional<std::string> failure;
    };
    char* uri = g_filename_to_uri(destination.c_str(), nullptr, nullptr);
    if (!uri) return done(std::string("invalid destination"));
    auto* pending = new Pending{uri, std::move(done), std::nullopt};
    g_free(uri);
    WebKitDownload* download = webkit_web_view_download_uri(view, url.c_str());
    webkit_download_set_allow_overwrite(download, TRUE);
    g_signal_connect(download, "decide-destination", G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer data) -> gboolean {
                         webkit_download_set_destination(d, static_cast<Pending*>(data)->destination_uri.c_str());
                         return TRUE;
                     }),
                     pending);
    // "failed" comes before "finished", which ends every download.
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer data) {
                         static_cast<Pending*>(data)->failure = error ? error->message : "download failed";
                     }),
                     pending);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer data) {
                         std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                         g_signal_handlers_disconnect_by_data(d, data);
                         pending->done(pending->failure);
                         g_object_unref(d);
                     }),
                     pending);
}

}  // namespace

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
    bridge->host.download = [view](const std::string& url, const std::filesystem::path& destination, DownloadDone done) {
        download_into(view, url, destination, std::move(done));
    };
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
