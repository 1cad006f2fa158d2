/*
 * Builds the Python environment that the expressive engine runs in and returns the path of its
 * interpreter. Preparation first settles on a uv program that really runs, installing one from a
 * checksummed wheel if need be, then takes a file lock in the engine folder and runs its commands
 * one after another, all appending to a single setup log. A marker file written after the last
 * command, together with the interpreter itself, lets later calls return early. Failures travel
 * back as text in std::expected, and the first one ends the run.
 */
#include "core/expressive_environment.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/archive.h"
#include "core/data_dirs.h"
#include "core/download.h"
#include "core/user_file_write.h"
#include "linux/process.h"

namespace kiv {
namespace {

// Lives in the engine folder, outside the checkout. Changing this name makes existing environments
// count as unprepared, so they go through all the commands again.
constexpr std::string_view kMarkerName = ".kiv-expressive-environment-v1";
// Only the flock held on this file matters: it stays on disk afterwards, and a leftover one blocks
// nobody.
constexpr std::string_view kLockName = ".kiv-expressive-environment.lock";
// Relative on purpose: the commands run with the checkout as working directory, so this and
// "wheels" are found there.
constexpr std::string_view kRequirementsName = "sidecar-requirements.txt";
// uv's wheel is about 20 MB; an answer far larger is not it.
constexpr std::uint64_t kUvWheelMaxSize = 256ull << 20;

// Follows symbolic links, so a .venv/bin/python that links to a real interpreter counts; a
// dangling link or a failed lookup gives false.
bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Sole owner of a descriptor, -1 meaning none. Don't copy one that is open: both copies would
// close the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A bare program name looked up on PATH (an executable file); a path as it is.
std::optional<std::filesystem::path> resolve_program(const std::filesystem::path& program) {
    // A path is returned unchecked, so a missing file only shows up when it is spawned.
    if (program.has_parent_path()) return program;
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    // With "/usr/local/bin::/usr/bin", the first colon is at 14, so 15 characters are dropped; the
    // rest starts with a colon, giving an empty entry that is skipped; "/usr/bin" has no colon
    // left and is the last one tried.
    for (;;) {
        const auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            auto candidate = std::filesystem::path(dir) / program;
            // Both tests are needed: a directory named like the program would pass X_OK alone.
            if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::string uv_failure(std::string_view detail) {
    return "L'installation automatique de uv a échoué : " + std::string(detail);
}

// The temporary folder of one uv installation, removed with its content.
struct TempFolder {
    std::filesystem::path path;
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

// Proves that the program runs, not just that it exists: it is started with --version and must
// exit with 0. Blocks until it ends.
bool ensure_uv(const std::filesystem::path& program) {
    auto resolved = resolve_program(program);
    if (!resolved) return false;
    os::SpawnSpec spec;
    spec.program = *resolved;
    spec.args = {program.string(), "--version"};
    spec.die_with_host = true;
    auto child = os::spawn_child(spec);
    if (!child) return false;
    const int status = os::wait_child(*child);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs any preparation command, the environment's own python included, and waits for it. Success
// is exit code 0; a death by signal is a failure like any other code.
std::expected<void, std::string> run_uv_sync(const std::filesystem::path& program, const std::filesystem::path& cwd,
                                             const std::filesystem::path& log, const std::vector<std::string>& args) {
    // Each command opens the log anew, so without O_APPEND it would write over the output of the
    // previous one.
    Fd out{::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)};
    if (out.fd < 0)
        return std::unexpected("Impossible d'ouvrir le journal d'installation : " + os::system_error_text(errno));
    // The duplicate shares the same open file, which keeps stdout and stderr in one sequence,
    // while each Fd still has its own number to close.
    Fd err{::fcntl(out.fd, F_DUPFD_CLOEXEC, 0)};
    if (err.fd < 0)
        return std::unexpected("Impossible de dupliquer le journal d'installation : " + os::system_error_text(errno));
    auto resolved = resolve_program(program);
    if (!resolved) return std::unexpected("Impossible de lancer uv : " + os::system_error_text(ENOENT));
    os::SpawnSpec spec;
    spec.program = *resolved;
    spec.args = {program.string()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.cwd = cwd;
    spec.stdout_fd = out.fd;
    spec.stderr_fd = err.fd;
    // A preparation command never outlives the host (nor runs on alone
    // after a closed window, writing into the environment).
    spec.die_with_host = true;
    auto child = os::spawn_child(spec);
    if (!child) return std::unexpected("Impossible de lancer uv : " + child.error());
    const int status = os::wait_child(*child);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected("Préparation des dépendances échouée (" +
                               (status == -1 ? std::string("exit code: -1") : os::describe_wait_status(status)) +
                               "). Journal : " + log.string());
    return {};
}

// Everything happens in a private temporary folder until the program is copied next to its
// destination, so a failed download, checksum or extraction leaves an existing uv untouched.
std::expected<std::filesystem::path, std::string> install_uv(const ExpressiveEnvironment& env,
                                                             const std::filesystem::path& home) {
    const auto bin = home / ".local" / "bin";
    const auto local = bin / "uv";

    std::string templ = (std::filesystem::temp_directory_path() / "kiv-uv-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return std::unexpected(uv_failure(os::system_error_text(errno)));
    // Owned from here on, so every return below removes the folder.
    TempFolder work{templ};
    const auto wheel = work.path / "uv.whl";

    // The wheel, checked before anything of it is unpacked.
    if (auto got = download_file(env.uv_wheel_url, wheel, kUvWheelMaxSize, env.limits); !got)
        return std::unexpected(uv_failure(got.error().text));
    auto digest = sha256_file(wheel);
    if (!digest) return std::unexpected(uv_failure(digest.error().text));
    if (*digest != env.uv_wheel_sha256)
        return std::unexpected(uv_failure("empreinte SHA-256 du paquet uv invalide (" + *digest + ")"));

    // Its uv program: <name>-<version>.data/scripts/uv.
    const auto unpacked = work.path / "wheel";
    if (auto made = create_folder_tree(unpacked, 0700); !made) return std::unexpected(uv_failure(made.error()));
    const std::vector<std::string> args = {"-xf",       wheel.string(),     "-C", unpacked.string(),
                                           "--include", "*.data/scripts/uv"};
    // A wheel is a zip archive, which bsdtar can read. The extractor's existence is looked at only
    // after a failure, to tell a missing tool from a bad archive.
    if (auto extracted = run_tar_extract(args, env.tar); !extracted) {
        if (!std::filesystem::exists(env.tar))
            return std::unexpected("Impossible de lancer l'installateur uv : " + os::system_error_text(ENOENT));
        return std::unexpected(uv_failure(extracted.error().text.empty() ? "bsdtar" : extracted.error().text));
    }
    std::optional<std::filesystem::path> program;
    std::error_code ec;
    // The folder name contains the version, so it is searched for by its extension. If the folder
    // can't be opened the loop runs zero times and the missing program is reported below.
    for (const auto& entry : std::filesystem::directory_iterator(unpacked, ec)) {
        auto candidate = entry.path() / "scripts" / "uv";
        if (entry.path().extension() == ".data" &&
            std::filesystem::is_regular_file(std::filesystem::symlink_status(candidate)))
            program = candidate;
    }
    if (!program) return std::unexpected(uv_failure("le paquet ne contient pas le programme uv"));

    // Into place in one rename, executable.
    if (auto made = create_folder_tree(bin); !made) return std::unexpected(uv_failure(made.error()));
    // Staged in the destination folder because a rename can't cross file systems, and the
    // temporary folder may be on another one.
    const auto staged = bin / ".uv.kiv-install";
    std::filesystem::copy_file(*program, staged, std::filesystem::copy_options::overwrite_existing, ec);
    // Each step runs only if the one before succeeded, so the final name never refers to a partial
    // or non-executable copy.
    if (!ec) std::filesystem::permissions(staged, std::filesystem::perms(0755), ec);
    if (!ec) std::filesystem::rename(staged, local, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(staged, ignored);
        return std::unexpected(uv_failure(ec.message()));
    }
    if (!ensure_uv(local))
        return std::unexpected("uv a été installé mais est introuvable dans " + local.string() + ".");
    return local;
}

// Called by a start and by an installation, and may block for long. uv is settled before the
// marker is looked at, so even a prepared engine goes through that step.
std::expected<std::filesystem::path, std::string> prepare_expressive_environment(const ExpressiveEnvironment& env) {
    // 1-2. The engine's project files.
    auto engine = expressive_engine_dirs(env);
    if (!engine) return std::unexpected(engine.error());
    const auto checkout = *engine / "index-tts";
    if (!is_file(checkout / "pyproject.toml") || !is_file(checkout / "uv.lock"))
        return std::unexpected(
            std::string("Le projet expressif installé est incomplet (pyproject.toml ou uv.lock manquant)."));

    // 3-4. uv: ours, else the one on PATH, else installed from its pinned wheel.
    auto home = env.home ? env.home() : std::expected<std::filesystem::path, std::string>(std::unexpected(""));
    if (!home) return std::unexpected(std::string("HOME introuvable : impossible d'installer uv."));
    std::filesystem::path uv = *home / ".local" / "bin" / "uv";
    // A local uv that is present but doesn't run is passed over, and replaced if PATH offers none
    // either.
    if (!(is_file(uv) && ensure_uv(uv))) {
        if (ensure_uv("uv")) {
            // Kept as a bare name, which run_uv_sync looks up on PATH for each command.
            uv = "uv";
        } else {
            auto installed = install_uv(env, *home);
            if (!installed) return std::unexpected(installed.error());
            uv = *installed;
        }
    }

    // 5. Prepared already. One preparation at a time per engine folder: an
    //    installation and a start (or two starts) never prepare the same
    //    .venv together; the second waits and then finds it prepared.
    const auto python = checkout / ".venv" / "bin" / "python";
    const auto marker = *engine / kMarkerName;
    // Both files are required: the interpreter appears before the packages are installed, and the
    // marker survives a deleted .venv.
    if (is_file(marker) && is_file(python)) return python;
    // Held until the function returns. O_CLOEXEC keeps the commands from inheriting the
    // descriptor, which could hold the lock after this process closed it.
    Fd lock{::open((*engine / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    if (lock.fd < 0)
        return std::unexpected("Impossible de verrouiller l'environnement expressif : " + os::system_error_text(errno));
    int locked;
    // A signal can interrupt the wait; that is retried, not reported.
    do {
        locked = ::flock(lock.fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0)
        return std::unexpected("Impossible de verrouiller l'environnement expressif : " + os::system_error_text(errno));
    // Checked again because another caller may have finished the work while this one waited for
    // the lock.
    if (is_file(marker) && is_file(python)) return python;

    // 6-7. A fresh setup log.
    const auto logs = *engine / "logs";
    if (auto made = create_private_directories(logs); !made)
        return std::unexpected("Impossible de créer les journaux du moteur : " + made.error());
    const auto log = logs / "expressive-setup.log";
    std::error_code ignored;
    // Removed once, under the lock, since the commands only append.
    std::filesystem::remove(log, ignored);

    // 8. The environment: Debian's interpreter with its site packages (the
    //    numeric stack), the locked project, the hash-pinned web packages
    //    from the wheels that come with the engine (no package index).
    const std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> commands = {
        {uv, {"venv", "--allow-existing", "--system-site-packages", "--python", env.base_python.string(), ".venv"}},
        {uv, {"sync", "--locked"}},
        {uv,
         {"pip", "install", "--python", python.string(), "--no-deps", "--require-hashes", "--no-index", "--find-links",
          "wheels", "-r", std::string(kRequirementsName)}},
        {python, {"-c", "import indextts, torch, fastapi, uvicorn, multipart"}},
    };
    // The order matters: sync comes before the pip step because it removes packages that the lock
    // file doesn't list, and the import check comes last so that a package that fails to load
    // prevents the marker.
    for (const auto& [program, args] : commands)
        if (auto ran = run_uv_sync(program, checkout, log, args); !ran) return std::unexpected(ran.error());

    // 9. The marker.
    if (auto written = replace_file_contents(marker, std::string_view("ready\n")); !written)
        return std::unexpected("Impossible de finaliser l'environnement expressif : " + written.error());
    return python;
}

}  // namespace kiv
