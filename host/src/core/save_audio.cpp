#include "core/save_audio.h"

#include <array>

#include "core/user_file_write.h"

namespace kiv {

namespace {

// Decodes one UTF-8 code point at `i` (advancing it); invalid bytes give U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    if (extra < 0 || i + extra >= s.size() + (extra == 0)) {
        ++i;
        return extra == 0 ? c : 0xFFFD;
    }
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += extra + 1;
    return cp;
}

void append_utf8(std::u32string_view in, std::string& out) {
    for (char32_t cp : in) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_replaced(char32_t c) {
    static constexpr std::u32string_view forbidden = U"\"*/:<>?\\|";
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || forbidden.find(c) != std::u32string_view::npos;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool is_reserved_device(std::string_view stem) {
    std::string up = ascii_upper(stem);
    for (std::string_view name : {"CON", "PRN", "AUX", "NUL"})
        if (up == name) return true;
    if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9')
        return true;
    return false;
}

}  // namespace

std::string safe_audio_file_name(std::string_view file_name) {
    std::u32string name;
    for (std::size_t i = 0; i < file_name.size();) {
        char32_t c = next_code_point(file_name, i);
        name += is_replaced(c) ? U'_' : c;
    }
    std::size_t begin = 0, end = name.size();
    while (begin < end && is_white_space(name[begin])) ++begin;
    while (end > begin && is_white_space(name[end - 1])) --end;
    while (begin < end && name[begin] == U'.') ++begin;
    while (end > begin && name[end - 1] == U'.') --end;

    std::string safe;
    append_utf8(std::u32string_view(name).substr(begin, end - begin), safe);
    if (safe.empty()) return std::string(DEFAULT_AUDIO_FILE_NAME);

    auto dot = safe.rfind('.');
    std::string_view stem = dot == std::string::npos ? std::string_view(safe) : std::string_view(safe).substr(0, dot);
    if (is_reserved_device(stem)) safe.insert(0, "_");
    return safe;
}

std::string audio_file_extension(std::string_view safe_name) {
    auto dot = safe_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "wav";
    std::string ext(safe_name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

std::expected<SaveDialogRequest, std::string> prepare_save_audio(std::string_view file_name, std::size_t byte_count) {
    if (byte_count == 0) return std::unexpected(std::string(EMPTY_AUDIO_TEXT));
    SaveDialogRequest request;
    request.title = std::string(SAVE_DIALOG_TITLE);
    request.proposed_name = safe_audio_file_name(file_name);
    std::string ext = audio_file_extension(request.proposed_name);
    request.filters.push_back({"Audio", {"wav", "mp3", "ogg"}});
    request.filters.push_back({ascii_upper(ext), {ext}});
    return request;
}

std::string path_text_lossy(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    std::u32string decoded;
    for (std::size_t i = 0; i < raw.size();) decoded += next_code_point(raw, i);
    std::string out;
    append_utf8(decoded, out);
    return out;
}

std::expected<std::string, std::string> write_saved_audio(const std::filesystem::path& chosen,
                                                          std::span<const std::uint8_t> bytes) {
    if (auto made = create_folder_tree(chosen.parent_path()); !made)
        return std::unexpected("Impossible de créer le dossier de sauvegarde : " + made.error());
    if (auto written = replace_file_contents(chosen, bytes); !written)
        return std::unexpected("Impossible d'écrire le fichier audio : " + written.error());
    return path_text_lossy(chosen);
}

}  // namespace kiv
