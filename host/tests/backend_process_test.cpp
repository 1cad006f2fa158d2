// start_backend, stop_backend, restart_backend and kill_stale_backends with a
// fake runtime (its interpreter a shell script that records how it was
// started) on free ports.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "backend_fixture.h"
#include "core/backend_process.h"
#include "core/backend_scripts.h"
#include "core/backend_token.h"
#include "core/install.h"

using namespace kiv_test;
using std::chrono::milliseconds;

namespace {

// The success reply that start_backend and restart_backend share. The log path is built from the
// fixture's own runtime, so a test can compare the whole text and not just its start.
std::string spawned_text(const FakeRuntime& fake) {
    return "Backend spawned successfully. Logs: " + (fake.runtime / "logs" / "backend.log").string();
}

}  // namespace

// Three children follow one another on the same port: a first start, a second start over it, then
// a restart. Before each new launch the old `record` is deleted, because the fake interpreter
// writes its pid there and the tests learn pids from nowhere else.
TEST(StartBackend, SpawnsTheVenvInterpreterOnMainPyWithTheBackendEnvironment) {
    ScratchDir tmp;
    FakeRuntime fake(tmp.path);
    // The port has to be stored before the start: the fake interpreter reads `fake-port` when it
    // runs, and without it goes to sleep and never answers /status.
    const auto port = fake.answers_on(free_port());

    auto started = kiv::start_backend(fake.runtime, fake.resources, port);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, spawned_text(fake));
    EXPECT_TRUE(kiv_test::status_answers(port, milliseconds(1000)));  // answered before the reply
    // The fake writes `record.tmp` and then renames it, so once `record` exists it is complete and
    // can be parsed without a retry.
    ASSERT_TRUE(eventually([&] { return fs::exists(fake.runtime / "record"); }));

    auto record = fake.record();
    EXPECT_EQ(fake.one("argv0"), (fake.runtime / "venv" / "bin" / "python").string());
    ASSERT_EQ(record.count("arg"), 1u);
    EXPECT_EQ(fake.one("arg"), (fake.runtime / "main.py").string());
    EXPECT_EQ(fake.one("cwd"), fake.runtime.string());
    // The expected PATH is the venv's bin folder, the runtime folder, then the host's own PATH.
    // With no PATH in the host's environment the value ends after the runtime folder, without a
    // trailing colon.
    const char* host_path = std::getenv("PATH");
    EXPECT_EQ(fake.one("PATH"), (fake.runtime / "venv" / "bin").string() + ":" + fake.runtime.string() +
                                    (host_path ? std::string(":") + host_path : std::string()));
    EXPECT_EQ(fake.one("VIRTUAL_ENV"), (fake.runtime / "venv").string());
    EXPECT_EQ(fake.one("PYTHONIOENCODING"), "utf-8");
    EXPECT_EQ(fake.one("PYTHONUTF8"), "1");
    EXPECT_EQ(fake.one("PYTHONNOUSERSITE"), "1");
    EXPECT_EQ(fake.one("HF_HUB_DISABLE_PROGRESS_BARS"), "1");
    EXPECT_EQ(fake.one("KIV_BACKEND_TOKEN"), kiv::backend_token());
    // The stored scripts were written before the start.
    EXPECT_EQ(read_file(fake.runtime / "main.py"), kiv::stored_main_py());
    // The fixture never creates this file, and its main.py starts as a one-line print, so both
    // matches show that start_backend wrote the scripts.
    EXPECT_EQ(read_file(fake.runtime / "ai_provenance.py"), kiv::stored_ai_provenance_py());

    // A second start replaces the tracked child: the first is killed and reaped.
    const pid_t first = fake.recorded_pid();
    ASSERT_TRUE(process_alive(first));
    // Without this removal the wait below would succeed at once on the first child's record, and
    // `second` would be read as the first pid.
    fs::remove(fake.runtime / "record");
    ASSERT_TRUE(kiv::start_backend(fake.runtime, fake.resources, port));
    ASSERT_TRUE(eventually([&] { return fs::exists(fake.runtime / "record"); }));
    const pid_t second = fake.recorded_pid();
    // kill(pid, 0) still succeeds on a zombie, so a false answer means the first child was
    // collected as well as killed.
    EXPECT_FALSE(process_alive(first));
    EXPECT_TRUE(process_alive(second));

    // restart_backend stops it and starts a new one.
    fs::remove(fake.runtime / "record");
    auto restarted = kiv::restart_backend(fake.runtime, fake.resources, port);
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_EQ(*restarted, spawned_text(fake));
    ASSERT_TRUE(eventually([&] { return fs::exists(fake.runtime / "record"); }));
    const pid_t third = fake.recorded_pid();
    EXPECT_FALSE(process_alive(second));

    kiv::stop_backend(port);
    EXPECT_FALSE(process_alive(third));  // killed and reaped, not left a zombie
}

// The fake writes its record before it looks at `fake-mode`, so the pid of a child that ended at
// once can still be read afterwards.
TEST(StartBackend, EarlyExitReportsTheStatusAndTheLogTail) {
    struct Case {
        std::string mode, expected;
    };
    // "exit1" and "kill9" print nothing, which gives the placeholder log text; a signal is
    // reported as "signal: 9" rather than as an exit code. "loud" prints the two UTF-8 bytes of é
    // followed by two newlines, and the expected tail keeps the letter and drops the newlines.
    const Case cases[] = {
        {"exit1", "Backend stopped immediately with status exit code: 1. Log: No backend log output was captured."},
        {"loud", "Backend stopped immediately with status exit code: 3. Log: Traceback: boom é"},
        {"kill9", "Backend stopped immediately with status signal: 9. Log: No backend log output was captured."},
    };
    // Each mode gets its own scratch folder, so neither a log nor a record of an earlier case can
    // show up in the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ScratchDir tmp;
        FakeRuntime fake(tmp.path);
        fake.mode(c.mode);
        auto started = kiv::start_backend(fake.runtime, fake.resources, free_port());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.expected);
        EXPECT_FALSE(process_alive(fake.recorded_pid()));
    }
}

// Some cases damage two things at once, and the error that comes back shows which check runs
// first: the interpreter before the script, the script before the native files.
TEST(StartBackend, RefusalsComeInOrder) {
    const std::string incomplete_prefix = "Runtime Kiv incomplet ou corrompu (";
    struct Case {
        std::string name;
        std::function<void(const FakeRuntime&)> damage;
        std::function<std::string(const FakeRuntime&)> expected;
    };
    const Case cases[] = {
        {"no interpreter, no script",
         [](const FakeRuntime& f) {
             // The fixture creates only `python` in venv/bin, so removing it leaves no interpreter
             // at all; the reply then names `python3` in that folder.
             fs::remove(f.runtime / "venv" / "bin" / "python");
             fs::remove(f.runtime / "main.py");
         },
         [](const FakeRuntime& f) { return "Python runtime not found: " + (f.runtime / "venv/bin/python3").string(); }},
        {"no script, no native files",
         [](const FakeRuntime& f) {
             // A missing main.py is reported, not recreated from the stored copy, although a start
             // that finds the file overwrites it. The check for the script therefore comes before
             // the scripts are written.
             fs::remove(f.runtime / "main.py");
             // The site-packages folder lies below venv/lib, so this takes away every native file
             // at once and leaves pyvenv.cfg in place.
             fs::remove_all(f.runtime / "venv" / "lib");
         },
         [](const FakeRuntime& f) { return "Backend script not found: " + (f.runtime / "main.py").string(); }},
        {"one native file missing",
         [](const FakeRuntime& f) { fs::remove(kiv::runtime_site_packages(f.runtime) / "torch/lib/libc10.so"); },
         [&](const FakeRuntime&) {
             return incomplete_prefix +
                    "runtime_native_missing: venv/lib/python3.11/site-packages/torch/lib/libc10.so). "
                    "Réinstallez le moteur local depuis l'application.";
         }},
        {"obsolete package folder is a file",
         [](const FakeRuntime& f) { write_file(kiv::runtime_site_packages(f.runtime) / "demucs", "x"); },
         [](const FakeRuntime& f) {
             // The integrity check passes here, since all native files are present. The start then
             // fails while clearing the obsolete package, because a plain file stands where a
             // folder is expected.
             return "Impossible de nettoyer l'ancien moteur local (" +
                    (kiv::runtime_site_packages(f.runtime) / "demucs").string() +
                    "): Not a directory. Fermez Kiv complètement, attendez quelques secondes, puis relancez "
                    "l'application.";
         }},
        // The log is never opened through a link, for the folder or for the file.
        {"logs folder is a link out of the runtime",
         [](const FakeRuntime& f) {
             // The link leads to a real folder, so following it would work; the refusal is about
             // the link itself.
             fs::create_directories(f.runtime.parent_path() / "outside");
             fs::create_symlink(f.runtime.parent_path() / "outside", f.runtime / "logs");
         },
         [](const FakeRuntime&) { return std::string("Failed to open backend log file: Not a directory"); }},
        {"log file is a link out of the runtime",
         [](const FakeRuntime& f) {
             fs::create_directories(f.runtime / "logs");
             // This case never creates the `outside` folder, so the link dangles. The expected
             // text is still the one for a link that may not be followed, not "No such file or
             // directory".
             fs::create_symlink(f.runtime.parent_path() / "outside" / "backend.log",
                                f.runtime / "logs" / "backend.log");
         },
         [](const FakeRuntime&) {
             return std::string("Failed to open backend log file: Too many levels of symbolic links");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir tmp;
        FakeRuntime fake(tmp.path);
        c.damage(fake);
        auto started = kiv::start_backend(fake.runtime, fake.resources, free_port());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.expected(fake));
        EXPECT_FALSE(fs::exists(fake.runtime / "record"));  // nothing was spawned
        EXPECT_FALSE(fs::exists(tmp.path / "outside" / "backend.log"));
    }
    // An unknown runtime folder fails with its own text, also when the port is taken.
    const auto port = free_port();
    // With the port taken as well, two refusals are possible; getting the folder's own text shows
    // that the runtime folder is looked at before the port.
    Listener foreign(port, {});
    auto started = kiv::start_backend(std::unexpected(std::string("HOME env var not found")), "/nonexistent", port);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "HOME env var not found");
}

TEST(StartBackend, ReplacesOurListenerAndRefusesAForeignOne) {
    ScratchDir tmp;
    FakeRuntime fake(tmp.path);
    // Whether a start had to rewrite the scripts decides which refusal text a foreign listener
    // gets, as the last step of this test shows, so they are brought up to date first.
    ASSERT_TRUE(kiv::sync_backend_scripts(fake.runtime));  // scripts current: the listener is only stale

    {
        const auto port = fake.answers_on(free_port());
        // The command line ends with this runtime's main.py, which marks the listener as a
        // backend, but it closes each connection without an HTTP answer. It is therefore replaced
        // rather than reported as already running.
        Listener ours(port, {(fake.runtime / "main.py").string()});
        auto started = kiv::start_backend(fake.runtime, fake.resources, port);
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(*started, spawned_text(fake));
        EXPECT_FALSE(process_alive(ours.pid));
        kiv::stop_backend(port);
    }
    {
        const auto port = free_port();
        // This one also runs a main.py, but not below a kiv/runtime folder, so the name of the
        // script alone does not make it ours.
        Listener foreign(port, {"--serve", (tmp.path / "elsewhere" / "main.py").string()});
        // The first block left a record behind; it has to go, or the later check that nothing was
        // spawned would find it.
        fs::remove(fake.runtime / "record");
        fs::remove(fake.runtime / "fake-port");
        auto started = kiv::start_backend(fake.runtime, fake.resources, port);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), "127.0.0.1:" + std::to_string(port) +
                                       " is held by another program, not by the Kiv backend. Close that program, "
                                       "then start the local engine again.");
        EXPECT_TRUE(process_alive(foreign.pid));
        EXPECT_FALSE(fs::exists(fake.runtime / "record"));

        // With scripts just rewritten, the French restart text.
        write_file(fake.runtime / "ai_provenance.py", "# older\n");
        // Listener and port are unchanged and only one script is out of date, so the different
        // text comes from the rewrite. The foreign process is left running in this case too.
        started = kiv::start_backend(fake.runtime, fake.resources, port);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), "Le moteur local est déjà lancé sur 127.0.0.1:" + std::to_string(port) +
                                       " et doit être redémarré pour appliquer la mise à jour. Fermez Kiv "
                                       "complètement, attendez quelques secondes, puis relancez l'application.");
        EXPECT_TRUE(process_alive(foreign.pid));
    }
}

TEST(KillStaleBackends, StopsOnlyOurBackendsOnThePort) {
    ScratchDir tmp;
    const auto port = free_port();
    // A Dorvo/runtime/main.py counts as one of our backends, just as kiv/runtime/main.py does, and
    // an option such as -u between interpreter and script does not hide it.
    Listener dorvo(port, {"-u", (tmp.path / "Dorvo" / "runtime" / "main.py").string()});
    const auto other_port = free_port();
    Listener elsewhere(other_port, {(tmp.path / "kiv" / "runtime" / "main.py").string()});
    kiv::kill_stale_backends(port);
    EXPECT_FALSE(process_alive(dorvo.pid));
    EXPECT_FALSE(kiv::is_port_busy(port, milliseconds(250)));
    EXPECT_TRUE(process_alive(elsewhere.pid));  // ours by its command line, but on another port
}

// Both halves must match: a Python interpreter among the arguments, and a script path ending in
// the runtime's main.py, whatever the letter case. Thus main.py.bak fails on the path and node on
// the program. The /bin/sh row is how a shell script started through its #! line appears, as the
// fake interpreter does.
TEST(IsBackendCommandLine, MatchesPythonRunningARuntimeMainPy) {
    struct Case {
        std::vector<std::string> argv;
        bool expected;
    };
    const Case cases[] = {
        {{"/usr/bin/python3", "/home/u/.local/share/kiv/runtime/main.py"}, true},
        {{"/d/kiv/runtime/venv/bin/python", "-u", "/d/kiv/runtime/main.py"}, true},  // self-relaunch
        {{"/bin/sh", "/d/kiv/runtime/venv/bin/python", "/d/kiv/runtime/main.py"}, true},
        {{"/opt/Python311/bin/PYTHON", "/HOME/U/KIV/RUNTIME/MAIN.PY"}, true},
        {{"/usr/bin/python3", "/home/u/.local/share/Dorvo/runtime/main.py"}, true},
        {{"/usr/bin/python3", "/d/kiv/runtime/main.py.bak"}, false},
        {{"/usr/bin/node", "/d/kiv/runtime/main.py"}, false},
        {{"/usr/bin/python3", "/d/other/runtime/main.py"}, false},
        {{"/usr/bin/python3", "-m", "http.server", "47637"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        // The compared values are plain booleans, so the joined command line is what tells the
        // rows apart when one fails.
        std::string joined;
        for (auto& a : c.argv) joined += a + " ";
        EXPECT_EQ(kiv::is_backend_command_line(c.argv), c.expected) << joined;
    }
}

TEST(IsPortBusy, AnswersFromAConnectionAttempt) {
    const auto port = free_port();
    EXPECT_FALSE(kiv::is_port_busy(port, milliseconds(250)));
    // The constructor returns once the port accepts connections, or after five seconds at most, so
    // the check below needs no wait of its own.
    Listener listener(port, {});
    EXPECT_TRUE(kiv::is_port_busy(port, milliseconds(250)));
}

// The full refusal for a port held by a program that is not our backend; start_backend and
// restart_backend must give the same words.
std::string held_text(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port) +
           " is held by another program, not by the Kiv backend. Close that program, then start the local engine "
           "again.";
}

TEST(StartBackend, AListenerThatFailsTheRuleIsAnotherProgramAndIsSentNothingButTheProbe) {
    // The skip covers the whole test, including the rows whose server runs as the current user.
    if (!running_as_root()) GTEST_SKIP() << "a listener of another uid needs root to start";
    ScratchDir tmp;
    FakeRuntime fake(tmp.path);
    ASSERT_TRUE(kiv::sync_backend_scripts(fake.runtime));
    struct Case {
        const char* name;
        StandInSetup listener;
        // The first row holds the right token yet must receive no request, which shows that the
        // owner of the listener is judged before anything is sent to it.
        bool probed;  // it receives the probes (GET /status?challenge=...) and nothing else
    };
    // One that answers like our service, with the right proof even: another
    // account's is not asked anything; ours without the token's proof gets
    // only the probes.
    const Case cases[] = {
        {"another uid", {.document = R"({"status": "ok"})", .token = kiv::backend_token(), .stranger = true}, false},
        {"ours, wrong proof", {.document = R"({"status": "ok"})", .token = std::string(64, 'e')}, true},
    };
    for (const Case& c : cases) {
        const auto port = free_port();
        // Each server has a folder named after its case, so its `requests` file holds only what
        // that case sent.
        StandInServer server(port, tmp.path / c.name, c.listener);
        const auto started = kiv::start_backend(fake.runtime, fake.resources, port, milliseconds(3000));
        const auto restarted = kiv::restart_backend(fake.runtime, fake.resources, port);
        for (const auto* answer : {&started, &restarted}) {
            ASSERT_FALSE(*answer) << c.name << ": " << **answer;
            EXPECT_EQ(answer->error(), held_text(port)) << c.name;
        }
        // The page gets no token while another program holds the port.
        EXPECT_FALSE(kiv::get_backend_token(port)) << c.name;
        // Read after the start, the restart and the token request, so the lines of all three are
        // checked together.
        std::istringstream seen(server.seen());
        int probes = 0;
        for (std::string line; std::getline(seen, line); ++probes)
            EXPECT_TRUE(line.starts_with("GET /status?challenge=")) << c.name << ": " << line;
        // A case that is not probed must have exactly zero lines; a probed one needs at least one,
        // and the exact number is left open.
        EXPECT_EQ(probes > 0, c.probed) << c.name;
        EXPECT_FALSE(fs::exists(fake.runtime / "record")) << c.name;  // nothing was spawned
        // The server is a child of this test, so a killed one would stay a zombie that
        // process_alive still counts; process_running does not.
        EXPECT_TRUE(process_running(server.child.pid)) << c.name;
    }
    // A listener of ours that proves the token is the running backend.
    const auto port = free_port();
    // Its command line names no main.py, so it is the proof of the token, not the way it was
    // started, that makes it count as the running backend.
    StandInServer ours(port, tmp.path / "ours", {.token = kiv::backend_token()});
    EXPECT_EQ(kiv::start_backend(fake.runtime, fake.resources, port).value_or("refused"), "Backend already running");
    EXPECT_FALSE(fs::exists(fake.runtime / "record"));
}

TEST(RestartBackend, NamesAnotherProgramThatHoldsThePort) {
    ScratchDir tmp;
    FakeRuntime fake(tmp.path);
    const auto port = free_port();
    // This listener accepts and closes connections without an HTTP answer, so it can prove
    // nothing. It runs as the current user, so this case needs no root.
    Listener foreign(port, {});
    auto restarted = kiv::restart_backend(fake.runtime, fake.resources, port);
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(), held_text(port));
    EXPECT_TRUE(process_alive(foreign.pid));
}

TEST(GetBackendToken, OnlyWhileTheHostsOwnBackendRunsAndProvesIt) {
    ScratchDir tmp;
    FakeRuntime fake(tmp.path);
    const auto port = fake.answers_on(free_port());
    // Checks a refusal in three steps: no token came back, the error text does not contain it, and
    // the text starts as expected. The search for the token comes before the branch that prints
    // the error, so a text holding the token is not echoed into the test output.
    const auto refused = [&](const char* starts) {
        auto token = kiv::get_backend_token(port);
        if (token) return ::testing::AssertionFailure() << "token handed out";
        if (token.error().find(kiv::backend_token()) != std::string::npos)
            return ::testing::AssertionFailure() << "the refusal holds the token";
        if (!token.error().starts_with(starts)) return ::testing::AssertionFailure() << token.error();
        return ::testing::AssertionSuccess();
    };
    EXPECT_TRUE(refused("The Kiv backend is not running"));
    ASSERT_TRUE(kiv::start_backend(fake.runtime, fake.resources, port));
    EXPECT_EQ(kiv::get_backend_token(port).value_or("refused"), kiv::backend_token());
    kiv::stop_backend(port);
    EXPECT_TRUE(refused("The Kiv backend is not running"));
}

TEST(StartBackend, RefusedWhileAnInstallationRuns) {
    ScratchDir tmp;
    FakeRuntime fake(tmp.path);
    // An installation held at its first step until the test lets it go (it then fails there).
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    kiv::InstallEnvironment env;
    // The installation waits here on its own copy of the shared future. Should an assertion leave
    // the test early, the promise is destroyed, which also makes the future ready, so the
    // installation is not held forever.
    env.data_root = [released]() -> std::expected<fs::path, std::string> {
        released.wait();
        return std::unexpected(std::string("HOME env var not found"));
    };
    ASSERT_TRUE(kiv::install_runtime([](const std::string&, const nlohmann::json&) {}, "en", env));

    const std::string refusal =
        "Installation du moteur local en cours. Attendez la fin de l'installation, puis relancez le moteur.";
    auto started = kiv::start_backend(fake.runtime, fake.resources, free_port());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), refusal);
    auto restarted = kiv::restart_backend(fake.runtime, fake.resources, free_port());
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(), refusal);
    EXPECT_FALSE(fs::exists(fake.runtime / "record"));

    release->set_value();
    // The installation state belongs to the process, not to one runtime folder, so the test waits
    // for it to clear; otherwise a later start could be refused.
    ASSERT_TRUE(eventually([] { return !kiv::runtime_install_active(); }));
}

TEST(StartBackend, SucceedsOnlyOnceStatusAnswers) {
    ScratchDir tmp;
    FakeRuntime fake(tmp.path);
    // The fake prints nothing in this mode, so the last log line in the error comes from this
    // text, without its trailing space and the blank line after it. It also shows that a start
    // keeps the existing log.
    write_file(fake.runtime / "logs" / "backend.log", "loading models\nstill loading \n\n");
    const auto port = free_port();  // the fake never answers on it

    const auto before = std::chrono::steady_clock::now();
    auto started = kiv::start_backend(fake.runtime, fake.resources, port, milliseconds(1500));
    // The child stays alive without answering, so the call must use its full limit. The message
    // gives whole seconds, cut off rather than rounded: 1500 ms reads "within 1 s".
    EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(1500));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Backend did not answer on 127.0.0.1:" + std::to_string(port) +
                                   " within 1 s. Last log line: still loading");
    // Still tracked: a stop ends it.
    const pid_t pid = fake.recorded_pid();
    EXPECT_TRUE(process_alive(pid));
    kiv::stop_backend(port);
    EXPECT_FALSE(process_alive(pid));
}

TEST(StartBackend, AnAnswerFromAnotherProgramOnThePortIsNotOurs) {
    ScratchDir tmp;
    FakeRuntime fake(tmp.path);
    const auto port = fake.answers_on(free_port());
    // With this file the fake writes its record and then waits for `go` before it opens the port.
    // That gap is what lets the other program take the port first.
    write_file(fake.runtime / "fake-gate", "");
    // Once our backend is spawned (and before it binds), another program
    // takes the port and answers /status there.
    std::optional<kiv::os::Child> foreign;
    // start_backend blocks this thread until it has a result, so the other program must be started
    // from a second one.
    std::thread taker([&] {
        eventually([&] { return fs::exists(fake.runtime / "record"); });
        kiv::os::SpawnSpec spec;
        spec.program = "/usr/bin/python3";
        spec.args = {"/usr/bin/python3", "-c", read_file(fake.runtime / "fake-server.py"), std::to_string(port)};
        foreign = *kiv::os::spawn_child(spec);
        eventually([&] { return kiv_test::status_answers(port, milliseconds(500)); });
        // The gate opens only once the other program answers, so our backend's bind is certain to
        // find the port taken and its Python ends with exit code 1.
        write_file(fake.runtime / "go", "");
    });
    auto started = kiv::start_backend(fake.runtime, fake.resources, port, milliseconds(10000));
    // The join comes before the assertions: leaving the test with the thread still joinable would
    // end the process, and `foreign` is written by that thread.
    taker.join();
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("Backend stopped immediately with status exit code: 1. Log: "))
        << started.error();
    EXPECT_NE(started.error().find("Address already in use"), std::string::npos) << started.error();
    kiv::os::kill_and_reap(*foreign);
}

TEST(BackendWatch, ReportsAnEndItDidNotAskForAndReapsTheChild) {
    ScratchDir tmp;
    FakeRuntime fake(tmp.path);
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    kiv::set_backend_event_sink([&](const std::string& name, const nlohmann::json& payload) {
        std::lock_guard lock(mutex);
        events.emplace_back(name, payload);
    });
    // Takes the lock itself, so it must not be called while `mutex` is held; the block that reads
    // the events below is closed for that reason before anything else runs.
    auto count = [&] {
        std::lock_guard lock(mutex);
        return events.size();
    };

    // Killed from outside: one event, the child reaped (no zombie left),
    // and what it started in its process group (a converter) ended with it.
    const auto port = fake.answers_on(free_port());
    write_file(fake.runtime / "fake-grandchild", "");
    ASSERT_TRUE(kiv::start_backend(fake.runtime, fake.resources, port));
    const pid_t pid = fake.recorded_pid();
    // The fake stores this pid before it starts its server, so the file is there once
    // start_backend has seen an answer.
    const pid_t grandchild = std::atoi(read_file(fake.runtime / "grandchild").c_str());
    ASSERT_TRUE(process_running(grandchild));
    // The signal goes to one process, not to the group, so the grandchild's end below is the
    // host's doing. The shell recorded its pid and then became the server through exec, which
    // keeps the pid.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return count() == 1; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(events[0].first, "backend-exited");
        // The JSON library sorts keys by name, which makes the text stable. `code` is null because
        // a process ended by a signal has no exit code.
        EXPECT_EQ(events[0].second.dump(), R"({"code":null,"last_log_line":"fake backend listening","signal":9})");
    }
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
    // The grandchild is not this process's child, so whoever inherits it may collect it late; a
    // zombie is therefore accepted here, while the backend itself must be fully reaped.
    EXPECT_TRUE(eventually([&] { return !process_running(grandchild); }));
    // Later starts read this file again, and each would leave another sleeping process in its
    // group.
    fs::remove(fake.runtime / "fake-grandchild");

    // Stopped, restarted or replaced on purpose: nothing is reported.
    ASSERT_TRUE(kiv::start_backend(fake.runtime, fake.resources, port));
    ASSERT_TRUE(kiv::restart_backend(fake.runtime, fake.resources, port));
    ASSERT_TRUE(kiv::start_backend(fake.runtime, fake.resources, port));
    kiv::stop_backend(port);
    // An event that must not come cannot be waited for, so a late one gets 300 ms to arrive; the
    // count must still be the one from the outside kill.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(count(), 1u);
    // The sink refers to this test's local mutex and list, so it is taken out before they go out
    // of scope.
    kiv::set_backend_event_sink(nullptr);
}
