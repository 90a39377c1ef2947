/*
 * Tests the passing of a link, or of a bare wish to see the window, from a newly started launcher
 * to the one already running, over a Unix socket. A message is encoded, sent to a listener,
 * checked there and put in a shared inbox, from which the test takes it. The listener works in the
 * background while the test thread sends, so one thread can play both sides. The sender's result
 * tells how the owner answered, and the inbox tells what was kept; most socket tests check both.
 * Cases with broken or late traffic use raw sockets, since the normal sender would not produce it.
 */
#include "instance/hand_off_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "instance/foreign_listener.h"
#include "support/env.h"
#include "support/test_server.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 40 bytes long. The percent escape has to arrive as written: turning it into an apostrophe on the
// way would break the equality checks.
const std::string kLink = "ostrel://join/room-7?seat=2&name=Ann%27s";

// The copy stops one byte short of the array, and the zeroed struct supplies the terminator. A
// longer path would be cut without notice, so use this only with short paths.
sockaddr_un address_of(const fs::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    return address;
}

// For a 40-byte link this gives "ostrel-hand-off 1 link 40" and a line feed. The length is passed
// apart from the link, so that a test can put any body behind the header.
std::string link_header(std::size_t length) {
    return "ostrel-hand-off 1 link " + std::to_string(length) + "\n";
}

TEST(HandOffMessage, what_is_sent_reads_back_the_same) {
    const std::string longest = "ostrel://" + std::string(kMaxHandOffLink - 9, 'x');
    for (const HandOff& sent : {HandOff{}, HandOff{kLink}, HandOff{"ostrel://"}, HandOff{longest},
                                HandOff{"ostrel://caf\u00e9/\u2026"}}) {
        ASSERT_TRUE(can_hand_off(sent));
        EXPECT_EQ(decode_hand_off(encode_hand_off(sent)), sent) << encode_hand_off(sent).size();
        // The longest link is in the list as well, so this holds the limit on message size to its
        // extreme case.
        EXPECT_LE(encode_hand_off(sent).size(), max_hand_off_message());
    }
}

TEST(HandOffMessage, anything_but_a_whole_valid_message_is_refused) {
    // 9 bytes of prefix and kMaxHandOffLink - 8 more make the limit plus one.
    const std::string oversized = "ostrel://" + std::string(kMaxHandOffLink - 8, 'x');
    const std::string link_message = encode_hand_off(HandOff{kLink});
    // Each message is wrong in one respect, so that a single missing check shows up. "09" stands
    // before a body of exactly 9 bytes: the number fits and just its spelling is at fault.
    // Likewise 11 and 17 are the true lengths of the bodies behind them. Strings holding NUL are
    // built with an explicit length, since a plain literal would end at the first one.
    const struct {
        const char* what;
        std::string message;
    } cases[] = {
        {"empty", ""},
        {"binary", std::string("\x7f"
                               "ELF\x02\x01\x01\0\0\0",
                               10)},
        {"raise without its line end", "ostrel-hand-off 1 raise"},
        {"raise with more after it", "ostrel-hand-off 1 raise\nx"},
        {"another version", "ostrel-hand-off 2 raise\n"},
        {"link one byte too long", link_header(oversized.size()) + oversized},
        {"truncated link", link_message.substr(0, link_message.size() - 1)},
        {"bytes after the link", link_message + "x"},
        {"length with a leading zero", "ostrel-hand-off 1 link 09\nostrel://"},
        {"length with a sign", "ostrel-hand-off 1 link +9\nostrel://"},
        {"length missing", "ostrel-hand-off 1 link \nostrel://"},
        {"not a link", link_header(17) + "https://arcade.ex"},
        {"NUL in the link", link_header(11) + std::string("ostrel://\0x", 11)},
        {"line feed in the link", link_header(11) + "ostrel://\nx"},
        {"not UTF-8", link_header(11) + "ostrel://\xff\xfe"},
        {"C1 control in the link", link_header(11) + "ostrel://\xc2\x9b"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(decode_hand_off(c.message)) << c.what;
    }
    // The sending side applies the same limits before anything is encoded. The second link is
    // refused for its single slash.
    EXPECT_FALSE(can_hand_off(HandOff{oversized}));
    EXPECT_FALSE(can_hand_off(HandOff{"ostrel:/x"}));
    // Just around the C1 block: U+007E and U+00A0 to U+00BF pass.
    EXPECT_FALSE(can_hand_off(HandOff{"ostrel://\u0085"}));
    EXPECT_TRUE(can_hand_off(HandOff{"ostrel://~\u00a0\u00bf"}));
}

TEST(HandOffSocket, lives_in_a_private_runtime_directory_one_per_root_and_in_the_root) {
    testing::TempDir dir;
    const fs::path root = fs::path(dir.path()) / "ostrel";
    // Not created yet: each case below makes it with its own mode.
    const fs::path run = fs::path(dir.path()) / "run";
    fs::create_directories(root);
    fs::create_directories(fs::path(dir.path()) / "other");
    fs::create_directory_symlink(root, fs::path(dir.path()) / "link");
    testing::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", run.string());
    // The dividing line is write permission: others may read the runtime directory, but once group
    // or others can write there, the socket in the root is the one path left. The sticky bit does
    // not change that.
    const struct {
        const char* what;
        fs::perms mode;  // of the runtime directory; none: it does not exist
        bool used;
    } cases[] = {
        {"private", fs::perms::owner_all, true},
        {"readable by others", fs::perms(0755), true},
        {"writable by the group", fs::perms(0770), false},
        {"writable by all, sticky", fs::perms(01777), false},
        {"missing", fs::perms::none, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(run);
        if (c.mode != fs::perms::none) {
            fs::create_directory(run);
            // Set apart from the creation, because the umask would take bits off the mode of a new
            // directory.
            fs::permissions(run, c.mode);
        }
        const std::vector<fs::path> sockets = hand_off_socket_paths(root);
        // Must stop the test on failure, as front() and back() below rely on the count. The
        // runtime directory comes first and the root last.
        ASSERT_EQ(sockets.size(), c.used ? 2U : 1U);
        EXPECT_EQ(sockets.back(), root / "ostrel-loader.socket");
        if (!c.used) continue;
        EXPECT_EQ(sockets.front().parent_path(), run);
        // A symlink, a trailing dot and doubled slashes all lead to the same root. Were the name
        // made from the spelling, two starts of one installation would miss each other.
        for (const fs::path& same :
             {fs::path(dir.path()) / "link", root / ".", fs::path(dir.path() + "//ostrel/")}) {
            EXPECT_EQ(hand_off_socket_paths(same).front(), sockets.front()) << same;
        }
        // Both roots share the runtime directory, so the file name itself has to differ between
        // them.
        EXPECT_NE(hand_off_socket_paths(fs::path(dir.path()) / "other").front(), sockets.front());
    }
    if (::geteuid() == 0) {
        // Another user's directory, however closed, is not ours to put a socket in.
        fs::create_directory(run);
        // The mode is the one accepted in the "private" case, which leaves the owner as the sole
        // reason for refusal.
        fs::permissions(run, fs::perms::owner_all);
        ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
        EXPECT_EQ(hand_off_socket_paths(root),
                  std::vector<fs::path>{root / "ostrel-loader.socket"});
    }
    // A relative value would mean a different place for each working directory, so it counts as no
    // runtime directory.
    env.set("XDG_RUNTIME_DIR", "relative");
    EXPECT_EQ(hand_off_socket_paths(root), std::vector<fs::path>{root / "ostrel-loader.socket"});
}

// A connection of one's own: the bytes go out whole, the sending side is shut, and the answer
// is the one byte that came back, or nothing when the owner hung up.
std::optional<char> send_raw(const fs::path& socket, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(socket);
    std::optional<char> answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        // The owner may hang up in the middle of an oversized message.
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        // Sending is already shut, so the owner sees the end of the message and has no reason to
        // wait for more.
        pollfd entry{fd, POLLIN, 0};
        char byte = 0;
        // poll also reports a hang-up as ready, and recv tells the two apart: 1 is an answer, 0
        // the end of the stream. Five seconds of silence give nothing as well.
        if (::poll(&entry, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) == 1) answer = byte;
    }
    ::close(fd);
    return answer;
}

// Gives each test a directory, socket path and inbox of its own. Listeners are locals of the
// tests, so they are gone before the directory is removed.
class HandOffChannelTest : public ::testing::Test {
  protected:
    HandOffChannelTest() : socket_(fs::path(dir_.path()) / "ostrel-loader.socket") {}

    // The 300 ms limit how long a connection may take to deliver its message. It is short so that
    // a test waiting for a drop ends soon.
    std::unique_ptr<HandOffListener> listen() {
        return HandOffListener::start(socket_, inbox_, 300ms);
    }

    // The deadline is a point in time, worked out anew for each call. Two seconds leave room for a
    // listener that first sits out its 300 ms read limit.
    HandOffResult send(const HandOff& hand_off) {
        return send_hand_off(socket_, hand_off, std::chrono::steady_clock::now() + 2s);
    }

    // Has to stay above socket_: members are initialised in the order of declaration, and socket_
    // is built from this path.
    testing::TempDir dir_;
    fs::path socket_;
    // Shared with the listener, which fills it while the test empties it.
    std::shared_ptr<HandOffInbox> inbox_ = std::make_shared<HandOffInbox>();
};

TEST_F(HandOffChannelTest, owner_takes_a_link_and_a_wish_to_see_the_window) {
    const auto listener = listen();
    ASSERT_TRUE(listener);
    // Owner read and write only, whatever the umask of the process.
    EXPECT_EQ(fs::status(socket_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(send(HandOff{}), HandOffResult::Taken);
    EXPECT_EQ(inbox_->take(), HandOff{});
    EXPECT_EQ(send(HandOff{kLink}), HandOffResult::Taken);
    EXPECT_EQ(send(HandOff{}), HandOffResult::Taken);
    // The link waits; the later wish to see the window does not push it out.
    EXPECT_EQ(inbox_->take(), HandOff{kLink});
    // Two hand-offs were answered Taken but one entry came out: the wish was absorbed by the
    // waiting link.
    EXPECT_EQ(inbox_->take(), std::nullopt);
}

TEST_F(HandOffChannelTest, latest_link_replaces_one_still_waiting) {
    const auto listener = listen();
    ASSERT_TRUE(listener);
    // Taken means accepted by the owner, not yet acted on: this link gets that answer and is still
    // replaced.
    EXPECT_EQ(send(HandOff{"ostrel://one"}), HandOffResult::Taken);
    EXPECT_EQ(send(HandOff{"ostrel://two"}), HandOffResult::Taken);
    EXPECT_EQ(inbox_->take(), HandOff{"ostrel://two"});
}

TEST_F(HandOffChannelTest, hostile_messages_are_dropped_unanswered_and_the_owner_still_listens) {
    const auto listener = listen();
    ASSERT_TRUE(listener);
    // kMaxHandOffLink + 9 bytes, announced truthfully in its header, so the size alone is wrong.
    const std::string huge = "ostrel://" + std::string(kMaxHandOffLink, 'x');
    const std::string binary(70 * 1024, '\xa5');
    // Too long, without any header, and valid but for one byte too many. That last NUL is built by
    // count, because appending "\0" as a literal would add nothing.
    for (const std::string& hostile : {link_header(huge.size()) + huge, binary,
                                       encode_hand_off(HandOff{kLink}) + std::string(1, '\0')}) {
        EXPECT_EQ(send_raw(socket_, hostile), std::nullopt) << hostile.size();
    }
    EXPECT_EQ(inbox_->take(), std::nullopt);
    // Shows that the silence above was a refusal and that the listener outlived all three.
    EXPECT_EQ(send(HandOff{kLink}), HandOffResult::Taken);
    EXPECT_EQ(inbox_->take(), HandOff{kLink});
}

TEST_F(HandOffChannelTest, a_connection_that_never_finishes_is_dropped_after_the_read_limit) {
    const auto listener = listen();
    ASSERT_TRUE(listener);
    const int idle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(socket_);
    ASSERT_EQ(::connect(idle, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string half = encode_hand_off(HandOff{kLink});
    // Ten bytes, "ostrel-han", and the sending side stays open: the owner sees neither the rest
    // nor an end, so nothing but its time limit can free it.
    ASSERT_EQ(::send(idle, half.data(), 10, MSG_NOSIGNAL), 10);
    // Hung up on without an answer, and the next start is served.
    char byte = 0;
    // Blocks until the listener hangs up. Zero is an orderly end of the stream, while an answer
    // would give 1.
    EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);
    ::close(idle);
    EXPECT_EQ(send(HandOff{kLink}), HandOffResult::Taken);
    EXPECT_EQ(inbox_->take(), HandOff{kLink});
}

TEST_F(HandOffChannelTest, idle_connections_do_not_hold_up_a_start_with_something_to_say) {
    // Four idle connections at 1000 ms each would take 4 s in turn, past the 2 s deadline of
    // send(). Lowering this limit below 500 ms would let a listener that serves one at a time
    // pass.
    const auto listener = HandOffListener::start(socket_, inbox_, 1000ms);
    ASSERT_TRUE(listener);
    const sockaddr_un address = address_of(socket_);
    // Each would use up the whole read limit if they were served one after another.
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(
            ::connect(idle.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    EXPECT_EQ(send(HandOff{kLink}), HandOffResult::Taken);
    EXPECT_EQ(inbox_->take(), HandOff{kLink});
    for (const int fd : idle) ::close(fd);
}

TEST_F(HandOffChannelTest, a_start_waits_out_a_moment_without_descriptors_and_is_then_served) {
    // Far longer than the 400 ms without descriptors, so the read limit cannot be what ends the
    // connection.
    const auto listener = HandOffListener::start(socket_, inbox_, 5000ms);
    ASSERT_TRUE(listener);
    const sockaddr_un address = address_of(socket_);
    // Opened first, since no socket can be made once the table is full. It also serves as the
    // source for the copies.
    const int start = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(start, 0);

    // Every descriptor the process may have is taken before the start knocks.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    // Keeps the filling loop short where the limit is very high, and never raises it. The hard
    // limit is untouched, so the saved value can be put back later.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> fillers;
    // The listener lives in this same process and shares the descriptor table, so filling it here
    // starves its accept.
    for (int fd; (fd = ::dup(start)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    // Needs no new descriptor on this side: the connection waits in the listener's queue until it
    // can be accepted.
    ASSERT_EQ(::connect(start, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    // Meanwhile the listener neither drops the start nor spins on it: it uses next to no CPU.
    timespec before{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    // Long enough to tell waiting from spinning: a busy thread would use up to 0.4 s of CPU here,
    // against the 0.1 s allowed below.
    std::this_thread::sleep_for(400ms);
    timespec after{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    for (const int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // The clock covers all threads of the process. The nanosecond part may be negative: from 1.9 s
    // to 2.1 s it is 1 - 0.8 = 0.2.
    const double cpu_seconds =
        double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_LT(cpu_seconds, 0.1) << "the listener spun while no descriptor was free";

    const std::string message = encode_hand_off(HandOff{kLink});
    ASSERT_EQ(::write(start, message.data(), message.size()), ssize_t(message.size()));
    ::shutdown(start, SHUT_WR);
    pollfd answer{start, POLLIN, 0};
    // A hang-up would also count as ready here; the inbox check below shows that the message was
    // accepted.
    EXPECT_EQ(::poll(&answer, 1, 5000), 1);
    ::close(start);
    EXPECT_EQ(inbox_->take(), HandOff{kLink});
}

TEST_F(HandOffChannelTest, a_path_too_long_for_a_socket_address_still_works) {
    // The two names with the slash between them make 121 characters, already more than the 108
    // that sun_path holds on Linux.
    const fs::path deep = fs::path(dir_.path()) / std::string(60, 'd') / std::string(60, 'e');
    fs::create_directories(deep);
    // listen() and send() read this member when called, so changing it redirects both ends.
    socket_ = deep / "ostrel-loader.socket";
    ASSERT_GT(socket_.native().size(), sizeof(sockaddr_un::sun_path));
    std::string error;
    const auto listener = HandOffListener::start(socket_, inbox_, 300ms, &error);
    ASSERT_TRUE(listener) << error;
    EXPECT_TRUE(fs::is_socket(socket_));
    EXPECT_EQ(send(HandOff{kLink}), HandOffResult::Taken);
    EXPECT_EQ(inbox_->take(), HandOff{kLink});
}

TEST_F(HandOffChannelTest, nothing_is_sent_to_a_listener_of_another_user) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    // The other user has to be able to create its socket in this directory.
    fs::permissions(dir_.path(), fs::perms(0777));
    testing::ForeignListener foreign(socket_);
    // The constructor has waited for the child to listen or fail, so no delay is needed before
    // sending.
    ASSERT_TRUE(foreign.listening());
    EXPECT_EQ(send(HandOff{kLink}), HandOffResult::Foreign);
    EXPECT_EQ(send(HandOff{}), HandOffResult::Foreign);
    // Ends the child and reads its verdict from the exit code, so it has to follow both attempts.
    EXPECT_EQ(foreign.finish(), testing::ForeignListener::kNothingReceived);
}

TEST_F(HandOffChannelTest, a_shut_inbox_refuses_and_keeps_nothing) {
    const auto listener = listen();
    ASSERT_TRUE(listener);
    // Nothing was waiting, so this call closes the inbox. The listener keeps running and has to
    // pass the refusal on to the sender.
    EXPECT_EQ(inbox_->shut(), std::nullopt);
    EXPECT_EQ(send(HandOff{kLink}), HandOffResult::Refused);
    EXPECT_EQ(inbox_->take(), std::nullopt);
}

TEST_F(HandOffChannelTest, shutting_returns_a_link_that_came_first_and_stays_open) {
    const auto listener = listen();
    ASSERT_TRUE(listener);
    EXPECT_EQ(send(HandOff{kLink}), HandOffResult::Taken);
    // A waiting link is handed back instead of closing. The caller must look at the result: an
    // empty one means shut, a link means there is still work and the inbox accepts more.
    EXPECT_EQ(inbox_->shut(), HandOff{kLink});
    EXPECT_EQ(send(HandOff{}), HandOffResult::Taken);
}

TEST_F(HandOffChannelTest, a_listener_takes_its_socket_with_it_and_leaves_one_started_since) {
    {
        const auto listener = listen();
        ASSERT_TRUE(listener);
        ASSERT_TRUE(fs::is_socket(socket_));
    }
    // The listener's destructor removed the name along with the socket.
    EXPECT_FALSE(fs::exists(socket_));
    auto first = listen();
    ASSERT_TRUE(first);
    // A second listener on the same name replaces the first one's socket: that one is not the
    // first listener's to remove any more.
    const auto second = listen();
    ASSERT_TRUE(second);
    // Has to happen while the second listener is alive: removing by path alone would delete that
    // one's socket and leave it unreachable.
    first.reset();
    ASSERT_TRUE(fs::is_socket(socket_));
    EXPECT_EQ(send(HandOff{kLink}), HandOffResult::Taken);
}

TEST_F(HandOffChannelTest, stale_socket_file_is_no_listener_and_the_next_owner_replaces_it) {
    // A socket bound and never removed, as a killed owner leaves it.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly less, because the copy below leaves out the terminator and relies on a zero
        // byte of the cleared array after it.
        ASSERT_LT(socket_.native().size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, socket_.c_str(), socket_.native().size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    // Closing a bound socket does not remove its file, so existence of the path says nothing about
    // a listener.
    ASSERT_TRUE(fs::is_socket(socket_));
    EXPECT_EQ(send(HandOff{kLink}), HandOffResult::NoListener);
    // A plain bind to a name that exists fails with EADDRINUSE, so starting has to get the old
    // file out of the way.
    const auto listener = listen();
    ASSERT_TRUE(listener);
    EXPECT_EQ(send(HandOff{kLink}), HandOffResult::Taken);
}

// An owner that stops answering (stopped, or busy with another start): the sender gives up at
// its deadline, and once it has, the owner can no longer acknowledge, so it will not act either.
TEST_F(HandOffChannelTest, after_giving_up_the_sender_cannot_be_acknowledged_any_more) {
    const int hung = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(socket_);
    ASSERT_EQ(::bind(hung, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // With a backlog, the kernel completes the connection and holds the sent bytes although nobody
    // accepts. The sender therefore gets as far as waiting for an answer.
    ASSERT_EQ(::listen(hung, 4), 0);

    EXPECT_EQ(send_hand_off(socket_, HandOff{kLink}, std::chrono::steady_clock::now() + 200ms),
              HandOffResult::NoAnswer);

    // The owner wakes up: the whole message is there, and the answer finds nobody.
    const int late = ::accept4(hung, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(late, 0);
    char buffer[256];
    // Bytes already sent stay readable after the sender has closed, so an owner cannot tell from
    // the message that it came too late.
    EXPECT_EQ(::recv(late, buffer, sizeof buffer, 0),
              static_cast<ssize_t>(encode_hand_off(HandOff{kLink}).size()));
    const char taken = 'T';
    // The failed answer is what tells the owner not to act. MSG_NOSIGNAL turns the broken pipe
    // into an error code; otherwise SIGPIPE would end the test program.
    EXPECT_EQ(::send(late, &taken, 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(late);
    ::close(hung);
}

TEST_F(HandOffChannelTest, another_users_connection_is_dropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const auto listener = listen();
    ASSERT_TRUE(listener);
    // Let the other user reach the socket, so that only the peer check stands in its way.
    fs::permissions(dir_.path(), fs::perms(0711));
    // Connecting to a Unix socket needs write permission on its file, which the listener gives to
    // its owner alone.
    fs::permissions(socket_, fs::perms(0666));

    // Built before the fork, as the child may not allocate.
    const std::string message = encode_hand_off(HandOff{kLink});
    const sockaddr_un address = address_of(socket_);
    // Only system calls after the fork: the child of a threaded process must not allocate.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: after giving up root the process may no longer change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(11);
        }
        // The owner may hang up before the message is out.
        (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        // Hung up on, with or without a reset for the unread message: no answer either way.
        char answer = 0;
        ::_exit(::recv(fd, &answer, 1, 0) <= 0 ? 0 : 13);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no other user, 11: no connection, 13: answered";
    // The missing answer alone would not show that the message was left out of the inbox.
    EXPECT_EQ(inbox_->take(), std::nullopt);
}

}  // namespace
}  // namespace ostrel
