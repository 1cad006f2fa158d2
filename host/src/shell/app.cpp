// Start-up: the configuration is built on its own thread (8 MiB stack), then
// the data folder's lock and a GtkApplication keyed by the application
// identifier guard the single instance and open the window `main`. A second
// start asks the running instance to show its window (the Show request of
// the interface <id>.Instance, answered only once the window is shown) and
// ends with status 0; its arguments are ignored. An instance whose close has
// begun never opens a window again: it answers Show with false and marks
// the data folder's lock, and a start then waits (at most CLOSE_WAIT) for it
// to end and starts as a first start does. When the running instance cannot
// be reached (no session bus, or it does not answer) or does not end, the
// start says why on standard error and in a dialog, and ends with status 0.
// SIGTERM, SIGINT and SIGHUP end Kiv through the window's close request.
#include <glib-unix.h>
#include <unistd.h>

#include <pthread.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/close_stop.h"
#include "core/data_dirs.h"
#include "core/data_lock.h"
#include "core/dispatcher.h"
#include "core/page_recovery.h"
#include "core/save_audio.h"
#include "core/stored_files.h"
#include "shell/shell.h"

namespace kiv::shell {

namespace {

struct App {
    const AppConfig* config = nullptr;
    ShellOptions options;
    GtkApplication* application = nullptr;
    GtkWindow* window = nullptr;  // null once destroyed
    WebKitWebView* view = nullptr;
    bool closing = false;   // the close has begun: no window opens any more
    int ending_signal = 0;  // the signal that asked for the close, if one did
    std::optional<std::chrono::steady_clock::time_point> last_page_end;
};

// Where the message shown after the page's web process ended twice lives;
// its link loads the page again.
constexpr const char* PAGE_STOPPED_URI = "kiv://localhost/page-stopped";

struct ContextBuild {
    AppConfig* config = nullptr;
    bool failed = false;
};

void* build_context(void* data) {
    auto* build = static_cast<ContextBuild*>(data);
    try {
        build->config = new AppConfig(build_app_config());
    } catch (...) {
        build->failed = true;
    }
    return nullptr;
}

// Runs build_app_config on a named thread with an 8 MiB stack and waits for it.
const AppConfig* build_context_on_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    ContextBuild build;
    pthread_t thread;
    int error = pthread_create(&thread, &attr, build_context, &build);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
        std::exit(101);
    }
    pthread_setname_np(thread, "kiv-context");
    pthread_join(thread, nullptr);
    if (build.failed || !build.config) {
        std::fprintf(stderr, "the generated application context failed during its creation\n");
        std::exit(101);
    }
    return build.config;
}

bool navigation_allowed(const char* uri) {
    if (is_app_uri(uri)) return true;
    // An <a download> of the page's Blob reaches the web engine as a
    // navigation to the Blob's address, which it turns into a download
    // once the navigation is allowed. The main frame never shows it: see
    // the response's decision below.
    return uri && is_app_blob_url(uri);
}

gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // The main frame shows the application's own pages only. A Blob of
        // the page that the engine would show in its place (an <a download>
        // whose name it could not use, one with a line break) is downloaded
        // as the page's downloads are, and the page stays with its bridge.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (webkit_response_policy_decision_is_main_frame_main_resource(response) && !is_app_uri(uri)) {
            if (uri && is_app_blob_url(uri))
                webkit_policy_decision_download(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!navigation_allowed(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    return guarded("a navigation decision", FALSE, [&] { return decide_policy(decision, type); });
}

// Only microphone capture, only for the application's own page.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    return guarded("a permission request", FALSE, [&] {
        bool allow = false;
        if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
            auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
            allow = webkit_user_media_permission_is_for_audio_device(media) &&
                    !webkit_user_media_permission_is_for_video_device(media) &&
                    is_app_uri(webkit_web_view_get_uri(view));
        }
        if (allow)
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        return TRUE;
    });
}

// The close has begun: from now on this instance opens no window and
// answers show requests with false, and the data folder's lock tells a
// start that this process is closing, so that it waits for its end.
void begin_close(App* app) {
    app->closing = true;
    if (auto data = app_data_dir()) mark_data_folder_closing(*data);
}

// A close request stops the engines first; the close itself goes on once
// the saves under way have ended. A backend start still running on its
// worker thread ends first, so that the backend it starts is stopped too.
// A close held for the saves comes back here once they have ended: the
// engines were stopped the first time.
gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* app = static_cast<App*>(data);
    if (!app->closing) {
        begin_close(app);
        guarded("stopping the engines on close", [] {
            close_backend_commands(std::chrono::seconds(30));
            stop_children_on_close();
        });
    }
    return guarded("waiting for the saves on close", FALSE, [&] { return hold_close_for_saves(GTK_WINDOW(window)); });
}

// SIGTERM (a session's log-out), SIGINT (Ctrl-C) and SIGHUP, on the main
// loop: the window is asked to close, exactly as its close button asks, so
// the engines stop and saves end as on any close; run_app then ends the
// process by the same signal. A signal that comes while the window closes is
// ignored: the close is bounded and stops the engines, which ending at once
// would leave running.
struct EndSignal {
    App* app;
    int signal;
};

gboolean on_end_signal(gpointer data) {
    guarded("an ending signal", [&] {
        const auto* ending = static_cast<EndSignal*>(data);
        App* app = ending->app;
        const char* name = sigabbrev_np(ending->signal);
        if (app->closing || app->ending_signal != 0) {
            std::fprintf(stderr, "[kiv] SIG%s during the close: ignored, the close goes on\n", name);
            return;
        }
        app->ending_signal = ending->signal;
        std::fprintf(stderr, "[kiv] SIG%s: closing the window\n", name);
        if (app->window) {
            gtk_window_close(app->window);
        } else {
            begin_close(app);
            g_application_quit(G_APPLICATION(app->application));
        }
    });
    return G_SOURCE_CONTINUE;
}

void route_end_signals(App* app) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_end_signal, new EndSignal{app, signal});
}

constexpr const char* PAGE_STOPPED_HTML = R"(<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Kiv</title><style>
body { font: 16px system-ui, sans-serif; color: #1f2430; background: #f6f7f9; margin: 0;
       display: flex; align-items: center; justify-content: center; min-height: 100vh; }
main { max-width: 34em; padding: 2em; text-align: center; }
p { margin: 0 0 .6em; } .en { color: #5a6070; }
a { display: inline-block; margin-top: 1.2em; padding: .6em 1.4em; border-radius: 6px;
    background: #2f5bd3; color: #fff; text-decoration: none; }
</style></head><body><main>
<p>La page de Kiv s'est arrêtée deux fois en moins d'une minute.</p>
<p>Rechargez-la, ou fermez la fenêtre pour quitter Kiv.</p>
<p class="en" lang="en">Kiv's page stopped twice in less than a minute.
Reload it, or close the window to quit Kiv.</p>
<a id="reload" href="kiv://localhost/">Recharger · <span lang="en">Reload</span></a>
</main></body></html>)";

// The page's web process ended without the host asking (a crash, the memory
// limit): the page is loaded again, or, at a second end within a minute, the
// window shows its message with a reload link. When the message itself ends,
// nothing more is tried: reloading it would only repeat the end.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    guarded("the end of the page's web process", [&] {
        auto* app = static_cast<App*>(data);
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || app->closing) return;  // the host's own
        const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit exceeded" : "crashed";
        const char* uri = webkit_web_view_get_uri(view);
        if (uri && std::strcmp(uri, PAGE_STOPPED_URI) == 0) {
            std::fprintf(stderr, "[kiv] The web process of the page's message ended (%s)\n", why);
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        const PageRecovery answer = page_recovery_after_end(app->last_page_end, now);
        app->last_page_end = now;
        if (answer == PageRecovery::reload) {
            std::fprintf(stderr, "[kiv] The page's web process ended (%s): loading the page again\n", why);
            webkit_web_view_load_uri(view, (std::string(APP_ORIGIN) + "/").c_str());
        } else {
            std::fprintf(stderr, "[kiv] The page's web process ended again (%s): showing the message\n", why);
            webkit_web_view_load_alternate_html(view, PAGE_STOPPED_HTML, PAGE_STOPPED_URI, nullptr);
        }
    });
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* app = static_cast<App*>(data);
    gtk_window_present(app->window);
    return app->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    guarded("an automation session", [&] {
        auto* app = static_cast<App*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, app->config->product_name.c_str());
        webkit_application_info_set_version(info, app->config->version.major, app->config->version.minor,
                                            app->config->version.patch);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
    });
}

void set_window_icon(GtkWindow* window) {
    auto png = window_icon_png();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
    }
    g_object_unref(loader);
}

// The web view's own files go to private folders named after the
// application identifier; without them WebKit would fill <data>. When they
// cannot be made (no home folder), the web view keeps its data in memory.
WebKitWebContext* make_web_context() {
    auto folders = prepare_web_view_folders();
    if (!folders)
        std::fprintf(stderr, "the web view's folders could not be prepared (%s): its data stays in memory\n",
                     folders.error().c_str());
    WebKitWebsiteDataManager* data =
        folders ? webkit_website_data_manager_new("base-data-directory", folders->data.c_str(), "base-cache-directory",
                                                  folders->cache.c_str(), nullptr)
                : webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    return context;  // lives as long as the process
}

void open_main_window(GtkApplication* application, App* app) {
    const AppConfig& cfg = *app->config;
    WebKitWebContext* context = make_web_context();
    register_app_scheme(context, cfg);
    if (app->options.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), app);
    }

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // The page starts audio on its own: continuous reading plays each segment
    // when the previous one ends, seconds after the click that started it.
    // WebKit's default refuses audible playback outside a user gesture.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              manager, "is-controlled-by-automation", app->options.automation,
                                              "website-policies", policies, nullptr));
    g_object_unref(policies);
    g_object_unref(manager);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window), cfg.window.title.c_str());
    gtk_widget_set_size_request(GTK_WIDGET(view), cfg.window.inner_width, cfg.window.inner_height);
    gtk_window_set_resizable(GTK_WINDOW(window), cfg.window.resizable);
    set_window_icon(GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    app->window = GTK_WINDOW(window);
    app->view = view;

    install_bridge(webkit_web_view_get_user_content_manager(view), view, GTK_WINDOW(window), cfg);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), app);
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_window_close), window);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), app);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* app = static_cast<App*>(data);
                         app->window = nullptr;
                         app->view = nullptr;
                     }),
                     app);

    webkit_web_view_load_uri(view, (std::string(APP_ORIGIN) + "/").c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
}

// A second start: show the window and give it the focus, unless minimized.
void on_second_instance(App* app) {
    if (!app->window) return;
    gtk_widget_show(GTK_WIDGET(app->window));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(app->window));
    bool minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    if (!minimized) gtk_window_present(app->window);
}

// Shows the window (opening it when there is none), unless the close has
// begun: then nothing opens, and the answer is false.
bool show_window(App* app) {
    if (app->closing) {
        std::fprintf(stderr, "[kiv] A request to show the window came during the close: no window opens\n");
        return false;
    }
    if (app->window)
        on_second_instance(app);
    else
        open_main_window(app->application, app);
    return true;
}

void on_activate(GtkApplication*, gpointer data) {
    auto* app = static_cast<App*>(data);
    guarded("opening the window", [&] { show_window(app); });
}

// --- The Show request of <id>.Instance -------------------------------------
//
// GtkApplication's own Activate request is answered before anyone knows
// whether a window opened; Show is answered with whether it did. It is
// exported before the application's bus name is taken, so no start finds the
// name without it.

App* g_instance_app = nullptr;  // the application whose window Show shows
guint g_instance_registration = 0;

std::string instance_interface(const std::string& app_id) { return app_id + ".Instance"; }

// Answered on the main loop after what is already pending there: a close
// request that came first (the window manager's, a signal's) is handled
// before, and Show then answers false.
gboolean answer_show(gpointer data) {
    auto* invocation = static_cast<GDBusMethodInvocation*>(data);
    const bool shown = guarded("showing the window", false, [] { return show_window(g_instance_app); });
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", shown));
    return G_SOURCE_REMOVE;
}

void on_instance_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer) {
    if (std::strcmp(method, "Show") != 0 || !g_instance_app) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "unknown method %s", method);
        return;
    }
    // The display's events sent before this request reach the queue first.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, answer_show, invocation, nullptr);
}

struct KivApplication {
    GtkApplication parent_instance;
};
struct KivApplicationClass {
    GtkApplicationClass parent_class;
};
G_DEFINE_TYPE(KivApplication, kiv_application, GTK_TYPE_APPLICATION)

gboolean kiv_application_dbus_register(GApplication* application, GDBusConnection* connection, const gchar* path,
                                       GError** error) {
    auto* parent = G_APPLICATION_CLASS(kiv_application_parent_class);
    if (parent->dbus_register && !parent->dbus_register(application, connection, path, error)) return FALSE;
    const std::string interface = instance_interface(g_application_get_application_id(application));
    const std::string xml = "<node><interface name='" + interface +
                            "'><method name='Show'><arg type='b' name='shown' direction='out'/></method>"
                            "</interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), error);
    if (!node) return FALSE;
    static const GDBusInterfaceVTable vtable = {on_instance_call, nullptr, nullptr, {}};
    g_instance_registration =
        g_dbus_connection_register_object(connection, path, node->interfaces[0], &vtable, nullptr, nullptr, error);
    g_dbus_node_info_unref(node);
    return g_instance_registration != 0;
}

void kiv_application_dbus_unregister(GApplication* application, GDBusConnection* connection, const gchar* path) {
    if (g_instance_registration != 0) g_dbus_connection_unregister_object(connection, g_instance_registration);
    g_instance_registration = 0;
    auto* parent = G_APPLICATION_CLASS(kiv_application_parent_class);
    if (parent->dbus_unregister) parent->dbus_unregister(application, connection, path);
}

void kiv_application_class_init(KivApplicationClass* klass) {
    G_APPLICATION_CLASS(klass)->dbus_register = kiv_application_dbus_register;
    G_APPLICATION_CLASS(klass)->dbus_unregister = kiv_application_dbus_unregister;
}

void kiv_application_init(KivApplication*) {}

// What a start learnt from the session bus about a running instance.
enum class Handover { handed_over, closing, no_instance, no_answer, no_bus };

// The session bus's address, only when one is configured: a bus is never
// launched for the question.
std::string session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::string socket = std::string(runtime) + "/bus";
        if (::access(socket.c_str(), F_OK) == 0) return "unix:path=" + socket;
    }
    return {};
}

// Asks the owner of the application's name on the session bus to show its
// window (Show; Activate for an instance of an earlier version), on a thread
// of its own: an unreachable bus or a frozen instance costs at most `limit`.
Handover hand_over_to_running_instance(const std::string& app_id, std::chrono::milliseconds limit) {
    struct Answer {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Handover> result;
    };
    auto answer = std::make_shared<Answer>();
    const std::string address = session_bus_address();
    if (address.empty()) return Handover::no_bus;
    const int call_ms = static_cast<int>(limit.count());
    auto ask = [answer, address, app_id, call_ms] {
        Handover result = Handover::no_bus;
        GError* error = nullptr;
        GDBusConnection* bus =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &error);
        g_clear_error(&error);
        if (bus) {
            GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "NameHasOwner",
                                                          g_variant_new("(s)", app_id.c_str()), G_VARIANT_TYPE("(b)"),
                                                          G_DBUS_CALL_FLAGS_NONE, call_ms, nullptr, &error);
            g_clear_error(&error);
            gboolean has_owner = FALSE;
            if (owned) {
                g_variant_get(owned, "(b)", &has_owner);
                g_variant_unref(owned);
            }
            result = !owned ? Handover::no_bus : has_owner ? Handover::no_answer : Handover::no_instance;
            if (has_owner) {
                std::string path = "/" + app_id;
                for (char& c : path) c = c == '.' ? '/' : c == '-' ? '_' : c;
                GVariant* shown = g_dbus_connection_call_sync(
                    bus, app_id.c_str(), path.c_str(), instance_interface(app_id).c_str(), "Show", nullptr,
                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, call_ms, nullptr, &error);
                const bool no_show = !shown && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                                                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                                                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT));
                g_clear_error(&error);
                if (shown) {
                    gboolean yes = FALSE;
                    g_variant_get(shown, "(b)", &yes);
                    g_variant_unref(shown);
                    result = yes ? Handover::handed_over : Handover::closing;
                } else if (no_show) {
                    // An instance of an earlier version knows only GtkApplication's request.
                    GVariantBuilder platform;
                    g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
                    GVariant* activated =
                        g_dbus_connection_call_sync(bus, app_id.c_str(), path.c_str(), "org.gtk.Application",
                                                    "Activate", g_variant_new("(a{sv})", &platform), nullptr,
                                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, call_ms, nullptr, &error);
                    g_clear_error(&error);
                    if (activated) {
                        g_variant_unref(activated);
                        result = Handover::handed_over;
                    }
                }
            }
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        std::lock_guard lock(answer->mutex);
        answer->result = result;
        answer->done.notify_all();
    };
    try {
        std::thread([ask] { guarded("asking the running instance", ask); }).detach();
    } catch (const std::system_error&) {
        return Handover::no_bus;  // no thread to ask from: the data folder's lock still decides
    }
    std::unique_lock lock(answer->mutex);
    answer->done.wait_for(lock, limit + std::chrono::milliseconds(500), [&] { return answer->result.has_value(); });
    return answer->result.value_or(Handover::no_answer);
}

// A start that cannot open its window: says why on standard error and in a
// dialog (when there is a display), then ends with status 0. SIGTERM, SIGINT
// and SIGHUP close the dialog.
[[noreturn]] void refuse_start(const std::string& why_en, const std::string& why_fr) {
    std::fprintf(stderr, "kiv: %s; this start opens no window.\n", why_en.c_str());
    std::fflush(stderr);
    if (gtk_init_check(nullptr, nullptr)) {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE,
                                                   "%s", why_fr.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", why_en.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), "Kiv");
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            g_unix_signal_add(
                signal,
                +[](gpointer dialog) -> gboolean {
                    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
                    return G_SOURCE_CONTINUE;
                },
                dialog);
        gtk_dialog_run(GTK_DIALOG(dialog));
    }
    std::_Exit(0);  // the question's thread may still wait on the bus
}

// How long a start waits for a closing instance to end (its close waits for
// a running command, stops both services and ends the saves under way), and
// for a bus name to be let go by an instance that has ended.
constexpr std::chrono::seconds CLOSE_WAIT{45};
constexpr std::chrono::seconds NAME_WAIT{3};

// One Kiv per data folder, and one per session bus: a second start hands
// over to the running instance and ends; a start during a close waits for
// the closing instance to end. Returns when this start is the one.
void guard_single_instance(const std::string& app_id) {
    auto data = app_data_dir();
    const auto began = std::chrono::steady_clock::now();
    bool said_waiting = false;
    for (;;) {
        const Handover handover = hand_over_to_running_instance(app_id, std::chrono::seconds(2));
        if (handover == Handover::handed_over) {
            std::fflush(stderr);
            std::_Exit(0);
        }
        // Read after the question: a close that began while it waited for
        // its answer is marked by then.
        std::optional<DataLockError> taken;
        if (data) {
            if (auto locked = lock_data_folder(*data); !locked && locked.error().busy) taken = locked.error();
        }
        if (!taken && (handover == Handover::no_instance || handover == Handover::no_bus)) return;
        const bool closing = handover == Handover::closing || (taken && taken->closing);
        const auto waited = std::chrono::steady_clock::now() - began;
        // A name still held without an answer once the lock is free: an
        // instance that has just ended, whose name the bus lets go of now.
        if ((closing && waited < CLOSE_WAIT) || (!taken && handover == Handover::no_answer && waited < NAME_WAIT)) {
            if (closing && !said_waiting)
                std::fprintf(stderr,
                             "kiv: the running Kiv is closing; this start opens its window once it has ended\n");
            said_waiting = said_waiting || closing;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        const std::string folder = data ? data->string() : std::string();
        const std::string holder = taken && taken->holder > 0 ? " (pid " + std::to_string(taken->holder) + ")" : "";
        if (closing)
            refuse_start("Kiv is still closing on the data folder " + folder + holder + " after " +
                             std::to_string(CLOSE_WAIT.count()) + " s",
                         "Kiv se ferme encore sur le dossier de données " + folder + holder + " après " +
                             std::to_string(CLOSE_WAIT.count()) + " s. Attendez qu'il se termine, puis relancez Kiv.");
        if (taken) {
            const bool silent = handover == Handover::no_answer;
            refuse_start("Kiv is already running on the data folder " + folder + holder +
                             (silent ? " and does not answer" : " and cannot be reached"),
                         "Kiv est déjà ouvert sur le dossier de données " + folder + holder +
                             (silent ? " mais ne répond pas." : " mais ne peut pas être joint.") +
                             " Fermez-le, puis relancez Kiv.");
        }
        refuse_start("a running Kiv holds the session bus name " + app_id + " but does not answer",
                     "Un Kiv ouvert détient le nom " + app_id +
                         " sur le bus de session mais ne répond pas. Fermez-le, puis relancez Kiv.");
    }
}

}  // namespace

int run_app(int argc, char** argv) {
    // The application takes no arguments; only the automation switch of the
    // test harness is recognised, and only in the environment the harness
    // sets; everything else is ignored.
    auto* app = new App;
    const char* harness = std::getenv(AUTOMATION_ENVIRONMENT);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation-mode") == 0 && harness && std::strcmp(harness, "1") == 0)
            app->options.automation = true;
    app->config = build_context_on_thread();
    // An earlier version let the web view make <data> readable by all.
    tighten_data_folder();

    guard_single_instance(app->config->identifier);

    g_set_prgname("kiv");
    g_set_application_name(app->config->product_name.c_str());
    auto* application =
        GTK_APPLICATION(g_object_new(kiv_application_get_type(), "application-id", app->config->identifier.c_str(),
                                     "flags", G_APPLICATION_DEFAULT_FLAGS, nullptr));
    app->application = application;
    g_instance_app = app;
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), app);
    // Registered here rather than in g_application_run, so that a name taken
    // by another instance since the guard is seen: that instance is asked to
    // show its window instead (a failed registration is reported by the run).
    if (g_application_register(G_APPLICATION(application), nullptr, nullptr) &&
        g_application_get_is_remote(G_APPLICATION(application))) {
        if (hand_over_to_running_instance(app->config->identifier, std::chrono::seconds(2)) == Handover::handed_over) {
            std::fflush(stderr);
            std::_Exit(0);
        }
        refuse_start("another Kiv took the session bus name " + app->config->identifier + " while this one started",
                     "Un autre Kiv a pris le nom " + app->config->identifier +
                         " sur le bus de session pendant ce démarrage. Relancez Kiv.");
    }
    route_end_signals(app);
    char* program_only[] = {argv[0], nullptr};
    int status = g_application_run(G_APPLICATION(application), 1, program_only);
    g_object_unref(application);
    if (status != 0) std::fprintf(stderr, "error while running the application (status %d)\n", status);
    if (app->ending_signal != 0) {
        // Closed for a signal: the process ends by it, as its sender expects.
        std::fflush(nullptr);
        std::signal(app->ending_signal, SIG_DFL);
        std::raise(app->ending_signal);
    }
    return status == 0 ? 0 : 101;
}

}  // namespace kiv::shell
