/*
 * Checks the step that puts a finished download in the place of the installed file, and the helper
 * that flushes a file's bytes while it is still being written. The swap tests lay out a temporary
 * file, perhaps a previous file and a stale backup, call `swap_into_place`, and look at what is
 * left on disk. System calls are made to fail on purpose to reach the paths for file systems
 * without hard links and for disks that report errors. The flush test uses a callback that blocks
 * until told to go on, which fixes the order of events between the threads.
 */
#include "install/swap.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "install/fixture.h"
#include "support/syscall_faults.h"

namespace ostrel {
namespace {

using install_testing::permission_bits;
using install_testing::tree;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

class SwapTest : public ::testing::Test {
  protected:
    fs::path temporary() const { return scratch_names(root_, dest()).temporary; }
    fs::path dest() const { return root_ / "ostrel-client"; }
    fs::path backup() const { return scratch_names(root_, dest()).backup; }

    // An empty `failure` means success. The listing must hold the destination alone, so a
    // forgotten temporary file, backup or scratch directory fails the check as well.
    void expect_swapped(const std::optional<std::string>& failure) const {
        EXPECT_EQ(failure, std::nullopt);
        EXPECT_EQ(read_file(dest()), "new build");
        EXPECT_EQ(permission_bits(dest()), 0755U);
        EXPECT_EQ(tree(root_), std::vector<std::string>{"ostrel-client"});
    }

    // `dir_` has to be declared before `root_`, which is initialised from its path.
    testing::TempDir dir_;
    fs::path root_{dir_.path()};
};

TEST_F(SwapTest, leaves_the_new_file_alone_at_the_destination_with_mode_0755) {
    struct Case {
        const char* name;
        const char* previous;  // nullptr: nothing at the destination
        const char* stale_backup;
    };
    for (const Durability durability : {Durability::Cached, Durability::Flushed}) {
        // The last case has a backup but nothing at the destination, as after a stop between
        // moving the old file aside and moving the new one in. The new build must still go in and
        // the backup must go away.
        for (const Case& c : {
                 Case{"first install", nullptr, nullptr},
                 Case{"update", "old build", nullptr},
                 Case{"backup left by a crash", "old build", "older build"},
                 Case{"only a backup left by a crash", nullptr, "old build"},
             }) {
            SCOPED_TRACE(std::string(c.name) +
                         (durability == Durability::Flushed ? ", flushed" : ", cached"));
            fs::remove_all(root_);
            fs::create_directories(scratch_dir(root_));
            write_file(temporary(), "new build");
            if (c.previous != nullptr) write_file(dest(), c.previous);
            if (c.stale_backup != nullptr) write_file(backup(), c.stale_backup);
            expect_swapped(swap_into_place(temporary(), dest(), backup(), durability));
        }
    }
}

TEST_F(SwapTest, without_hard_links_the_previous_file_is_moved_aside_and_the_swap_completes) {
    fs::create_directories(scratch_dir(root_));
    write_file(temporary(), "new build");
    write_file(dest(), "old build");
    // Starts as a failure text because an empty value means success: if the swap were never
    // called, the check below would not pass by accident.
    std::optional<std::string> failure = "not run";
    // Both calls are blocked since the C library may use either to make a hard link. EPERM is what
    // Linux reports on a file system that has none.
    ASSERT_TRUE(testing::with_failing_syscalls({SYS_link, SYS_linkat}, EPERM, [&] {
        failure = swap_into_place(temporary(), dest(), backup(), Durability::Flushed);
    })) << "the kernel refused the seccomp filter";
    expect_swapped(failure);
}

TEST_F(SwapTest, a_client_whose_bytes_cannot_be_flushed_is_not_swapped_in) {
    struct Case {
        Durability durability;
        std::optional<std::string> failure;
    };
    // With the same failing calls, a flushed swap must stop and a cached one must complete, so the
    // flush has to come before anything at the destination changes.
    for (const Case& c : {
             Case{Durability::Flushed, "Input/output error (os error 5)"},
             // An asset is left to the next check, so only the client waits for the disk.
             Case{Durability::Cached, std::nullopt},
         }) {
        SCOPED_TRACE(c.durability == Durability::Flushed ? "flushed" : "cached");
        fs::remove_all(root_);
        fs::create_directories(scratch_dir(root_));
        write_file(temporary(), "new build");
        write_file(dest(), "old build");
        std::optional<std::string> failure = "not run";
        // Failing both flush calls keeps the test independent of which one the swap uses.
        ASSERT_TRUE(testing::with_failing_syscalls({SYS_fdatasync, SYS_fsync}, EIO, [&] {
            failure = swap_into_place(temporary(), dest(), backup(), c.durability);
        })) << "the kernel refused the seccomp filter";
        if (c.failure) {
            EXPECT_EQ(failure, c.failure);
            EXPECT_EQ(read_file(dest()), "old build");
            // The downloaded file must survive the refusal too, not just the old build.
            EXPECT_EQ(read_file(temporary()), "new build");
            EXPECT_FALSE(install_testing::present(backup()));
        } else {
            expect_swapped(failure);
        }
    }
}

TEST(FlushBehindTest, flushes_its_own_descriptor_once_more_per_ask_and_is_waited_for_at_its_end) {
    testing::TempDir dir;
    const fs::path path = fs::path(dir.path()) / "big.download";
    write_file(path, "bytes");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int finished = 0;
    bool let_go = false;
    std::vector<int> flushed_fds;
    {
        FlushBehind behind(fd, [&](int to_flush) {
            std::unique_lock lock(mutex);
            flushed_fds.push_back(to_flush);
            ++started;
            changed.notify_all();
            // Waiting gives up the mutex, so the test can see `started` change while this flush is
            // held. Once `let_go` is set, later flushes pass straight through.
            changed.wait(lock, [&] { return let_go; });
            ++finished;
        });
        // The caller's descriptor may go at once: the flushes use their own.
        ::close(fd);
        behind.request();
        {
            std::unique_lock lock(mutex);
            // The three asks that follow must meet a flush already running. Without this wait they
            // could merge with the first ask, and a second flush would never start.
            changed.wait(lock, [&] { return started == 1; });
        }
        // Asked three times while the first flush runs: one more flush covers them all.
        behind.request();
        behind.request();
        behind.request();
        {
            std::lock_guard lock(mutex);
            let_go = true;
        }
        changed.notify_all();
        // `lock` is declared after `behind` and so is released before the destructor of `behind`
        // runs. Held any longer, it would block a callback that the destructor waits for.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started == 2; });
    }
    // The destructor waited for the flush that ran and started none.
    EXPECT_EQ(started, 2);
    // No callback runs once `behind` is gone, so the counters can be read without the mutex.
    EXPECT_EQ(finished, 2);
    ASSERT_EQ(flushed_fds.size(), 2U);
    EXPECT_NE(flushed_fds[0], fd);
    // Its duplicate is closed with it.
    EXPECT_EQ(::fcntl(flushed_fds[0], F_GETFD), -1);
}

}  // namespace
}  // namespace ostrel
