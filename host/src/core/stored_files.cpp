/*
 * Answers a request path with a file unpacked from an in-memory table. serve_stored_file drives
 * the work: find_stored_file picks the table entry, brotli_decompress unpacks it and
 * content_type_for labels the result. Nothing is cached here, so each call unpacks its file again.
 * The lookup hands out pointers into the caller's table, which must outlive their use.
 */
#include "core/stored_files.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

#include "core/utf8.h"

namespace kiv {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Case-sensitive linear search. The result points into the table behind `files` and owns nothing.
const StoredFile* find_exact(std::span<const StoredFile> files, std::string_view path) {
    auto it = std::find_if(files.begin(), files.end(), [&](const StoredFile& f) { return f.path == path; });
    return it == files.end() ? nullptr : &*it;
}

// Looks for the dot in the last path segment only: "v1.2/readme" has no extension, "img/LOGO.PNG"
// gives "png".
std::string lower_extension(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext;
}

}  // namespace

std::string percent_decode(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Two characters must follow the percent sign: "%41" passes at i = 0 because 2 < 3, while
        // "%4" is copied as it stands. Skipping both digits keeps decoding to one pass, so "%2541"
        // becomes "%41", not "A".
        if (path[i] == '%' && i + 2 < path.size()) {
            int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += path[i];
    }
    return out;
}

const StoredFile* find_stored_file(std::span<const StoredFile> files, std::string_view request_path) {
    // Decoding comes first, so a final "%2F" counts as a slash too. "/docs/" becomes "docs" and
    // tries "docs", "docs.html" and "docs/index.html"; "/" is emptied and becomes "index.html".
    std::string path = percent_decode(request_path);
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);
    for (const std::string& candidate : {path, path + ".html", path + "/index.html"})
        if (const StoredFile* f = find_exact(files, candidate)) return f;
    return find_exact(files, "index.html");
}

std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types = {{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"webp", "image/webp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"wasm", "application/wasm"},
        {"wav", "audio/wav"},
        {"txt", "text/plain"},
    }};
    std::string ext = lower_extension(path);
    for (auto [e, type] : types)
        if (e == ext) return std::string(type);
    // Reached when the extension is not in the table; only then do the file's bytes decide the
    // type.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const bool is_text = is_valid_utf8(text) && text.find('\0') == std::string_view::npos;
    return is_text ? "text/plain" : "application/octet-stream";
}

std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(std::span<const std::uint8_t> data) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::unexpected("brotli: out of memory");
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 64 * 1024> chunk;
    std::size_t avail_in = data.size();
    const std::uint8_t* next_in = data.data();
    BrotliDecoderResult result;
    do {
        // The output window is reset on each turn, while avail_in and next_in carry on where the
        // decoder stopped. A turn yields at most 65536 bytes, so 150000 bytes need at least three.
        std::size_t avail_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.insert(out.end(), chunk.data(), next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    std::string error;
    // All input was offered at the start, so a decoder still asking for more has a truncated
    // stream, and input left after success is trailing data. The error code must be read before
    // the state is destroyed.
    if (result == BROTLI_DECODER_RESULT_ERROR)
        error = std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
    else if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
        error = "brotli: truncated or trailing data";
    BrotliDecoderDestroyInstance(state);
    if (!error.empty()) return std::unexpected(error);
    return out;
}

std::expected<ServedFile, std::string> serve_stored_file(std::span<const StoredFile> files,
                                                         std::string_view request_path) {
    const StoredFile* file = find_stored_file(files, request_path);
    if (!file) return std::unexpected("no stored file answers " + std::string(request_path));
    auto bytes = brotli_decompress(file->brotli);
    if (!bytes) return std::unexpected(std::string(file->path) + ": " + bytes.error());
    ServedFile served;
    served.path = std::string(file->path);
    // The type comes from the stored path, not the request: "/about" answered by "about.html" is
    // text/html. The bytes are inspected here, before they are moved out below.
    served.content_type = content_type_for(file->path, *bytes);
    served.is_html = served.content_type == "text/html";
    served.bytes = std::move(*bytes);
    return served;
}

}  // namespace kiv
