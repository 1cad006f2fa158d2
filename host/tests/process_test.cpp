// A child's process group ends with it: a real shell that leaves a
// grandchild (`sleep 300 &`) in its group, ended by SIGKILL from outside or
// by itself, and reaped each way the host reaps.
#include "linux/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>

#include "backend_fixture.h"
#include "linux/listeners.h"
#include "test_files.h"

using namespace kiv_test;

namespace {

// A shell that starts `sleep 300` in the background, writes its pid, then
// waits for it (`ends_by_itself`: exits at once instead).
struct ShellWithGrandchild {
    ScratchDir dir;
    kiv::os::Child child;
    pid_t grandchild = -1;
    explicit ShellWithGrandchild(bool ends_by_itself) {
        const auto record = (dir.path / "grandchild").string();
        kiv::os::SpawnSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"sh", "-c",
                     std::string("sleep 300 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; ") +
                         (ends_by_itself ? "exit 0" : "wait"),
                     "sh", record};
        child = *kiv::os::spawn_child(spec);
        eventually([&] { return fs::exists(record); });
        grandchild = std::atoi(read_file(record).c_str());
    }
    ~ShellWithGrandchild() {
        if (grandchild > 0 && process_running(grandchild)) ::kill(grandchild, SIGKILL);
        kiv::os::kill_and_reap(child);
    }
};

}  // namespace

TEST(ChildProcessGroup, EndsWithTheChildHoweverItIsReaped) {
    struct Case {
        const char* name;
        bool ends_by_itself;
        std::function<bool(kiv::os::Child&)> reap;  // true once the child is reaped
    };
    const Case cases[] = {
        {"polled", false,
         [](kiv::os::Child& c) { return eventually([&] { return kiv::os::try_reap(c).has_value(); }); }},
        {"waited", false, [](kiv::os::Child& c) { return kiv::os::wait_child(c) == SIGKILL; }},
        {"watched", false,
         [](kiv::os::Child& c) {
             auto reaped = std::make_shared<kiv::test::Signal>();
             bool ok = kiv::os::watch_child_end(c, [&c, reaped] {
                 if (kiv::os::try_reap(c)) reaped->set();
             });
             return ok && reaped->wait(std::chrono::seconds(5));
         }},
        {"ended by itself, waited", true, [](kiv::os::Child& c) { return kiv::os::wait_child(c) == 0; }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ShellWithGrandchild shell(test.ends_by_itself);
        ASSERT_GT(shell.grandchild, 0);
        ASSERT_TRUE(process_running(shell.grandchild));
        const pid_t pid = shell.child.pid;
        if (!test.ends_by_itself) {
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
        }
        // Killed from outside, the shell leaves its sleep behind until the host reaps it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(process_running(shell.grandchild));
        ASSERT_TRUE(test.reap(shell.child));
        EXPECT_EQ(shell.child.pid, -1);
        EXPECT_TRUE(eventually([&] { return !process_running(shell.grandchild); }));
    }
}

// The stop path: SIGKILL to a running child takes its group along.
TEST(ChildProcessGroup, KillAndReapEndsTheGroup) {
    ShellWithGrandchild shell(false);
    ASSERT_TRUE(process_running(shell.grandchild));
    kiv::os::kill_and_reap(shell.child);
    EXPECT_TRUE(eventually([&] { return !process_running(shell.grandchild); }));
}

// A stop asks first: a child that cleans up on SIGTERM does so and ends; one
// that does not end within the grace is killed. Either way its group goes.
TEST(ChildProcessGroup, TerminateAndReapLetsTheChildCleanUpWithinTheGrace) {
    struct Case {
        const char* name;
        const char* on_term;  // the shell's trap for SIGTERM
        bool cleaned_up;
    };
    const Case cases[] = {
        {"cleans up", "rm -f \"$2\"; exit 0", true},
        {"ignores it", "", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ScratchDir dir;
        const auto record = (dir.path / "grandchild").string();
        const auto marker = dir.path / "its-folder";
        write_file(marker, "x");
        kiv::os::SpawnSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"sh",
                     "-c",
                     std::string("trap '") + test.on_term +
                         "' TERM; sleep 300 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; wait",
                     "sh",
                     record,
                     marker.string()};
        auto child = *kiv::os::spawn_child(spec);
        ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
        const pid_t grandchild = std::atoi(read_file(record).c_str());
        ASSERT_TRUE(process_running(grandchild));

        kiv::os::terminate_and_reap(child, std::chrono::milliseconds(test.cleaned_up ? 10000 : 300));
        EXPECT_EQ(child.pid, -1);
        EXPECT_EQ(fs::exists(marker), !test.cleaned_up);
        EXPECT_TRUE(eventually([&] { return !process_running(grandchild); }));
    }
}

// A stale listener of ours (not a child we track) is stopped with its group.
TEST(ChildProcessGroup, AStoppedListenerTakesItsGroupAlong) {
    ScratchDir dir;
    const auto port = free_port();
    const auto record = (dir.path / "grandchild").string();
    kiv::os::SpawnSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"sh",
                 "-c",
                 "sleep 300 & echo $! > \"$1\"; exec /usr/bin/python3 -c \"$2\" kiv-stale-listener",
                 "sh",
                 record,
                 "import socket, time\n"
                 "s = socket.socket()\n"
                 "s.bind(('127.0.0.1', " +
                     std::to_string(port) +
                     "))\n"
                     "s.listen()\n"
                     "time.sleep(120)\n"};
    auto child = *kiv::os::spawn_child(spec);
    ASSERT_TRUE(eventually([&] { return kiv::is_port_busy(port, std::chrono::milliseconds(250)); }));
    const pid_t grandchild = std::atoi(read_file(record).c_str());
    ASSERT_TRUE(process_running(grandchild));

    const int stopped = kiv::os::stop_loopback_listeners(
        port, [](const std::vector<std::string>& argv) { return argv.size() == 4 && argv[3] == "kiv-stale-listener"; });
    EXPECT_EQ(stopped, 1);
    EXPECT_TRUE(eventually([&] { return !process_running(grandchild); }));
    // The stop reaped its child: the handle is stale now.
    if (stopped == 1)
        ::close(child.pidfd);
    else
        kiv::os::kill_and_reap(child);
}
