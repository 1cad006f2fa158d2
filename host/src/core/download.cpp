/*
 * Fetches a URL into a file through libcurl and computes a file's SHA-256 through OpenSSL. The two
 * download functions check and parse the address, then hand it to transfer_once, which runs one
 * request whose callbacks share a Transfer object. That object opens the destination only once the
 * response status is known, so the body of an error answer does not overwrite bytes kept for
 * resuming. The callbacks also record there why they stopped, because libcurl itself would only
 * report a write error. Between calls the file is the only record of progress: its size decides
 * where the next download_part request starts.
 */
#include "core/download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "linux/files.h"
#include "linux/process.h"

namespace kiv {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    in_addr address{};  // 127.0.0.0/8 written as a dotted quad
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

struct UrlInfo {
    std::string scheme;
    std::string host;
    std::string path;
};

// Splits the address with libcurl's own parser, so the check on scheme and host sees the URL as
// the transfer will. With flags 0 no scheme is guessed: an address without one is an error.
std::expected<UrlInfo, std::string> parse_url(std::string_view url) {
    CURLU* handle = curl_url();
    if (!handle) return std::unexpected("out of memory");
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(handle, curl_url_cleanup);
    std::string text(url);
    if (auto rc = curl_url_set(handle, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
        return std::unexpected("invalid address " + text + ": " + curl_url_strerror(rc));
    UrlInfo info;
    auto part = [&](CURLUPart which, std::string& out, unsigned flags) {
        char* value = nullptr;
        if (curl_url_get(handle, which, &value, flags) == CURLUE_OK && value) {
            out = value;
            curl_free(value);
        }
    };
    part(CURLUPART_SCHEME, info.scheme, 0);
    part(CURLUPART_HOST, info.host, 0);
    part(CURLUPART_PATH, info.path, CURLU_URLDECODE);
    info.scheme = lower(info.scheme);
    info.host = lower(info.host);
    return info;
}

// Where the body goes: opened on the first byte (or at the end for an empty
// body) once the status tells whether to append or to start over.
struct Transfer {
    CURL* curl = nullptr;
    std::filesystem::path path;
    std::uint64_t offset = 0;    // the Range start, 0 when none was asked
    // Reaching exactly this size is accepted; one byte more sets too_large and aborts.
    std::uint64_t limit = 0;     // the part's expected size: the file never grows past it
    std::uint64_t position = 0;  // the file's size as written so far
    bool too_large = false;
    bool is_file_scheme = false;
    int fd = -1;
    std::string content_range;
    std::optional<Failure> error;  // our own failure, which aborted the transfer
    long bad_status = 0;           // a status other than 200/206
    bool range_mismatch = false;
    const DownloadProgress* progress = nullptr;

    ~Transfer() {
        if (fd >= 0) ::close(fd);
    }

    // Chooses between appending, truncating and refusing from the response status. It returns at
    // once when the file is already open, so on_body can call it for each block and transfer_once
    // once more at the end. On false, one of range_mismatch, bad_status or error tells why, and
    // the file on disk is untouched.
    bool open_sink() {
        if (fd >= 0) return true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        bool append = false;
        if (is_file_scheme) {
            append = offset > 0;  // local files honour the range
        } else if (status == 206) {
            // The server must continue exactly where the file ends.
            auto expected = "bytes " + std::to_string(offset) + "-";
            // The trailing dash makes the offset match whole: with offset 40 the prefix is "bytes
            // 40-", which "bytes 400-999/1000" does not satisfy. A 206 to a request without a
            // range is refused too, since nothing was there to continue.
            if (offset == 0 || !lower(content_range).starts_with(expected)) {
                range_mismatch = true;
                return false;
            }
            append = true;
        } else if (status != 200) {
            bad_status = status;
            return false;
        }
        // A 200 answer to a range request carries the whole body, so the old bytes are truncated
        // instead of having the full file appended to them.
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        fd = ::open(path.c_str(), flags, 0644);
        if (fd < 0) {
            error = Failure::from_errno(errno);
            return false;
        }
        position = append ? offset : 0;
        if (append && progress && *progress) (*progress)(position);
        return true;
    }

    // libcurl calls this once per header line, with text that is not null-terminated. Returning
    // anything but the full length would abort the transfer.
    static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // Without this reset, the range of an earlier response could be matched against the
            // final one.
            self->content_range.clear();  // a new response (after a redirect)
        } else if (line.size() > 14 && lower(line.substr(0, 14)) == "content-range:") {
            auto value = line.substr(14);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
            self->content_range = value;
        }
        return size * count;
    }

    // Returns the full block length to continue; CURL_WRITEFUNC_ERROR ends the transfer, and the
    // reason is left in the object's fields.
    static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        size_t total = size * count;
        if (!self->open_sink()) return CURL_WRITEFUNC_ERROR;
        // Bytes past the expected size are never written: the answer is not this part.
        const std::uint64_t left = self->position >= self->limit ? 0 : self->limit - self->position;
        // With limit 1000, position 900 and a block of 300 bytes, room is 100: those are written,
        // then too_large stops the transfer.
        const size_t room = static_cast<size_t>(std::min<std::uint64_t>(total, left));
        size_t done = 0;
        // write may accept fewer bytes than asked or be interrupted by a signal, so the loop goes
        // on from where it stopped.
        while (done < room) {
            ssize_t n = ::write(self->fd, data + done, room - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                self->error = Failure::from_errno(errno);
                return CURL_WRITEFUNC_ERROR;
            }
            done += static_cast<size_t>(n);
        }
        self->position += done;
        if (room < total) {
            self->too_large = true;
            return CURL_WRITEFUNC_ERROR;
        }
        if (self->progress && *self->progress) (*self->progress)(self->position);
        return total;
    }
};

// A restart is not a failure: the server's partial answer did not fit the file, nothing was
// written, and the caller decides whether to ask again from byte 0.
enum class Outcome { done, restart };

// The kind of an HTTP status other than 200/206: a missing file or a server that does not serve it.
Failure http_failure(long status) {
    const bool missing = status == 404 || status == 410;
    return {missing ? FailureKind::not_found : FailureKind::unreachable, "HTTP " + std::to_string(status)};
}

// Runs a single request without retrying. The address must already have passed
// check_download_address, as only the scheme is looked at here. The file is closed when this
// returns, because Transfer's destructor runs, so callers can then measure or delete it.
std::expected<Outcome, Failure> transfer_once(std::string_view url, const UrlInfo& info,
                                              const std::filesystem::path& path, std::uint64_t offset,
                                              std::uint64_t limit, const DownloadLimits& limits,
                                              const DownloadProgress& progress) {
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(Failure{FailureKind::other, "failed to create the HTTP client"});
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> guard(curl, curl_easy_cleanup);

    Transfer t;
    t.curl = curl;
    t.path = path;
    t.offset = offset;
    t.limit = limit;
    t.is_file_scheme = info.scheme == "file";
    t.progress = &progress;

    std::string url_text(url);
    char detail[CURL_ERROR_SIZE] = {0};
    // True for an http scheme whatever the host; that the host is loopback was established by the
    // address check.
    bool loopback_http = info.scheme == "http";
    curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a program
    // with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // An http address also needs https in this list, because a redirect target must be allowed
    // here as well as in the redirect list below.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, t.is_file_scheme ? "file" : loopback_http ? "http,https" : "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.stall_bytes_per_second);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_time.count()));
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // Asked about a few times a second, also while no data moves.
    if (limits.stop) {
        // A nonzero return makes libcurl end with CURLE_ABORTED_BY_CALLBACK, reported below as
        // "stopped". The flag is read through the pointer during the transfer, so it must outlive
        // the call.
        auto on_progress = +[](void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
            return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
        };
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(limits.stop));
        // libcurl leaves the progress callback uncalled unless this option is switched off.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    std::string range = std::to_string(offset) + "-";
    // For a file holding 400 bytes the range is "400-", meaning from byte 400 to the end; an empty
    // or absent file gets a plain request.
    if (offset > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());

    CURLcode rc = curl_easy_perform(curl);
    // The reasons recorded by the callbacks come before rc: when on_body aborts, rc is only a
    // write error and would hide a full disk, an oversized body or a restart.
    if (t.error) return std::unexpected(*t.error);
    if (t.too_large)
        return std::unexpected(
            Failure{FailureKind::checksum, "too large: more than " + std::to_string(limit) + " bytes"});
    if (t.range_mismatch) return Outcome::restart;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (t.bad_status) return std::unexpected(http_failure(t.bad_status));
    // A body cut short is told by the size check below ("incomplete: ...").
    if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(Failure{FailureKind::other, "stopped"});
    if (rc != CURLE_OK && rc != CURLE_PARTIAL_FILE) {
        if (rc == CURLE_FILE_COULDNT_READ_FILE)
            return std::unexpected(Failure{FailureKind::not_found, "file not found: " + info.path});
        std::string text = curl_easy_strerror(rc);
        if (detail[0]) text += std::string(": ") + detail;
        return std::unexpected(Failure{FailureKind::unreachable, text});
    }
    if (!t.is_file_scheme && status != 200 && status != 206) return std::unexpected(http_failure(status));
    // An empty body never reached on_body: the status still decides the file.
    if (!t.open_sink()) {
        if (t.range_mismatch) return Outcome::restart;
        if (t.bad_status) return std::unexpected(http_failure(t.bad_status));
        return std::unexpected(t.error.value_or(Failure{}));
    }
    return Outcome::done;
}

}  // namespace

// Part 7 of "base" gives "base.zip.007". Three digits is a minimum width, so 1234 keeps all four,
// and the buffer has room for any int.
std::string part_file_name(std::string_view base, int n) {
    char number[16];
    std::snprintf(number, sizeof number, "%03d", n);
    return std::string(base) + ".zip." + number;
}

void curl_global_once() {
    // Initialisation of a static local runs once even if several threads arrive together; the
    // others wait for it to finish.
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

std::expected<void, std::string> check_download_address(std::string_view url, bool allow_file) {
    auto info = parse_url(url);
    if (!info) return std::unexpected(info.error());
    if (info->scheme == "https" || (allow_file && info->scheme == "file")) return {};
    if (info->scheme == "http" && is_loopback_host(info->host)) return {};
    return std::unexpected("refused address " + std::string(url) + ": only https (http to the loopback interface" +
                           (allow_file ? ", file:// locally)" : ")"));
}

std::expected<void, Failure> download_part(std::string_view url, const std::filesystem::path& path,
                                           std::uint64_t expected_size, const DownloadLimits& limits,
                                           const DownloadProgress& progress) {
    std::uint64_t present = os::size_or_zero(path);
    // Size alone counts here, so a complete but corrupt file also returns success; the caller's
    // digest check has to catch it and remove the file before trying again.
    if (present >= expected_size) return {};
    if (auto ok = check_download_address(url); !ok) return std::unexpected(Failure{FailureKind::other, ok.error()});
    auto info = parse_url(url);
    if (!info) return std::unexpected(Failure{FailureKind::other, info.error()});
    curl_global_once();

    auto outcome = transfer_once(url, *info, path, present, expected_size, limits, progress);
    if (outcome && *outcome == Outcome::restart) {
        // The server resumed somewhere else than the end of our file: start the part over.
        std::error_code ec;
        std::filesystem::remove(path, ec);
        // Offset 0 sends no range, so a 200 answer truncates whatever is left even if the removal
        // failed. Only one restart is made, which keeps a server that insists on 206 from causing
        // a loop.
        outcome = transfer_once(url, *info, path, 0, expected_size, limits, progress);
        if (outcome && *outcome == Outcome::restart)
            return std::unexpected(Failure{FailureKind::unreachable, "unexpected partial answer to a full request"});
    }
    if (!outcome) {
        if (outcome.error().kind == FailureKind::checksum) {  // too large: the next attempt starts over
            std::error_code ec;
            // The file now holds exactly expected_size bytes of a wrong body. Left in place, it
            // would pass the size test at the top of the next call and be taken for a finished
            // part.
            std::filesystem::remove(path, ec);
        }
        return std::unexpected(outcome.error());
    }

    // The size is read back from disk. If 700 of 1000 bytes arrived, the call fails as incomplete
    // but keeps the file, and the next call asks for "700-".
    std::uint64_t now = os::size_or_zero(path);
    if (now >= expected_size) return {};
    return std::unexpected(
        Failure{FailureKind::unreachable,
                fill("incomplete: {} of {} bytes", {std::to_string(now), std::to_string(expected_size)})});
}

// Does not resume: the offset is always 0, so an existing file is truncated once a good answer
// arrives. On failure the path may hold part of the body, so its presence does not mean success.
std::expected<void, Failure> download_file(std::string_view url, const std::filesystem::path& path,
                                           std::uint64_t max_size, const DownloadLimits& limits) {
    if (auto ok = check_download_address(url); !ok) return std::unexpected(Failure{FailureKind::other, ok.error()});
    auto info = parse_url(url);
    if (!info) return std::unexpected(Failure{FailureKind::other, info.error()});
    curl_global_once();
    // The empty progress function is a temporary that lives until transfer_once returns, which is
    // as long as Transfer keeps a pointer to it.
    auto outcome = transfer_once(url, *info, path, 0, max_size, limits, {});
    if (!outcome) return std::unexpected(outcome.error());
    // The request carried no range, so this means the server sent a 206 anyway; asking again from
    // 0 would be the same request.
    if (*outcome == Outcome::restart)
        return std::unexpected(Failure{FailureKind::unreachable, "unexpected partial answer to a full request"});
    return {};
}

// Reads the file in blocks, so memory use does not grow with its size. Errors are kept in failure
// rather than returned at once, so that the descriptor is closed in one place.
std::expected<std::string, Failure> sha256_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Failure::from_errno(errno));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<unsigned char> buffer(TRANSFER_BUFFER_SIZE);
    std::optional<Failure> failure;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        failure = Failure{FailureKind::other, "SHA-256 is unavailable"};
    while (!failure) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A read interrupted by a signal has consumed nothing and is simply repeated; a read
            // of 0 bytes marks the end of the file.
            if (errno == EINTR) continue;
            failure = Failure::from_errno(errno);
            break;
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    if (failure) return std::unexpected(*failure);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Each byte gives two digits, high half first: 0xA7 becomes "a7", and the 32 bytes of a
    // SHA-256 become 64 characters. The digits are lower case, which matters to a caller comparing
    // them as text.
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace kiv
