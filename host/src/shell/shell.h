// The GTK/WebKit shell: one window `main` with a web view that shows the
// stored interface from kiv://localhost/, the page bridge, the save dialog and
// the stop of the engines on close. Everything here runs on the main thread
// unless a comment says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "core/config.h"

namespace kiv::shell {

// Runs `body` where GLib or GTK called us: no exception may unwind through
// their C frames (that ends the process). A failure is written to standard
// error and the callback answers `fallback`.
template <class R, class F>
R guarded(const char* where, R fallback, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kiv: %s failed: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "kiv: %s failed\n", where);
    }
    return fallback;
}

template <class F>
void guarded(const char* where, F&& body) noexcept {
    guarded(where, true, [&] {
        std::forward<F>(body)();
        return true;
    });
}

struct ShellOptions {
    // Lets a WebDriver session (WebKitWebDriver) drive the window.
    bool automation = false;
};

// The test harness sets this variable to 1; only then does "--automation-mode"
// open the window to a WebDriver session.
inline constexpr const char* AUTOMATION_ENVIRONMENT = "KIV_TEST_AUTOMATION";

// Process entry: builds the configuration, runs the application, answers the exit status.
int run_app(int argc, char** argv);

// Serves the stored interface on the `kiv` scheme.
void register_app_scheme(WebKitWebContext* context, const AppConfig& config);

// True when `uri` belongs to the application's own origin.
bool is_app_uri(const char* uri);

// Installs the page bridge (window.__KIV_HOST__, link clicks) into the view's
// content manager and answers its messages.
void install_bridge(WebKitUserContentManager* manager, WebKitWebView* view, GtkWindow* window, const AppConfig& config);

// At a close request, after the engines were stopped: while saves are under
// way (the host's and the page's downloads), the window is hidden and the
// close held (true) until they have ended, for at most 30 s; downloads still
// running then are cancelled and their temporary files removed, and the
// window is closed again (false from then on). New saves are refused.
bool hold_close_for_saves(GtkWindow* window);

}  // namespace kiv::shell

namespace kiv::shell {

// The bridge's page script (generated from bridge_script.js).
std::string_view bridge_script();

}  // namespace kiv::shell
