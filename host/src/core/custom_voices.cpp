#include "core/custom_voices.h"

#include <cerrno>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/save_audio.h"
#include "core/user_file_write.h"
#include "core/data_dirs.h"

namespace kiv {

bool is_valid_voice_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

std::expected<std::filesystem::path, std::string> voice_file_path(std::string_view id) {
    if (!is_valid_voice_id(id)) return std::unexpected(std::string(INVALID_VOICE_ID));
    auto data = app_data_dir();
    if (!data) return std::unexpected(data.error());
    return *data / "voices" / (std::string(id) + ".wav");
}

std::expected<std::string, std::string> save_custom_voice(std::string_view id, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::unexpected(std::string(EMPTY_AUDIO_TEXT));
    auto path = voice_file_path(id);
    if (!path) return std::unexpected(path.error());
    if (auto made = create_folder_tree(path->parent_path()); !made)
        return std::unexpected("Impossible de créer le dossier des voix : " + made.error());
    if (auto written = replace_file_contents(*path, bytes); !written)
        return std::unexpected("Impossible d'enregistrer la voix : " + written.error());
    return path_text_lossy(*path);
}

std::expected<std::vector<std::uint8_t>, std::string> load_custom_voice(std::string_view id) {
    auto path = voice_file_path(id);
    if (!path) return std::unexpected(path.error());
    auto fail = [](int error_number) {
        return std::unexpected("Impossible de charger la voix : " + system_error_text(error_number));
    };
    int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    std::vector<std::uint8_t> bytes;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error_number = errno;
            close(fd);
            return fail(error_number);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    close(fd);
    return bytes;
}

std::expected<void, std::string> delete_custom_voice(std::string_view id) {
    auto path = voice_file_path(id);
    if (!path) return std::unexpected(path.error());
    struct stat st {};
    if (lstat(path->c_str(), &st) != 0) return {};
    // unlink, not remove: a folder named <id>.wav is a failure, not something to delete.
    if (unlink(path->c_str()) != 0)
        return std::unexpected("Impossible de supprimer la voix : " + system_error_text(errno));
    return {};
}

}  // namespace kiv
