/*
 * Maps a voice id to one file in the voices folder and saves, reads, deletes or addresses that
 * file. Each operation goes through voice_file_path, which checks the id before any path is built,
 * so a request path from the page meets the same check as a command. No state is kept between
 * calls: the file on disk is the only record.
 */
#include "core/custom_voices.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.h"

#include "core/data_dirs.h"
#include "core/save_audio.h"
#include "core/user_file_write.h"
#include "linux/files.h"
#include "linux/process.h"

namespace kiv {

bool is_valid_voice_id(std::string_view id) {
    // Without dots, slashes or NUL bytes an id cannot name a parent folder or a subfolder, so the
    // path built from it stays directly inside voices.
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
    // Tested before the id, so empty audio under a bad id reports the empty audio. Nothing has
    // been created on disk at this point.
    if (bytes.empty()) return std::unexpected(std::string(EMPTY_AUDIO_TEXT));
    auto path = voice_file_path(id);
    if (!path) return std::unexpected(path.error());
    if (auto made = create_private_directories(path->parent_path()); !made)
        return std::unexpected("Impossible de créer le dossier des voix : " + made.error());
    if (auto written = replace_file_contents(*path, bytes); !written)
        return std::unexpected("Impossible d'enregistrer la voix : " + written.error());
    return path_text_lossy(*path);
}

std::expected<std::vector<std::uint8_t>, std::string> load_custom_voice(std::string_view id) {
    auto path = voice_file_path(id);
    if (!path) return std::unexpected(path.error());
    auto bytes = os::read_whole_file(*path);
    if (!bytes) return std::unexpected("Impossible de charger la voix : " + bytes.error());
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::expected<void, std::string> delete_custom_voice(std::string_view id) {
    auto path = voice_file_path(id);
    if (!path) return std::unexpected(path.error());
    struct stat st {};
    // lstat does not follow links, so a link whose target is gone still counts as present and
    // unlink removes the link itself.
    if (lstat(path->c_str(), &st) != 0) return {};
    // unlink, not remove: a folder named <id>.wav is a failure, not something to delete.
    if (unlink(path->c_str()) != 0)
        return std::unexpected("Impossible de supprimer la voix : " + os::system_error_text(errno));
    return {};
}

namespace {

constexpr std::string_view VOICE_REQUEST_PREFIX = "/voices/";
constexpr std::string_view VOICE_FILE_SUFFIX = ".wav";

}  // namespace

std::expected<std::string, std::string> custom_voice_address(std::string_view id) {
    auto path = voice_file_path(id);
    if (!path) return std::unexpected(path.error());
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("Impossible de charger la voix : " + os::system_error_text(errno));
    struct stat st {};
    // Opening a folder read-only succeeds on Linux, so the type is checked too and reported as
    // EISDIR. The error is kept in a variable because close may change errno.
    const int error = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    ::close(fd);
    if (error != 0) return std::unexpected("Impossible de charger la voix : " + os::system_error_text(error));
    return std::string(APP_ORIGIN) + std::string(VOICE_REQUEST_PREFIX) + std::string(id) +
           std::string(VOICE_FILE_SUFFIX);
}

std::optional<std::expected<std::filesystem::path, std::string>> voice_file_of_request(std::string_view request_path) {
    // An empty optional means the request is for something else; under the prefix, a bad name is a
    // failure instead.
    if (!request_path.starts_with(VOICE_REQUEST_PREFIX)) return std::nullopt;
    std::string_view name = request_path.substr(VOICE_REQUEST_PREFIX.size());
    if (!name.ends_with(VOICE_FILE_SUFFIX)) return std::unexpected(std::string(INVALID_VOICE_ID));
    // "/voices/abc123.wav" leaves "abc123", while "/voices/../x.wav" leaves "../x", which the id
    // check refuses.
    return voice_file_path(name.substr(0, name.size() - VOICE_FILE_SUFFIX.size()));
}

}  // namespace kiv
