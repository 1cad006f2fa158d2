/*
 * Fetches the update document over HTTP and turns it into an UpdateManifest or a coded error text.
 * get_update_manifest runs one blocking libcurl transfer whose three callbacks share a Transfer:
 * on_header recognises the final response, on_body collects a bounded body, and on_progress
 * enforces the two time limits. When a callback stops the transfer, libcurl reports only a general
 * failure, so the flags left in Transfer tell the real cause and are examined before the result
 * code. An accepted body then goes through parse_update_manifest, and its download address through
 * is_https_address.
 */
#include "core/update_manifest.h"

#include <array>
#include <set>
#include <utility>

#include <curl/curl.h>

#include "core/download.h"
#include "core/json_describe.h"

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

// Thrown from the parser callback to leave nlohmann's parser at once. It is not derived from a
// standard exception, so it needs its own catch clause.
struct DuplicateKey {
    std::string key;
};

// Folds only `text` to lower case, so `prefix` must already be lower case. Just ASCII letters are
// folded, independent of the locale.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
    std::chrono::milliseconds phase_timeout;
    // The first wait is counted from construction, so name lookup, connection, TLS and any
    // redirects share one phase_timeout.
    Clock::time_point started = Clock::now();
    Clock::time_point headers_at{};
    bool headers_done = false;
    bool location_seen = false;
    long status = 0;
    bool status_refused = false;  // a final status outside 200..299: the body is not read
    int timed_out_phase = 0;      // 1: waiting for the response, 2: reading the body
    bool too_long = false;        // the body went past UPDATE_MANIFEST_MAX_BYTES
    std::string body;
    CURL* curl = nullptr;
};

// libcurl calls this once per header line, for interim and redirect responses as well as the last
// one. The empty line closing a block is where the response is judged.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (starts_with_ci(line, "location:")) t->location_seen = true;
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
        // A 3xx with a Location header is followed, so its block is not the final one. A 3xx
        // without it, such as 304, is final and ends as a refusal.
        bool followed = code >= 300 && code < 400 && t->location_seen;
        // Reset for the next block, or a Location from one redirect would make a later 3xx without
        // one look followed.
        t->location_seen = false;
        // Interim answers such as 100 are passed over, and the first wait goes on.
        if (code >= 200 && !followed) {
            t->headers_done = true;
            t->headers_at = Clock::now();
            t->status = code;
            if (code < 200 || code > 299) {
                t->status_refused = true;
                // A count other than the line's length makes libcurl abort with a write error;
                // status_refused records why.
                return 0;  // stop here: the body of a refusal is not read
            }
        }
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Comparing with the room left avoids an overflowing sum, and the subtraction cannot wrap
    // because the body never grows past the limit. With 1048000 bytes held, 576 are left, so a
    // chunk of 1000 is refused whole.
    if (size * count > UPDATE_MANIFEST_MAX_BYTES - t->body.size()) {
        t->too_long = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->body.append(data, size * count);
    return size * count;
}

// libcurl calls this during the transfer, also while no data arrives, though then only about once
// a second, so a limit can be overrun by roughly that much. A nonzero return aborts the transfer.
// The second wait starts afresh at headers_at, so with 15000 ms for each phase a slow transfer may
// last about 30 s.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    auto now = Clock::now();
    if (!t->headers_done && now - t->started > t->phase_timeout) {
        t->timed_out_phase = 1;
        return 1;
    }
    if (t->headers_done && now - t->headers_at > t->phase_timeout) {
        t->timed_out_phase = 2;
        return 1;
    }
    return 0;
}

}  // namespace

bool is_https_address(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!starts_with_ci(url, scheme)) return false;
    const auto rest = url.substr(scheme.size());
    const auto host_end = rest.find_first_of("/?#");
    const auto authority = rest.substr(0, host_end);
    // A host is needed, and no white space or control character anywhere.
    if (authority.empty() || authority.front() == '@' || authority.front() == ':') return false;
    // The unsigned type matters: as a negative signed char, a byte from 0x80 up would compare
    // below 0x20 and be refused as a control character.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

std::string http_status_text(long status) {
    static constexpr std::array<std::pair<long, std::string_view>, 62> phrases = {{
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
        {425, "Too Early"},
    }};
    // A linear search, so the order of the table does not matter. Numbers missing from it, such as
    // 306, take the fallback text.
    for (auto [code, phrase] : phrases)
        if (code == status) return std::to_string(status) + " " + std::string(phrase);
    return std::to_string(status) + " <unknown status code>";
}

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view body) {
    nlohmann::json doc;
    try {
        std::set<std::string> seen;
        doc = nlohmann::json::parse(body, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            // Depth 1 holds the keys of the outermost object; keys of nested objects are not
            // compared. Without this check nlohmann would silently keep the last of two equal
            // keys. Unknown keys count too: {"x":1,"x":2} is an error.
            if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
                if (!seen.insert(parsed.get<std::string>()).second) throw DuplicateKey{parsed.get<std::string>()};
            }
            return true;
        });
    } catch (const DuplicateKey& dup) {
        return std::unexpected("duplicate field `" + dup.key + "`");
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!doc.is_object()) return std::unexpected(invalid_type_text(doc, "struct UpdateManifest"));
    UpdateManifest manifest;
    std::pair<const char*, std::optional<std::string>*> fields[] = {{"version", &manifest.version},
                                                                    {"url", &manifest.url},
                                                                    {"notes", &manifest.notes},
                                                                    {"pub_date", &manifest.pub_date}};
    for (auto& [key, slot] : fields) {
        auto it = doc.find(key);
        // Absent and null both leave the optional empty, while an empty string is a value.
        // {"version":"1.2","url":null,"extra":5} sets version alone.
        if (it == doc.end() || it->is_null()) continue;
        if (!it->is_string()) return std::unexpected(invalid_type_text(*it, "a string") + " for field `" + key + "`");
        *slot = it->get<std::string>();
    }
    return manifest;
}

// The ordered type keeps the insertion order below. An empty optional becomes null, so all four
// keys are present in the result.
nlohmann::ordered_json update_manifest_json(const UpdateManifest& manifest) {
    auto field = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = field(manifest.version);
    out["url"] = field(manifest.url);
    out["notes"] = field(manifest.notes);
    out["pub_date"] = field(manifest.pub_date);
    return out;
}

std::expected<UpdateManifest, std::string> get_update_manifest(std::string_view server,
                                                               std::chrono::milliseconds phase_timeout) {
    std::string base(server);
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/release/update.json";
    const std::string unavailable = "update_network_unavailable: ";
    // The address is checked before any libcurl work, so a refused one causes no network traffic.
    if (auto allowed = check_download_address(url, false); !allowed)
        return std::unexpected(unavailable + allowed.error());

    // libcurl's global set-up has to be done before the first handle is created.
    curl_global_once();
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(unavailable + "the HTTP client could not be created");

    // The handle keeps raw pointers to `t` and error_buffer, so both must live until
    // curl_easy_cleanup has returned.
    Transfer t;
    t.phase_timeout = phase_timeout;
    t.curl = curl;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its time-outs, which would affect the whole process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects may go to https only, even when the first address was plain http. A refused
    // redirect ends before headers_done is set and is reported as network unavailable.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // Progress reporting is off by default; without this line on_progress would not be called and
    // neither wait would be bounded.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);

    // This comes before the result code is looked at, since a refusal also shows up as a failed
    // transfer.
    if (t.status_refused) return std::unexpected("update_manifest_unavailable: " + http_status_text(t.status));
    std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    if (t.timed_out_phase == 1) detail = "operation timed out";
    if (t.too_long)
        return std::unexpected("update_manifest_invalid: error decoding response body: longer than " +
                               std::to_string(UPDATE_MANIFEST_MAX_BYTES) + " bytes");
    if (t.timed_out_phase == 2)
        return std::unexpected("update_manifest_invalid: error decoding response body: operation timed out");
    if (code != CURLE_OK) {
        // headers_done divides the codes: a failure before the final headers means no answer, one
        // after them an unreadable body.
        if (t.headers_done) return std::unexpected("update_manifest_invalid: error decoding response body: " + detail);
        return std::unexpected(unavailable + "error sending request for url (" + url + "): " + detail);
    }
    // A 2xx without content, such as 204, gets this far and fails as invalid, because an empty
    // text is not JSON.
    auto manifest = parse_update_manifest(t.body);
    if (!manifest) return std::unexpected("update_manifest_invalid: error decoding response body: " + manifest.error());
    // The page opens the download address in the user's browser: only https
    // is announced, anything else is a faulty manifest, not an update.
    if (manifest->url && !is_https_address(*manifest->url))
        return std::unexpected("update_manifest_invalid: refused download address `" + *manifest->url +
                               "`: only https");
    return manifest;
}

}  // namespace kiv
