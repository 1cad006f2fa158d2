// The data folder's lock as a start meets it: the holder's pid, and once the
// holder's close has begun, that it is closing; free again once it has ended.
#include "core/data_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_files.h"

using kiv::test::read_file;
using kiv::test::ScratchDir;

TEST(DataLock, AStartSeesTheHolderThenThatItClosesThenTakesTheLock) {
    ScratchDir dir;
    const auto data = dir.path / "share" / "kiv";
    int step[2], done[2];
    ASSERT_EQ(::pipe(step), 0);
    ASSERT_EQ(::pipe(done), 0);
    // Another process holds the lock, marks its close when asked, then ends.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        char byte = kiv::lock_data_folder(data) ? '1' : '0';
        (void)!::write(done[1], &byte, 1);
        (void)!::read(step[0], &byte, 1);
        kiv::mark_data_folder_closing(data);
        (void)!::write(done[1], &byte, 1);
        (void)!::read(step[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(done[0], &byte, 1), 1);
    ASSERT_EQ(byte, '1');

    auto taken = kiv::lock_data_folder(data);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().busy);
    EXPECT_EQ(taken.error().holder, holder);
    EXPECT_FALSE(taken.error().closing);

    (void)!::write(step[1], "x", 1);
    ASSERT_EQ(::read(done[0], &byte, 1), 1);
    taken = kiv::lock_data_folder(data);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().holder, holder);
    EXPECT_TRUE(taken.error().closing);

    (void)!::write(step[1], "x", 1);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    EXPECT_TRUE(kiv::lock_data_folder(data));
    // A mark from the new holder is its own; the closed one's is gone.
    EXPECT_EQ(read_file(kiv::data_lock_path(data)), std::to_string(::getpid()) + "\n");
}
