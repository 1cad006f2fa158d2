// One Kiv per data folder: the process that works on <data> holds an
// exclusive lock (flock) on <data home>/kiv.lock, beside <data> rather than
// in it, so that <data> stays absent until the first installation (the
// former folder's move needs that). The host takes it at start and keeps it
// until it ends; the installations and the backend start confirm it, so
// another process never works on a locked data folder. The system drops the
// lock when the holder ends, however it ends. The lock file holds the
// holder's pid, followed by " closing" once its close has begun.
//
//   if (auto held = kiv::lock_data_folder(data); !held && held.error().busy)
//       refuse(kiv::data_folder_busy_message(held.error(), data, is_en));
#pragma once

#include <sys/types.h>
#include <expected>
#include <filesystem>
#include <string>

namespace kiv {

struct DataLockError {
    bool busy = false;     // another process holds the lock; otherwise the lock file could not be used
    pid_t holder = 0;      // the holder's process id when it wrote one
    bool closing = false;  // the holder said it is closing (mark_data_folder_closing)
    std::string text;      // the system's text when the lock file could not be used
};

// <data home>/kiv.lock for <data> = <data home>/kiv.
std::filesystem::path data_lock_path(const std::filesystem::path& data);

// Takes the lock of `data` for this process, or confirms that it holds it
// already (the lock is then kept until the process ends). Creates the data
// home when missing, never <data> itself.
std::expected<void, DataLockError> lock_data_folder(const std::filesystem::path& data);

// Records in the lock file that this process, which holds the lock of
// `data`, is closing: a start that finds the lock taken then knows to wait
// for this process to end rather than hand over to it. Does nothing when
// this process does not hold the lock.
void mark_data_folder_closing(const std::filesystem::path& data);

// "Kiv est déjà ouvert sur ce dossier de données (...) ..." or its English text.
std::string data_folder_busy_message(const DataLockError& error, const std::filesystem::path& data, bool is_en);

}  // namespace kiv
