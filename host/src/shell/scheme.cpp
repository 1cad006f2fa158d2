// The `kiv` scheme: the interface's files from memory, with the content
// security policy on HTML, and the custom voices' files from the disk.
#include <cstring>
#include <string>

#include "core/custom_voices.h"
#include "core/stored_files.h"
#include "shell/shell.h"

namespace kiv::shell {

bool is_app_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    return u == APP_ORIGIN || (u.starts_with(APP_ORIGIN) && u[APP_ORIGIN.size()] == '/');
}

namespace {

// WebKit takes its own copy of the error, so it is freed here.
void finish_not_found(WebKitURISchemeRequest* request, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// A voice file: read whole on a worker thread (the window's loop goes on),
// then handed to WebKit from memory, which it passes to the page in large
// pieces (a file stream arrives in many small ones, several times slower).
void serve_voice(WebKitURISchemeRequest* request, const std::filesystem::path& path) {
    // The task's callback runs in the main context that started it, so WebKit is only called from
    // there, never from the worker. The task holds a reference on the request, because this
    // function returns before the file is read; both ends of the callback release it.
    GTask* task = g_task_new(
        nullptr, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
            auto* request = static_cast<WebKitURISchemeRequest*>(data);
            GError* error = nullptr;
            // Ownership of the bytes passes to the callback. Null means a failure with `error`
            // set; an empty file still gives bytes, of size zero, and is served.
            auto* bytes = static_cast<GBytes*>(g_task_propagate_pointer(G_TASK(result), &error));
            if (!bytes) {
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
                g_object_unref(request);
                return;
            }
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            WebKitURISchemeResponse* response =
                webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
            // The stream keeps its own reference on the bytes.
            g_bytes_unref(bytes);
            webkit_uri_scheme_response_set_content_type(response, "audio/wav");
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(headers, "Content-Type", "audio/wav");
            soup_message_headers_append(headers, "Cache-Control", "no-store");  // a voice saved again under its id
            // The response takes ownership of the headers, so they are not released below.
            webkit_uri_scheme_response_set_http_headers(response, headers);
            webkit_uri_scheme_request_finish_with_response(request, response);
            g_object_unref(response);
            g_object_unref(stream);
            g_object_unref(request);
        },
        g_object_ref(request));
    // The worker gets a copy of the path, since the caller's one may be gone before the thread
    // reads it.
    g_task_set_task_data(task, g_strdup(path.c_str()), g_free);
    g_task_run_in_thread(
        task, +[](GTask* task, gpointer, gpointer data, GCancellable*) {
            GFile* file = g_file_new_for_path(static_cast<const char*>(data));
            GError* error = nullptr;
            GBytes* bytes = g_file_load_bytes(file, nullptr, nullptr, &error);
            g_object_unref(file);
            if (bytes)
                g_task_return_pointer(task, bytes, reinterpret_cast<GDestroyNotify>(g_bytes_unref));
            else
                g_task_return_error(task, error);
        });
    // The running task keeps itself alive; only the creator's reference is dropped.
    g_object_unref(task);
}

// The host is checked before any path is looked up. The voice lookup then has three outcomes:
// nothing (not a voice's path, so the stored interface is asked), an error (a voice's path that
// cannot be served, which ends here) or a path to read.
void serve_file(WebKitURISchemeRequest* request, gpointer data) {
    const auto* config = static_cast<const AppConfig*>(data);
    if (!is_app_uri(webkit_uri_scheme_request_get_uri(request))) return finish_not_found(request, "unknown host");
    if (auto voice = voice_file_of_request(webkit_uri_scheme_request_get_path(request))) {
        if (!*voice) return finish_not_found(request, voice->error().c_str());
        return serve_voice(request, **voice);
    }
    auto file = serve_stored_file(stored_interface_files(), webkit_uri_scheme_request_get_path(request));
    if (!file) return finish_not_found(request, file.error().c_str());
    // The bytes move to the heap and the GBytes points into them without a copy. They are deleted
    // with its last reference, which the stream may hold long after this function returns.
    auto* bytes = new std::vector<std::uint8_t>(std::move(file->bytes));
    GBytes* body = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    // "text/html" becomes "text/html; charset=utf-8"; a type such as "image/png" stays as it is.
    std::string type = file->content_type + (file->content_type.starts_with("text/") ? "; charset=utf-8" : "");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (file->is_html)
        soup_message_headers_append(headers, "Content-Security-Policy", config->content_security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

// The body answers false on a normal end, also after "not found"; true can only come from the
// fallback after an exception. So the error below never finishes a request a second time.
void serve(WebKitURISchemeRequest* request, gpointer data) {
    // Every failure comes before the request is finished: it then ends with an error.
    if (guarded("serving a file of the interface", true, [&] {
            serve_file(request, data);
            return false;
        })) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the file could not be served");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

}  // namespace

// WebKit keeps the bare address of `config` and hands it to each request, with no destroy
// function: the configuration must outlive the context. The const removed for the C interface is
// put back in serve_file.
void register_app_scheme(WebKitWebContext* context, const AppConfig& config) {
    webkit_web_context_register_uri_scheme(context, std::string(APP_SCHEME).c_str(), serve,
                                           const_cast<AppConfig*>(&config), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(APP_SCHEME).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(APP_SCHEME).c_str());
}

}  // namespace kiv::shell
