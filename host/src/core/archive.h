// Joining the archive parts, extracting the archive with bsdtar, and the
// runtime folder swap that keeps the previous runtime until the new one is in place.
//
//   join_parts(data / "kiv-runtime.zip", parts);
//   run_tar_extract({"-xf", archive, "-C", target});
//   swap_runtime_folders(data, data / "runtime", data / "runtime_installing");
//
// The texts of remove_dir_if_present and swap_runtime_folders are French
// whatever the language of the run: they ask the user to act.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/download.h"
#include "core/failure.h"
#include "core/install_events.h"

namespace kiv {

// bsdtar reads zip archives (GNU tar does not); it runs by absolute path.
inline constexpr std::string_view BSDTAR_PATH = "/usr/bin/bsdtar";

// A part that could not be joined: the system's failure, and the 1-based
// number of the part that could not be opened or read (0 when the archive
// could not be written).
struct JoinFailure {
    Failure failure;
    int part = 0;
};

// Writes the parts, in order, into `archive` (created or truncated; not
// flushed to disk: it is extracted at once and then deleted). The incomplete
// archive stays on a failure.
std::expected<void, JoinFailure> join_parts(const std::filesystem::path& archive,
                                            std::span<const std::filesystem::path> parts);

// The most of the extractor's output an error keeps: its last lines.
inline constexpr std::size_t TAR_ERROR_MAX_BYTES = 2048;

// The last whole lines of `text` that fit in `max_bytes` (lossy UTF-8).
std::string last_lines(std::string_view text, std::size_t max_bytes);

// Told while an extraction runs: `tick` is called when the program has
// started and then every `every` until it ends, on the calling thread.
struct TarTicker {
    std::function<void()> tick;
    std::chrono::milliseconds every{200};
};

// Runs `tar` (bsdtar) with the arguments, stdin from /dev/null. Success on
// exit status 0; otherwise the last lines of its standard error (at most
// TAR_ERROR_MAX_BYTES, lossy UTF-8, possibly empty), or the reason it could
// not start or was killed; the kind is disk_full when it reported a full
// disk or quota. The program is killed when the host ends, so no
// extraction outlives it.
std::expected<void, Failure> run_tar_extract(std::span<const std::string> args,
                                             const std::filesystem::path& tar = BSDTAR_PATH,
                                             const TarTicker& ticker = {});

// The runtime extraction's time-based progress (bsdtar reports none): each
// next() adds 0.3 to a value that starts at 93 while it is below 99, so
// 93.3, 93.6, ... up to 99.29999999999994 (21 values), then nothing.
class ExtractionEstimate {
  public:
    std::optional<double> next();

  private:
    double value_ = 93.0;
};

// Removes the folder with its content when it exists (a link there goes as a
// link). A failure (also: the path is a file) gives the French cleaning text
// naming `label`.
std::expected<void, std::string> remove_dir_if_present(const std::filesystem::path& folder, std::string_view label);

// Puts `fresh` in place of `active`: the old runtime goes to
// <data>/runtime_previous first and comes back if the new one cannot be moved
// in; the backup is removed at the end.
std::expected<void, std::string> swap_runtime_folders(const std::filesystem::path& data,
                                                      const std::filesystem::path& active,
                                                      const std::filesystem::path& fresh);

// Fails with "a link leaves the runtime: <link> -> <target>" (the link's path
// relative to `root`) for the first symbolic link in the tree whose target
// lies outside `root`. Links into the system's read-only tree /usr (not
// /usr/local) are kept: the runtime borrows the system's interpreter and
// numeric packages from there. A tree that cannot be read fails with the
// system's text.
std::expected<void, std::string> check_links_stay_inside(const std::filesystem::path& root);

// Flushes the file system that holds `folder` and the folder's entry in its
// parent to disk, so that a power cut after a later step finds complete files.
std::expected<void, std::string> flush_tree(const std::filesystem::path& folder);

// A swap cut while it removed the backup leaves <data>/runtime_previous beside
// a present `active`: remove it. Does nothing when `active` is absent (the
// backup may then be the only runtime, see restore_interrupted_swap).
std::expected<void, std::string> remove_leftover_backup(const std::filesystem::path& data,
                                                        const std::filesystem::path& active);

// A swap cut between its two renames leaves no `active` but a backup in
// <data>/runtime_previous: move the backup back. Answers whether it did.
std::expected<bool, std::string> restore_interrupted_swap(const std::filesystem::path& data,
                                                          const std::filesystem::path& active);

}  // namespace kiv
