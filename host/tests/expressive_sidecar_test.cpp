// The sidecar's life on its fixed port 47638: the real server.py in an
// environment prepared by the real uv from the published checkout.
#include "core/expressive_engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include "backend_fixture.h"
#include "core/backend_process.h"
#include "core/expressive_environment.h"
#include "core/expressive_install.h"
#include "linux/listeners.h"
#include "linux/process.h"
#include "test_files.h"

namespace fs = std::filesystem;
using kiv::test::read_file;
using kiv::test::ScratchDir;
using kiv::test::write_file;
using namespace std::chrono_literals;

namespace {

// The build folder: the test binary lives in <build>/host.
fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// Polls every 100 ms on the steady clock, which a change of the system time cannot move. The check
// after the loop catches a condition that came true during the last pause. The limit bounds the
// polling and not the check itself, so a slow check can run past it.
bool wait_until(const std::function<bool()>& check, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return check();
}

// waitpid(-1) fails with ECHILD when this process has no child at all, running or zombie; a
// running child gives 0. A zombie found here is reaped by the call and still gives false, so a
// second call could answer differently.
bool no_child_left() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// One installed engine with a prepared environment, shared by the tests.
class ExpressiveSidecarPort47638 : public ::testing::Test {
  protected:
    // Static because gtest's suite set-up is static too. The lambdas in env read dir when they are
    // called, so env must not be used once TearDownTestSuite has deleted it.
    static inline ScratchDir* dir = nullptr;
    static inline kiv::ExpressiveEnvironment env;

    static fs::path engine() { return dir->path / "data/kiv/engines/expressive-poc"; }

    // Runs once for the suite, since preparing the environment is the slow part. It lays out a
    // data folder with the published tree and a home folder, then points env at both.
    // KIV_SOURCE_DIR must be set, as its value goes straight into a path.
    static void SetUpTestSuite() {
        dir = new ScratchDir;
        fs::create_directories(engine());
        fs::copy(build_dir() / "expressive/tree/index-tts", engine() / "index-tts", fs::copy_options::recursive);
        fs::create_directories(dir->path / "home/.local/bin");
        // The home folder offers uv at .local/bin/uv, as a link to the one in the source
        // checkout's .venv.
        fs::create_symlink(fs::path(std::getenv("KIV_SOURCE_DIR")) / ".venv/bin/uv", dir->path / "home/.local/bin/uv");
        ::setenv("UV_CACHE_DIR", (dir->path / "uv-cache").c_str(), 1);
        env.data_root = []() -> std::expected<fs::path, std::string> { return dir->path / "data"; };
        env.home = []() -> std::expected<fs::path, std::string> { return dir->path / "home"; };
        env.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
        auto prepared = kiv::prepare_expressive_environment(env);
        ASSERT_TRUE(prepared) << prepared.error();
    }
    // The engine is stopped before its folder goes, because the sidecar runs from inside it.
    static void TearDownTestSuite() {
        kiv::stop_expressive_engine(env);
        delete dir;
    }
    // Also covers a test that an ASSERT ended early with the sidecar still up. Removing server.py
    // makes the next test begin without a written script, while the prepared environment under
    // index-tts stays.
    void TearDown() override {
        kiv::stop_expressive_engine(env);
        fs::remove(engine() / "server.py");
    }
    static std::optional<pid_t> listener() {
        auto pids = kiv::os::loopback_listener_pids(kiv::EXPRESSIVE_PORT);
        if (pids.empty()) return std::nullopt;
        return pids.front();
    }
};

}  // namespace

// The status is compared as dumped text, so the order of the keys is checked along with their
// values.
TEST_F(ExpressiveSidecarPort47638, StatusAndTheStartOfAnEngineThatIsNotThere) {
    auto status = kiv::expressive_status(env);
    EXPECT_EQ(status.dump(),
              "{\"installed\":true,\"engine_root\":\"" + engine().string() + "\",\"sidecar_listening\":false}");

    ScratchDir empty;
    kiv::ExpressiveEnvironment bare = env;
    bare.data_root = [&]() -> std::expected<fs::path, std::string> { return empty.path; };
    // A checkpoints folder alone does not count as an installed engine, and the refused start must
    // not write server.py into it.
    fs::create_directories(empty.path / "kiv/engines/expressive-poc/index-tts/checkpoints");
    EXPECT_EQ(kiv::expressive_status(bare)["installed"], false);
    EXPECT_EQ(kiv::start_expressive_engine(bare).error(), "Moteur expressif non installé.");
    EXPECT_FALSE(fs::exists(empty.path / "kiv/engines/expressive-poc/server.py"));

    // With no data root the status is still a complete object, with an empty engine_root in place
    // of an error.
    bare.data_root = []() -> std::expected<fs::path, std::string> { return std::unexpected("HOME env var not found"); };
    EXPECT_EQ(kiv::expressive_status(bare).dump(),
              "{\"installed\":false,\"engine_root\":\"\",\"sidecar_listening\":false}");
}

// Takes one sidecar through its life. Each step relies on the state the step before left: the
// written script, the log files and the pid kept in first.
TEST_F(ExpressiveSidecarPort47638, StartsReusesReplacesAnOutdatedSidecarAndStopsIt) {
    EXPECT_EQ(kiv::start_expressive_engine(env).value_or("error"), "started");
    EXPECT_EQ(read_file(engine() / "server.py"), kiv::stored_server_py());
    // A start may return before the sidecar answers, so readiness is polled; on a timeout its
    // error log becomes the failure text.
    ASSERT_TRUE(wait_until([] { return kiv::sidecar_answers_status(kiv::EXPRESSIVE_PORT); }, 120s))
        << read_file(engine() / "logs/expressive.err");
    EXPECT_EQ(kiv::expressive_status(env)["sidecar_listening"], true);
    const auto first = listener();
    ASSERT_TRUE(first);
    auto argv = kiv::os::process_argv(*first);
    ASSERT_TRUE(argv);
    // Shows that the prepared environment's own interpreter runs the sidecar, not the system's
    // Python.
    EXPECT_EQ((*argv)[0], (engine() / "index-tts/.venv/bin/python").string());

    // The current script and our sidecar on the port: reused, logs kept.
    write_file(engine() / "logs/expressive.log", "kept\n");
    // A real start empties the log, as checked further down, so the marker surviving at its head
    // proves that nothing was started again.
    EXPECT_EQ(kiv::start_expressive_engine(env).value_or("error"), "already-running");
    EXPECT_TRUE(read_file(engine() / "logs/expressive.log").starts_with("kept\n"));

    // server.py edited by hand: rewritten, the old sidecar replaced.
    write_file(engine() / "server.py", std::string(kiv::stored_server_py()) + "\n# edited\n");
    // The added line is a Python comment: the script would behave the same, so the edit can be
    // noticed only by comparing the content.
    EXPECT_EQ(kiv::start_expressive_engine(env).value_or("error"), "started");
    EXPECT_EQ(read_file(engine() / "server.py"), kiv::stored_server_py());
    EXPECT_EQ(read_file(engine() / "logs/expressive.log"), "");
    ASSERT_TRUE(wait_until([] { return kiv::sidecar_answers_status(kiv::EXPRESSIVE_PORT); }, 120s));
    EXPECT_NE(listener(), first);
    // A zombie keeps its /proc entry, so a missing one means the old sidecar was reaped as well as
    // ended.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*first)));

    // The stop: nothing listens, every child reaped.
    kiv::stop_expressive_engine(env);
    EXPECT_FALSE(kiv::is_port_busy(kiv::EXPRESSIVE_PORT, 250ms));
    EXPECT_TRUE(no_child_left());
}

// For each kind of listener: the start must fail, the stop must not touch it, and the port must be
// free again before the next case.
TEST_F(ExpressiveSidecarPort47638, AnotherProgramOnThePortIsLeftAlone) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // the listener's program
        // True when the listener belongs to another uid. args is then empty, because a
        // StandInServer is used and no program is spawned.
        bool stranger;
    };
    ScratchDir tmp;
    const Case cases[] = {
        // Ours by its uid, but no sidecar of ours (its command line runs no server.py of ours).
        {"a silent listener",
         {"/usr/bin/python3", "-c",
          "import socket, time\n"
          "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
          "s.bind(('127.0.0.1', 47638)); s.listen()\n"
          "time.sleep(120)\n"},
         false},
        // Another account's, answering GET /status as our sidecar does: it is asked nothing.
        {"another uid with the sidecar's status", {}, true},
    };
    for (const Case& c : cases) {
        if (c.stranger && !kiv_test::running_as_root()) continue;  // a listener of another uid needs root
        std::optional<kiv::os::Child> foreign;
        std::optional<kiv_test::StandInServer> stranger;
        if (c.stranger) {
            // The document claims our service name and readiness, so the answer alone could not
            // tell this listener from our sidecar.
            stranger.emplace(
                kiv::EXPRESSIVE_PORT, tmp.path / "stranger",
                kiv_test::StandInSetup{.document = R"({"service": "kiv-expressive-engine", "ready": true})",
                                       .stranger = true});
        } else {
            kiv::os::SpawnSpec spec;
            spec.program = c.args.front();
            spec.args = c.args;
            auto spawned = kiv::os::spawn_child(spec);
            ASSERT_TRUE(spawned) << spawned.error();
            foreign = *spawned;
        }
        // Without this wait the start below could find the port still free and take it.
        ASSERT_TRUE(wait_until([] { return kiv::is_port_busy(kiv::EXPRESSIVE_PORT, 250ms); }, 30s)) << c.name;
        EXPECT_FALSE(kiv::sidecar_answers_status(kiv::EXPRESSIVE_PORT)) << c.name;

        // With the script current or rewritten, the start refuses and names the port.
        for (bool rewrite : {true, false}) {
            if (rewrite) fs::remove(engine() / "server.py");
            auto started = kiv::start_expressive_engine(env);
            ASSERT_FALSE(started) << c.name << " " << rewrite << ": " << *started;
            EXPECT_TRUE(started.error().starts_with("127.0.0.1:47638 est occupé par un autre programme"))
                << started.error();
        }
        // A stop is given no pid here, so it has to leave a listener alone that is not our
        // sidecar.
        kiv::stop_expressive_engine(env);
        EXPECT_TRUE(kiv::is_port_busy(kiv::EXPRESSIVE_PORT, 250ms)) << c.name;
        if (stranger) {
            // Neither the status checks, the starts nor the stop sent it a request.
            EXPECT_EQ(stranger->seen(), "");
        }
        if (foreign) {
            // False means the child is still running, so nothing above killed it. The test then
            // has to end it itself.
            EXPECT_FALSE(kiv::os::try_reap(*foreign));
            kiv::os::kill_and_reap(*foreign);
        }
        stranger.reset();
        ASSERT_TRUE(wait_until([] { return !kiv::is_port_busy(kiv::EXPRESSIVE_PORT, 250ms); }, 30s)) << c.name;
    }
}

// The processes of a process group (the sidecar's espeak among them).
std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = read_file(entry.path() / "stat");
        // The command name stands in parentheses and may itself hold spaces or parentheses, so the
        // fields are counted from the last one. From "812 (a) b) S 1 812" the rest is " S 1 812":
        // state S, parent 1, group 812.
        const auto paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream fields(stat.substr(paren + 1));
        std::string state, parent, pgid;
        fields >> state >> parent >> pgid;
        if (state != "Z" && pgid == std::to_string(group)) members.push_back(std::stoi(name));
    }
    return members;
}

// A sidecar that ends during a long generation, stopped by the host or
// killed from outside (its watch then reaps it), leaves no espeak-ng behind.
TEST_F(ExpressiveSidecarPort47638, EndDuringAGenerationLeavesNoChildAndNoFolder) {
    ScratchDir temp;
    ::setenv("TMPDIR", temp.path.c_str(), 1);
    std::string text;
    // About 14,000 characters, so that the synthesis is still running when the sidecar is ended.
    for (int i = 0; i < 200; ++i) text += "The quick brown fox jumps over the lazy dog near the quiet river bank. ";
    write_file(temp.path / "speaker-text", "This is my reference voice. I speak clearly for a few seconds.");
    ASSERT_EQ(std::system(("espeak-ng -w '" + (temp.path / "speaker.wav").string() + "' -f '" +
                           (temp.path / "speaker-text").string() + "'")
                              .c_str()),
              0);
    // A session folder is recognised by its own copy of speaker.wav. The recording lying directly
    // in temp is the input and is not counted; each entry adds 0 or 1.
    auto session_folders = [&] {
        int count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(temp.path))
            count += entry.path().filename() == "speaker.wav" && entry.path().parent_path() != temp.path;
        return count;
    };
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed by SIGKILL" : "stopped");
        ASSERT_EQ(kiv::start_expressive_engine(env).value_or("error"), "started");
        ASSERT_TRUE(wait_until([] { return kiv::sidecar_answers_status(kiv::EXPRESSIVE_PORT); }, 120s))
            << read_file(engine() / "logs/expressive.err");
        // This pid also serves as the process group id below: the sidecar leads its own group, and
        // its espeak-ng children belong to it.
        const auto sidecar = listener();
        ASSERT_TRUE(sidecar);

        // A long generation in flight (curl stands for the backend).
        kiv::os::SpawnSpec post;
        post.program = "/usr/bin/curl";
        post.args = {"curl",
                     "-s",
                     "-o",
                     "/dev/null",
                     "-F",
                     "text=" + text,
                     "-F",
                     "speaker=@" + (temp.path / "speaker.wav").string(),
                     "http://127.0.0.1:47638/expressive"};
        auto client = kiv::os::spawn_child(post);
        ASSERT_TRUE(client);
        // Both signs are needed: the session folder shows that the request arrived, and a second
        // member beside the sidecar shows that a child is at work.
        ASSERT_TRUE(wait_until([&] { return session_folders() == 1 && group_members(*sidecar).size() > 1; }, 60s))
            << "no generation seen";

        if (killed) {
            // The watch reaps it (no zombie is left), its espeak-ng killed first.
            ASSERT_EQ(::kill(*sidecar, SIGKILL), 0);
            EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(*sidecar)); }, 5s));
            EXPECT_TRUE(wait_until([&] { return group_members(*sidecar).empty(); }, 1s))
                << group_members(*sidecar).size() << " left";
        }
        // Called in the killed case too: after it, both ways of ending must leave the same clean
        // state.
        kiv::stop_expressive_engine(env);
        EXPECT_EQ(group_members(*sidecar), std::vector<pid_t>{});
        EXPECT_EQ(session_folders(), 0);
        // Looks at the folder names as well, since a session folder without a speaker.wav would
        // escape the count above.
        for (const auto& entry : fs::directory_iterator(temp.path))
            EXPECT_FALSE(entry.path().filename().string().starts_with("kiv_expressive_")) << entry.path();
        // curl is this test's own child, so it is not the engine's to reap.
        kiv::os::kill_and_reap(*client);
    }
    ::unsetenv("TMPDIR");
}

// The whole path on the archive this build published: installed from its
// file:// address with the compiled-in part table, then started.
TEST(ExpressivePublishedEnginePort47638, InstallsFromTheBuildsArchiveAndStarts) {
    ScratchDir dir;
    fs::create_directories(dir.path / "home/.local/bin");
    fs::create_symlink(fs::path(std::getenv("KIV_SOURCE_DIR")) / ".venv/bin/uv", dir.path / "home/.local/bin/uv");
    ::setenv("UV_CACHE_DIR", (dir.path / "uv-cache").c_str(), 1);
    // The default environment keeps the address and part table; only the two folders are
    // redirected to the scratch folder.
    auto env = kiv::default_expressive_environment();
    env.data_root = [&]() -> std::expected<fs::path, std::string> { return dir.path / "data"; };
    env.home = [&]() -> std::expected<fs::path, std::string> { return dir.path / "home"; };

    std::vector<std::string> events;
    kiv::install_expressive_worker(
        [&](const std::string& name, const nlohmann::json& payload) {
            // Progress events vary from run to run and are dropped. An error event is kept with
            // its payload, so it shows up in the failed comparison below.
            if (name != "expressive-install-progress") events.push_back(name + " " + payload.dump());
        },
        true, env);
    ASSERT_EQ(events, std::vector<std::string>{"expressive-install-done true"});
    EXPECT_EQ(kiv::expressive_status(env)["installed"], true);

    EXPECT_EQ(kiv::start_expressive_engine(env).value_or("error"), "started");
    const auto engine = dir.path / "data/kiv/engines/expressive-poc";
    // An EXPECT, so that the stop below still runs after a timeout; this test has no fixture to do
    // it.
    EXPECT_TRUE(wait_until([] { return kiv::sidecar_answers_status(kiv::EXPRESSIVE_PORT); }, 120s))
        << read_file(engine / "logs/expressive.err");
    kiv::stop_expressive_engine(env);
    EXPECT_FALSE(kiv::is_port_busy(kiv::EXPRESSIVE_PORT, 250ms));
}
