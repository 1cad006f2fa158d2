#include "core/save_audio.h"

#include <sys/stat.h>

#include <array>

#include "core/config.h"

#include "core/user_file_write.h"
#include "core/utf8.h"

namespace kiv {

namespace {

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
    if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9') return true;
    return false;
}

}  // namespace

std::string safe_audio_file_name(std::string_view file_name) {
    std::u32string name = decode_utf8_lossy(file_name);
    for (char32_t& c : name)
        if (is_replaced(c)) c = U'_';
    std::size_t begin = 0, end = name.size();
    while (begin < end && is_unicode_white_space(name[begin])) ++begin;
    while (end > begin && is_unicode_white_space(name[end - 1])) --end;
    while (begin < end && name[begin] == U'.') ++begin;
    while (end > begin && name[end - 1] == U'.') --end;

    std::string safe = encode_utf8(std::u32string_view(name).substr(begin, end - begin));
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

bool is_app_blob_url(std::string_view url) {
    const std::string prefix = "blob:" + std::string(APP_ORIGIN) + "/";
    return url.size() > prefix.size() && url.starts_with(prefix);
}

std::expected<FileReplacement, std::string> begin_downloaded_audio(const std::filesystem::path& chosen) {
    if (auto made = create_folder_tree(chosen.parent_path()); !made)
        return std::unexpected("Impossible de créer le dossier de sauvegarde : " + made.error());
    auto reserved = reserve_file_replacement(chosen);
    if (!reserved) return std::unexpected("Impossible d'écrire le fichier audio : " + reserved.error());
    return reserved;
}

std::expected<std::string, std::string> finish_downloaded_audio(const FileReplacement& target,
                                                                const std::optional<std::string>& failure) {
    if (failure) {
        abandon_file_replacement(target);
        return std::unexpected("Impossible d'écrire le fichier audio : " + *failure);
    }
    struct stat written {};
    if (::stat(target.temp.c_str(), &written) == 0 && written.st_size == 0) {
        abandon_file_replacement(target);
        return std::unexpected(std::string(EMPTY_AUDIO_TEXT));
    }
    if (auto done = commit_file_replacement(target); !done)
        return std::unexpected("Impossible d'écrire le fichier audio : " + done.error());
    return path_text_lossy(target.destination);
}

std::string path_text_lossy(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::expected<std::string, std::string> write_saved_audio(const std::filesystem::path& chosen,
                                                          std::span<const std::uint8_t> bytes) {
    if (auto made = create_folder_tree(chosen.parent_path()); !made)
        return std::unexpected("Impossible de créer le dossier de sauvegarde : " + made.error());
    if (auto written = replace_file_contents(chosen, bytes); !written)
        return std::unexpected("Impossible d'écrire le fichier audio : " + written.error());
    return path_text_lossy(chosen);
}

}  // namespace kiv
