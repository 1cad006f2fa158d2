/*
 * Makes a suggested name safe for the save dialog, then puts audio on disk by one of two routes:
 * bytes in memory are written in one call, while a download runs between a begin and a finish. A
 * begin reserves a temporary file and enters the target in a table guarded by one mutex; the
 * finish flushes that file, takes the entry out and renames. Whoever takes the entry out decides
 * what becomes of the files, so a finish and the close never both act on one save. close_saves has
 * to come before abandon_saves_in_flight, or a save could still begin after the table was emptied.
 */
#include "core/save_audio.h"

#include <sys/stat.h>

#include <unistd.h>

#include <array>
#include <map>
#include <mutex>

#include "core/config.h"
#include "core/disk_space.h"
#include "core/user_file_write.h"
#include "core/utf8.h"

namespace kiv {

namespace {

bool is_replaced(char32_t c) {
    static constexpr std::u32string_view forbidden = U"\"*/:<>?\\|";
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || forbidden.find(c) != std::u32string_view::npos;
}

// Changes ASCII letters only, whatever the locale; the bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Compares the whole stem without regard to case: "com1" matches, "COM0" and "COM10" do not.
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
    // Replacement runs before trimming, so a leading tab becomes "_" and stays: "\ta/b.wav" gives
    // "_a_b.wav".
    for (char32_t& c : name)
        if (is_replaced(c)) c = U'_';
    // Moves two bounds inwards without copying: " ..x.wav. " loses its spaces, then its stops, and
    // leaves "x.wav". A name made only of spaces ends with begin == end, which yields the default
    // name below.
    std::size_t begin = 0, end = name.size();
    while (begin < end && is_unicode_white_space(name[begin])) ++begin;
    while (end > begin && is_unicode_white_space(name[end - 1])) --end;
    while (begin < end && name[begin] == U'.') ++begin;
    while (end > begin && name[end - 1] == U'.') --end;

    std::string safe = encode_utf8(std::u32string_view(name).substr(begin, end - begin));
    if (safe.empty()) return std::string(DEFAULT_AUDIO_FILE_NAME);

    // The stem ends at the last dot, so "nul.wav" is tested as "nul" and becomes "_nul.wav".
    auto dot = safe.rfind('.');
    std::string_view stem = dot == std::string::npos ? std::string_view(safe) : std::string_view(safe).substr(0, dot);
    if (is_reserved_device(stem)) safe.insert(0, "_");
    return safe;
}

// A dot in first place starts a name, not an extension, so ".mp3" gives "wav". A safe name never
// ends in a dot, so the text after its last dot is not empty.
std::string audio_file_extension(std::string_view safe_name) {
    auto dot = safe_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "wav";
    std::string ext(safe_name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// The extension is taken from the safe name, not from the raw one, so the second filter fits the
// name proposed: "Take.MP3" adds a filter "MP3" for "mp3" after the general one.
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

// The slash closes the origin, so an address whose origin merely begins with APP_ORIGIN does not
// match; the prefix with nothing after it is refused too.
bool is_app_blob_url(std::string_view url) {
    const std::string prefix = "blob:" + std::string(APP_ORIGIN) + "/";
    return url.size() > prefix.size() && url.starts_with(prefix);
}

namespace {

// The saves between their begin and their finish, shared with the threads
// that finish them: never destroyed.
struct SavesInFlight {
    std::mutex mutex;
    std::map<std::uint64_t, DownloadTarget> saves;
    // Starts at 1, so a target that was never counted, whose id is 0, matches no entry.
    std::uint64_t next_id = 1;
    bool closed = false;
};
// The first call creates the table, once even when several threads arrive together. As no
// destructor runs at exit, a thread still finishing a save then finds a usable mutex.
SavesInFlight& saves() {
    static auto* const shared = new SavesInFlight;
    return *shared;
}

// A destination the user chose may be an older file of theirs, so it is left alone; only the empty
// placeholder made for this save is unlinked.
void remove_download_files(const DownloadTarget& target) {
    abandon_file_replacement(target.file);
    if (target.reserved_name) ::unlink(target.file.destination.c_str());
}

// Checks the space, reserves the temporary file and counts the save.
std::expected<DownloadTarget, std::string> begin_download(const std::filesystem::path& destination, std::uint64_t size,
                                                          bool reserved_name) {
    DownloadTarget target{{destination, {}, 0}, size, reserved_name, 0};
    const auto folder = destination.parent_path();
    // An unknown free space does not block the save, and a size of 0 always passes. From here on,
    // each failure must also remove a reserved name, since the caller gets no target to clean up
    // with.
    if (auto free = free_space(folder); free && *free < size) {
        if (reserved_name) ::unlink(destination.c_str());
        return std::unexpected(std::string(WRITE_FAILED_TEXT) + disk_full_message(size, folder, false));
    }
    auto reserved = reserve_file_replacement(destination);
    if (!reserved) {
        if (reserved_name) ::unlink(destination.c_str());
        return std::unexpected(std::string(WRITE_FAILED_TEXT) + reserved.error());
    }
    target.file = *reserved;
    // The closed flag is read and the entry added under one lock, so no save can enter the table
    // once close_saves has returned.
    std::lock_guard lock(saves().mutex);
    if (saves().closed) {
        remove_download_files(target);
        return std::unexpected(std::string(SAVES_CLOSED_TEXT));
    }
    // The id is set before the copy goes into the table, so the caller's target and the stored one
    // carry the same id.
    target.id = saves().next_id++;
    saves().saves.emplace(target.id, target);
    return target;
}

}  // namespace

std::string download_failure_reason(const DownloadFailure& failure, const std::filesystem::path& folder,
                                    std::uint64_t size, std::optional<std::uint64_t> free) {
    // Only these two kinds can hide a full disk: with 10 bytes free for 50, write_stopped reports
    // the disk, while blob_missing still reports the missing Blob.
    const bool may_be_the_disk =
        failure.kind == DownloadFailureKind::write_stopped || failure.kind == DownloadFailureKind::other;
    if (may_be_the_disk && free && *free < size) return disk_full_message(size, folder, false);
    switch (failure.kind) {
        case DownloadFailureKind::blob_missing:
            return "l'audio n'est plus disponible dans la page (adresse blob: inconnue ou révoquée)";
        case DownloadFailureKind::blob_unreadable:
            return "l'audio de la page n'a pas pu être lu";
        case DownloadFailureKind::write_stopped:
            return "l'écriture dans " + path_text_lossy(folder) + " a été interrompue";
        case DownloadFailureKind::engine_gone:
            return "le processus réseau du moteur web s'est arrêté pendant l'enregistrement";
        case DownloadFailureKind::other:
            break;
    }
    return failure.text.empty() ? "le moteur web a arrêté l'enregistrement sans en donner la raison" : failure.text;
}

std::expected<DownloadTarget, std::string> begin_downloaded_audio(const std::filesystem::path& chosen,
                                                                  std::uint64_t size) {
    if (auto made = create_folder_tree(chosen.parent_path()); !made)
        return std::unexpected("Impossible de créer le dossier de sauvegarde : " + made.error());
    return begin_download(chosen, size, false);
}

std::expected<DownloadTarget, std::string> begin_page_download(const std::filesystem::path& folder,
                                                               std::string_view suggested_name, std::uint64_t size) {
    if (auto made = create_folder_tree(folder); !made)
        return std::unexpected("Impossible de créer le dossier de sauvegarde : " + made.error());
    auto reserved = reserve_free_name(folder, safe_audio_file_name(suggested_name));
    if (!reserved) return std::unexpected(std::string(WRITE_FAILED_TEXT) + reserved.error());
    // From here begin_download answers for the empty file just reserved and unlinks it if it
    // cannot start the save.
    return begin_download(*reserved, size, true);
}

std::expected<std::string, std::string> finish_downloaded_audio(const DownloadTarget& target,
                                                                const std::optional<DownloadFailure>& failure) {
    // Removes the files only if this call took the entry out; after an abandon they are already
    // gone. It locks the mutex itself, so it must not be called with the lock held.
    auto fail = [&](std::string text) -> std::expected<std::string, std::string> {
        std::lock_guard lock(saves().mutex);
        if (saves().saves.erase(target.id) > 0) remove_download_files(target);
        return std::unexpected(std::move(text));
    };
    {
        std::lock_guard lock(saves().mutex);
        if (!saves().saves.contains(target.id)) return std::unexpected(std::string(SAVES_CLOSED_TEXT));
    }
    const auto folder = target.file.destination.parent_path();
    if (failure) {
        // The engine removes what it wrote before it reports: the space it
        // took is free again, and what is still missing is the disk's.
        auto free = free_space(folder);
        return fail(std::string(WRITE_FAILED_TEXT) +
                    download_failure_reason(*failure, folder, target.size, free ? std::optional(*free) : std::nullopt));
    }
    struct stat written {};
    // A stat that fails is not taken for an empty file: the flush below then has to report the
    // trouble.
    if (::stat(target.file.temp.c_str(), &written) == 0 && written.st_size == 0)
        return fail(std::string(EMPTY_AUDIO_TEXT));
    // The long flush runs unlocked; the rename happens only while the save
    // is still counted, never after the close has removed its files.
    if (auto synced = sync_file(target.file.temp); !synced)
        return fail(std::string(WRITE_FAILED_TEXT) + synced.error());
    std::lock_guard lock(saves().mutex);
    // Looked up again because the close may have abandoned the save during the flush. The lock is
    // held through the rename, so an abandon comes wholly before or wholly after it.
    if (saves().saves.erase(target.id) == 0) return std::unexpected(std::string(SAVES_CLOSED_TEXT));
    // `fail` cannot serve here: the lock is held and the entry is already erased, so the
    // placeholder is removed directly.
    if (auto done = commit_file_replacement(target.file); !done) {
        if (target.reserved_name) ::unlink(target.file.destination.c_str());
        return std::unexpected(std::string(WRITE_FAILED_TEXT) + done.error());
    }
    return path_text_lossy(target.file.destination);
}

std::size_t saves_in_flight() {
    std::lock_guard lock(saves().mutex);
    return saves().saves.size();
}

// Saves already in the table are not touched and may still finish; the flag is never lowered
// again.
void close_saves() {
    std::lock_guard lock(saves().mutex);
    saves().closed = true;
}

bool saves_closed() {
    std::lock_guard lock(saves().mutex);
    return saves().closed;
}

// Files are removed under the lock, so a finish that waits for it finds its entry gone and does
// not rename.
void abandon_saves_in_flight() {
    std::lock_guard lock(saves().mutex);
    for (const auto& [id, target] : saves().saves) remove_download_files(target);
    saves().saves.clear();
}

// Meant for text only: where bytes were replaced, the result no longer names the same file.
std::string path_text_lossy(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// This route never enters the table, so saves_in_flight does not count it and close_saves does not
// refuse it.
std::expected<std::string, std::string> write_saved_audio(const std::filesystem::path& chosen,
                                                          std::span<const std::uint8_t> bytes) {
    if (auto made = create_folder_tree(chosen.parent_path()); !made)
        return std::unexpected("Impossible de créer le dossier de sauvegarde : " + made.error());
    if (auto written = replace_file_contents(chosen, bytes); !written)
        return std::unexpected(std::string(WRITE_FAILED_TEXT) + written.error());
    return path_text_lossy(chosen);
}

}  // namespace kiv
