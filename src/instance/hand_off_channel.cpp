#include "instance/hand_off_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "hash/sha256.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace ostrel {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kRaiseHeader = "ostrel-hand-off 1 raise\n";
constexpr std::string_view kLinkHeader = "ostrel-hand-off 1 link ";
constexpr std::string_view kLinkScheme = "ostrel://";
// One byte back means "taken"; its absence means nothing was.
constexpr char kTaken = 'T';

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// A socket address for `path`. A path longer than sun_path holds (a deep install root without a
// runtime directory) is reached through a descriptor of its directory, as
// /proc/self/fd/N/name: the kernel resolves that like the full path, so binding and connecting
// work for any root. `directory` must stay open while the address is used.
struct SocketAddress {
    sockaddr_un address{};
    Fd directory;
};

std::optional<SocketAddress> socket_address(const fs::path& path) {
    SocketAddress result;
    result.address.sun_family = AF_UNIX;
    std::string bytes = path.native();
    if (bytes.empty() || !path.has_filename()) return std::nullopt;
    if (bytes.size() >= sizeof result.address.sun_path) {
        const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
        result.directory = Fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (result.directory.get() < 0) return std::nullopt;
        bytes = "/proc/self/fd/" + std::to_string(result.directory.get()) + "/" +
                path.filename().native();
        if (bytes.size() >= sizeof result.address.sun_path) return std::nullopt;
    }
    std::memcpy(result.address.sun_path, bytes.data(), bytes.size());
    return result;
}

const sockaddr* as_sockaddr(const SocketAddress& address) {
    return reinterpret_cast<const sockaddr*>(&address.address);
}

std::optional<uid_t> peer_uid(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
        return std::nullopt;
    }
    return peer.uid;
}

int remaining_ms(SteadyClock::time_point deadline) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long>(left.count(), 60'000));
}

// Waits for `events` on `fd` until `deadline`; false when the time ran out first.
bool wait_for(int fd, short events, SteadyClock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool write_all_until(int fd, std::string_view bytes, SteadyClock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// The acknowledgement, if one is already there; never waits.
bool answer_is_taken(int fd) {
    char answer = 0;
    ssize_t got = 0;
    do {
        got = ::recv(fd, &answer, 1, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    return got == 1 && answer == kTaken;
}

bool is_c0_or_del(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// U+0080 to U+009F, which UTF-8 writes as C2 80 to C2 9F.
bool has_c1_control(std::string_view text) {
    for (std::size_t at = text.find('\xc2'); at != std::string_view::npos && at + 1 < text.size();
         at = text.find('\xc2', at + 1)) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if (next >= 0x80 && next <= 0x9f) return true;
    }
    return false;
}

// The runtime directory is shared with nobody only when it is ours and closed to others' writes.
bool is_private_directory(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool can_hand_off(const HandOff& hand_off) {
    if (!hand_off.link) return true;
    const std::string& link = *hand_off.link;
    if (link.size() > kMaxHandOffLink || !link.starts_with(kLinkScheme)) return false;
    for (const char c : link) {
        if (is_c0_or_del(static_cast<unsigned char>(c))) return false;
    }
    return is_valid_utf8(link) && !has_c1_control(link);
}

std::string encode_hand_off(const HandOff& hand_off) {
    if (!hand_off.link) return std::string(kRaiseHeader);
    std::string message(kLinkHeader);
    message += std::to_string(hand_off.link->size());
    message += '\n';
    message += *hand_off.link;
    return message;
}

std::optional<HandOff> decode_hand_off(std::string_view message) {
    if (message == kRaiseHeader) return HandOff{};
    if (!message.starts_with(kLinkHeader)) return std::nullopt;
    message.remove_prefix(kLinkHeader.size());
    const std::size_t newline = message.find('\n');
    // Digits only, no sign, no leading zero: one spelling per length.
    if (newline == std::string_view::npos || newline == 0 || newline > 6 || message[0] == '0') {
        return std::nullopt;
    }
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(message.data(), message.data() + newline, length);
    if (error != std::errc() || end != message.data() + newline) return std::nullopt;
    message.remove_prefix(newline + 1);
    if (message.size() != length) return std::nullopt;
    HandOff hand_off{std::string(message)};
    if (!can_hand_off(hand_off)) return std::nullopt;
    return hand_off;
}

std::size_t max_hand_off_message() {
    return kLinkHeader.size() + std::to_string(kMaxHandOffLink).size() + 1 + kMaxHandOffLink;
}

std::vector<fs::path> hand_off_socket_paths(const fs::path& root) {
    std::vector<fs::path> paths;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && is_private_directory(runtime)) {
        // One socket per root however a start spells it: through links, with "." or doubled
        // slashes.
        std::error_code ignored;
        fs::path canonical = fs::weakly_canonical(fs::absolute(root, ignored), ignored);
        if (canonical.empty()) canonical = root;
        canonical = canonical.lexically_normal();
        if (!canonical.has_filename() && canonical.has_relative_path()) {
            canonical = canonical.parent_path();
        }
        Sha256 digest;
        const std::string& bytes = canonical.native();
        digest.update(std::as_bytes(std::span(bytes.data(), bytes.size())));
        paths.push_back(fs::path(runtime) /
                        ("ostrel-loader-" + digest.finish_hex().substr(0, 16) + ".socket"));
    }
    paths.push_back(root / "ostrel-loader.socket");
    return paths;
}

HandOffResult send_hand_off(const fs::path& socket, const HandOff& hand_off,
                            SteadyClock::time_point deadline) {
    const std::optional<SocketAddress> address = socket_address(socket);
    if (!address) return HandOffResult::NoListener;
    const Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return HandOffResult::NoListener;
    for (;;) {
        if (::connect(fd.get(), as_sockaddr(*address), sizeof address->address) == 0) break;
        if (errno == EINTR) continue;
        // A full backlog: the owner is alive but behind; waiting for room is waiting for it.
        if (errno == EAGAIN) {
            if (SteadyClock::now() >= deadline) return HandOffResult::NoAnswer;
            std::this_thread::sleep_for(milliseconds(20));
            continue;
        }
        return HandOffResult::NoListener;
    }
    // The listener's user as it was when it started listening; a program of another user that
    // took the name gets nothing, not even the link's length.
    if (peer_uid(fd.get()) != ::geteuid()) return HandOffResult::Foreign;

    if (write_all_until(fd.get(), encode_hand_off(hand_off), deadline)) {
        ::shutdown(fd.get(), SHUT_WR);
        while (wait_for(fd.get(), POLLIN, deadline)) {
            char answer = 0;
            const ssize_t got = ::recv(fd.get(), &answer, 1, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got == 1 && answer == kTaken) return HandOffResult::Taken;
            return HandOffResult::Refused;
        }
    }
    // From here on the owner's acknowledgement fails (the kernel shuts the side and queues the
    // answer under one lock), so an answer is either already queued or never comes.
    ::shutdown(fd.get(), SHUT_RD);
    return answer_is_taken(fd.get()) ? HandOffResult::Taken : HandOffResult::NoAnswer;
}

namespace {

// More than a few starts at once only come from a program that opens connections and says
// nothing; past this many the oldest is dropped, so a new start is always heard.
constexpr std::size_t kMaxConnections = 32;
// How long the listener leaves waiting connections alone after the process ran out of descriptors.
constexpr milliseconds kAcceptPause{100};

}  // namespace

struct HandOffListener::Impl {
    Impl(Fd listening_fd, Fd stop_fd)
        : listening(std::move(listening_fd)), stop(std::move(stop_fd)) {}

    struct Connection {
        Fd fd;
        SteadyClock::time_point deadline;
        std::string message;
    };

    Fd listening;
    Fd stop;  // an eventfd: readable once the listener is to end
    std::shared_ptr<HandOffInbox> inbox;
    milliseconds read_limit{0};
    std::thread thread;
    std::vector<Connection> connections;  // only the serving thread touches them
    // The socket file as bound: it goes with the listener unless another has taken the name since.
    fs::path socket_path;
    struct stat bound {};
    bool bound_known = false;
    // Set when the process had no descriptor to spare for a waiting connection: the listening
    // socket stays readable, so polling it again at once would only spin.
    SteadyClock::time_point accept_paused_until{};

    // One thread, every connection in one poll: each has its own deadline, so a connection that
    // says nothing costs the others nothing.
    void serve() {
        std::vector<pollfd> polled;
        for (;;) {
            const auto now = SteadyClock::now();
            std::erase_if(connections, [now](const Connection& c) { return c.deadline <= now; });
            const bool accepting = now >= accept_paused_until;
            polled.assign({{stop.get(), POLLIN, 0},
                           {listening.get(), static_cast<short>(accepting ? POLLIN : 0), 0}});
            auto next = accepting ? SteadyClock::time_point::max() : accept_paused_until;
            for (const Connection& c : connections) {
                polled.push_back({c.fd.get(), POLLIN, 0});
                next = std::min(next, c.deadline);
            }
            const int ready =
                ::poll(polled.data(), polled.size(),
                       next == SteadyClock::time_point::max() ? -1 : remaining_ms(next));
            if (ready < 0 && errno != EINTR) return;
            if (ready <= 0) continue;
            if (polled[0].revents != 0) return;
            // Settle the ready connections first: accepting may drop the oldest.
            std::vector<Connection> open;
            open.reserve(connections.size());
            for (std::size_t i = 0; i < connections.size(); ++i) {
                if (polled[i + 2].revents == 0 || read_more(connections[i])) {
                    open.push_back(std::move(connections[i]));
                }
            }
            connections = std::move(open);
            if (polled[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            if (polled[1].revents & POLLIN) accept_waiting();
        }
    }

    void accept_waiting() {
        for (;;) {
            Fd connection(
                ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (connection.get() < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // The connection waits in the queue until a descriptor is free again.
                    accept_paused_until = SteadyClock::now() + kAcceptPause;
                }
                return;  // nobody else waiting (or the socket is gone, which poll reports next)
            }
            if (peer_uid(connection.get()) != ::geteuid()) continue;  // closed unanswered
            if (connections.size() >= kMaxConnections) connections.erase(connections.begin());
            connections.push_back(
                {std::move(connection), SteadyClock::now() + read_limit, std::string()});
        }
    }

    // Takes what has arrived; false once the connection is done with (answered, refused or
    // broken), true while more is to come.
    bool read_more(Connection& c) const {
        const std::size_t limit = max_hand_off_message();
        char buffer[16 * 1024];
        for (;;) {
            const ssize_t got = ::recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0) {
                answer(c.fd.get(), c.message);
                return false;
            }
            if (got > 0) {
                c.message.append(buffer, static_cast<std::size_t>(got));
                if (c.message.size() > limit) return false;
                continue;
            }
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }

    void answer(int connection, const std::string& message) const {
        std::optional<HandOff> hand_off = decode_hand_off(message);
        if (!hand_off) return;
        inbox->deliver(std::move(*hand_off), [connection] {
            return ::send(connection, &kTaken, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
        });
    }
};

std::unique_ptr<HandOffListener> HandOffListener::start(const fs::path& socket,
                                                        std::shared_ptr<HandOffInbox> inbox,
                                                        milliseconds read_limit,
                                                        std::string* error) {
    const auto fail = [&](std::string why) {
        if (error != nullptr) *error = socket.string() + ": " + why;
        return nullptr;
    };
    const auto fail_errno = [&](const char* step) {
        return fail(std::string(step) + ": " + std::strerror(errno));
    };
    const std::optional<SocketAddress> address = socket_address(socket);
    if (!address) return fail("no socket address reaches it");
    Fd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listening.get() < 0) return fail_errno("socket");
    Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0) return fail_errno("eventfd");
    const std::string name(address->address.sun_path);
    ::unlink(name.c_str());
    if (::bind(listening.get(), as_sockaddr(*address), sizeof address->address) != 0) {
        return fail_errno("bind");
    }
    // Connecting needs write permission on the socket file; the peer check stays the real guard.
    ::chmod(name.c_str(), 0600);
    if (::listen(listening.get(), 16) != 0) return fail_errno("listen");
    auto impl = std::make_unique<Impl>(std::move(listening), std::move(stop));
    impl->socket_path = socket;
    impl->bound_known = ::lstat(socket.c_str(), &impl->bound) == 0;
    impl->inbox = std::move(inbox);
    impl->read_limit = read_limit;
    Impl& serving = *impl;
    impl->thread = std::thread([&serving] { serving.serve(); });
    return std::unique_ptr<HandOffListener>(new HandOffListener(std::move(impl)));
}

HandOffListener::HandOffListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HandOffListener::~HandOffListener() {
    const std::uint64_t one = 1;
    (void)!::write(impl_->stop.get(), &one, sizeof one);
    impl_->thread.join();
    // A start after this one finds no socket rather than a dead one, and the root keeps no file
    // of ours once the launcher is gone. A socket of the same name that is not this one belongs
    // to a listener started since, and stays.
    struct stat now {};
    if (impl_->bound_known && ::lstat(impl_->socket_path.c_str(), &now) == 0 &&
        S_ISSOCK(now.st_mode) && now.st_dev == impl_->bound.st_dev &&
        now.st_ino == impl_->bound.st_ino) {
        ::unlink(impl_->socket_path.c_str());
    }
}

}  // namespace ostrel
