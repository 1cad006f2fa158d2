// The interface's built files, stored Brotli-compressed inside the executable
// and served from memory. The table itself is generated at build time from
// frontend/dist (stored_interface_files(), linked into the application only);
// the lookup works on any table so tests bring their own.
//
//   auto file = kiv::serve_stored_file(kiv::stored_interface_files(), "/assets/app.js");
//   if (file) respond(file->bytes, file->content_type, file->is_html);
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

struct StoredFile {
    std::string_view path;                 // "index.html", "assets/x.js": no leading slash
    std::span<const std::uint8_t> brotli;  // the compressed bytes
};

struct ServedFile {
    std::string path;  // the stored path that answered
    std::string content_type;
    bool is_html = false;
    std::vector<std::uint8_t> bytes;  // decompressed
};

// The table generated from frontend/dist, and the window's icon (a PNG);
// both defined by the generated source that only the application links.
std::span<const StoredFile> stored_interface_files();
std::span<const std::uint8_t> window_icon_png();

// Percent-decodes a request path ("%20" -> " "); malformed escapes stay as they are.
std::string percent_decode(std::string_view path);

// The stored file that answers a request path: the path percent-decoded and
// stripped of one trailing slash, "index.html" when empty; looked up as is,
// then with ".html", then with "/index.html", and last "index.html".
// nullptr only when the table has no index.html either.
const StoredFile* find_stored_file(std::span<const StoredFile> files, std::string_view request_path);

// Content type by extension (".js" and ".mjs" are text/javascript); for an
// unknown extension, text/plain when the bytes are UTF-8 text without NUL,
// else application/octet-stream.
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes);

std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(std::span<const std::uint8_t> data);

// Lookup + decompression + content type.
std::expected<ServedFile, std::string> serve_stored_file(std::span<const StoredFile> files,
                                                         std::string_view request_path);

}  // namespace kiv
