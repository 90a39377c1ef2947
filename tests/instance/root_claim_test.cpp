/*
 * Checks how several starts on one root directory agree on a single owner and pass their links to
 * it. One claim takes the lock and then listens on a socket; a later claim either delivers its
 * link through that socket into the owner's inbox or is told to wait for the lock. The order
 * matters: claim() comes before listen(), and until the owner listens a later start can only wait.
 * The competing claims live in one process, except where a forked child holds the lock.
 */
#include "instance/root_claim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "instance/foreign_listener.h"
#include "support/env.h"
#include "support/test_server.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const HandOff kLink{"ostrel://join/room-3"};

class RootClaimTest : public ::testing::Test {
  protected:
    RootClaimTest() : root_(fs::path(dir_.path()) / "root") {
        fs::create_directories(root_);
        env_.unset("XDG_RUNTIME_DIR");
    }

    // Declared before root_ because members are built in declaration order and root_ takes its
    // path from this directory.
    testing::TempDir dir_;
    testing::ScopedEnv env_;
    fs::path root_;
    std::shared_ptr<HandOffInbox> inbox_ = std::make_shared<HandOffInbox>();
};

TEST_F(RootClaimTest, a_later_start_hands_its_link_to_the_owner) {
    RootClaim owner(root_);
    ASSERT_EQ(owner.claim(HandOff{}), ClaimOutcome::Owner);
    owner.listen(inbox_);
    EXPECT_TRUE(fs::exists(RootClaim::lock_path(root_)));

    RootClaim later(root_);
    EXPECT_EQ(later.claim(kLink), ClaimOutcome::HandedOff);
    // There is no waiting before take(): the link must already be in the inbox when claim()
    // returns HandedOff.
    EXPECT_EQ(inbox_->take(), kLink);
    EXPECT_EQ(later.claim(HandOff{}), ClaimOutcome::HandedOff);
    // A hand-off without a link still arrives, as HandOff{}; nullopt is what an empty inbox gives.
    EXPECT_EQ(inbox_->take(), HandOff{});
}

TEST_F(RootClaimTest, an_owner_that_does_not_answer_is_waited_for_until_it_lets_go) {
    auto owner = std::make_unique<RootClaim>(root_);
    ASSERT_EQ(owner->claim(HandOff{}), ClaimOutcome::Owner);

    RootClaim later(root_);
    // The owner holds the lock but never called listen(), so nobody answers within the 200 ms.
    EXPECT_EQ(later.claim(kLink, 200ms), ClaimOutcome::MustWait);
    std::atomic<bool> owns{false};
    std::thread waiter([&] {
        later.wait();
        owns = true;
    });
    std::this_thread::sleep_for(100ms);
    // EXPECT and not ASSERT: returning early here would destroy a joinable thread, which ends the
    // whole process.
    EXPECT_FALSE(owns);
    owner.reset();
    waiter.join();
    EXPECT_TRUE(owns);
    // The new owner listens in its turn.
    later.listen(inbox_);
    EXPECT_EQ(RootClaim(root_).claim(HandOff{}), ClaimOutcome::HandedOff);
}

TEST_F(RootClaimTest, a_link_the_owner_would_refuse_is_kept_and_waits) {
    RootClaim owner(root_);
    ASSERT_EQ(owner.claim(HandOff{}), ClaimOutcome::Owner);
    owner.listen(inbox_);
    // The prefix adds 9 bytes to kMaxHandOffLink characters, so the link is 9 bytes over the
    // limit.
    const HandOff oversized{"ostrel://" + std::string(kMaxHandOffLink, 'x')};
    EXPECT_EQ(RootClaim(root_).claim(oversized), ClaimOutcome::MustWait);
    EXPECT_EQ(inbox_->take(), std::nullopt);
}

// Another user took the socket's name in a runtime directory everybody may write to: the link
// goes to the real owner, listening in the root instead, and never to the other user's program.
TEST_F(RootClaimTest, a_shared_runtime_directory_is_passed_by_and_its_listener_gets_nothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    const fs::path run = fs::path(dir_.path()) / "run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    env_.set("XDG_RUNTIME_DIR", run.string());
    // Asked for while run still has mode 0700, since the first candidate lies in it only as long
    // as the directory is private.
    const fs::path taken = hand_off_socket_paths(root_).front();
    ASSERT_EQ(taken.parent_path(), run);
    fs::permissions(dir_.path(), fs::perms(0711));
    fs::permissions(run, fs::perms(01777));
    testing::ForeignListener foreign(taken);
    ASSERT_TRUE(foreign.listening());

    RootClaim owner(root_);
    ASSERT_EQ(owner.claim(HandOff{}), ClaimOutcome::Owner);
    EXPECT_EQ(owner.listen(inbox_), std::nullopt);
    EXPECT_TRUE(fs::is_socket(root_ / "ostrel-loader.socket"));
    EXPECT_EQ(RootClaim(root_).claim(kLink), ClaimOutcome::HandedOff);
    EXPECT_EQ(inbox_->take(), kLink);
    EXPECT_EQ(foreign.finish(), testing::ForeignListener::kNothingReceived);
}

TEST_F(RootClaimTest, a_root_too_long_for_a_socket_address_is_handed_off_to) {
    // These components alone add 109 characters, more than the 108 bytes Linux has for a socket
    // path.
    root_ = fs::path(dir_.path()) / std::string(50, 'r') / std::string(50, 'o') / "ostrel";
    fs::create_directories(root_);
    RootClaim owner(root_);
    ASSERT_EQ(owner.claim(HandOff{}), ClaimOutcome::Owner);
    EXPECT_EQ(owner.listen(inbox_), std::nullopt);
    EXPECT_EQ(RootClaim(root_).claim(kLink, 500ms), ClaimOutcome::HandedOff);
    EXPECT_EQ(inbox_->take(), kLink);
}

// An owner that cannot listen says so; a later start does not take that silence for a hand-off
// and waits its turn.
TEST_F(RootClaimTest, an_owner_without_a_socket_says_why_and_later_starts_wait) {
    // A directory with something in it holds the socket's name, so bind fails and a plain remove
    // cannot clear the way.
    fs::create_directories(root_ / "ostrel-loader.socket/occupied");
    RootClaim owner(root_);
    ASSERT_EQ(owner.claim(HandOff{}), ClaimOutcome::Owner);
    const std::optional<std::string> why = owner.listen(inbox_);
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("ostrel-loader.socket: bind: "), std::string::npos) << *why;
    EXPECT_EQ(RootClaim(root_).claim(kLink, 200ms), ClaimOutcome::MustWait);
    EXPECT_EQ(inbox_->take(), std::nullopt);
}

TEST_F(RootClaimTest, the_lock_of_a_killed_launcher_is_free_again) {
    const std::string lock = RootClaim::lock_path(root_).string();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
        // _exit skips the exit handlers and buffered output the child inherited from the test
        // process.
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    ASSERT_GT(holder, 0);
    char byte = 0;
    // The byte is sent only after flock succeeded, so the claim below meets a lock that is really
    // held.
    const bool locked = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    RootClaim claim(root_);
    const ClaimOutcome while_alive = claim.claim(HandOff{}, 0ms);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // Checked only after the child is killed and reaped, so a failure here leaves no process
    // behind. The lock file itself stays; only the kernel's lock on it went away.
    ASSERT_TRUE(locked);
    EXPECT_EQ(while_alive, ClaimOutcome::MustWait);
    EXPECT_EQ(claim.claim(HandOff{}, 0ms), ClaimOutcome::Owner);
}

}  // namespace
}  // namespace ostrel
