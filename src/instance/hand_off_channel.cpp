#include "instance/hand_off_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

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
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::optional<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& bytes = path.native();
    if (bytes.empty() || bytes.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, bytes.data(), bytes.size());
    return address;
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

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

}  // namespace

bool can_hand_off(const HandOff& hand_off) {
    if (!hand_off.link) return true;
    const std::string& link = *hand_off.link;
    if (link.size() > kMaxHandOffLink || !link.starts_with(kLinkScheme)) return false;
    for (const char c : link) {
        if (is_control(static_cast<unsigned char>(c))) return false;
    }
    return is_valid_utf8(link);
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

fs::path hand_off_socket_path(const fs::path& root) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return root / "ostrel-loader.socket";
    // One socket per root however a start spells it: through links, with "." or doubled slashes.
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
    return fs::path(runtime) / ("ostrel-loader-" + digest.finish_hex().substr(0, 16) + ".socket");
}

HandOffResult send_hand_off(const fs::path& socket, const HandOff& hand_off,
                            SteadyClock::time_point deadline) {
    const std::optional<sockaddr_un> address = socket_address(socket);
    if (!address) return HandOffResult::NoListener;
    const Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return HandOffResult::NoListener;
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) ==
            0) {
            break;
        }
        if (errno == EINTR) continue;
        // A full backlog: the owner is alive but behind; waiting for room is waiting for it.
        if (errno == EAGAIN) {
            if (SteadyClock::now() >= deadline) return HandOffResult::NoAnswer;
            std::this_thread::sleep_for(milliseconds(20));
            continue;
        }
        return HandOffResult::NoListener;
    }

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

struct HandOffListener::Impl {
    explicit Impl(int fd) : listening(fd) {}

    Fd listening;
    std::shared_ptr<HandOffInbox> inbox;
    milliseconds read_limit{0};
    std::thread thread;

    void serve() {
        for (;;) {
            const int connection = ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // shut down by the destructor, or the socket is gone
            }
            const Fd closer(connection);
            answer(connection);
        }
    }

    void answer(int connection) const {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.uid != ::geteuid()) {
            return;
        }
        const std::optional<std::string> message = read_message(connection);
        if (!message) return;
        std::optional<HandOff> hand_off = decode_hand_off(*message);
        if (!hand_off) return;
        inbox->deliver(std::move(*hand_off), [connection] {
            return ::send(connection, &kTaken, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
        });
    }

    // The whole stream up to its end, within the read limit and the longest message.
    std::optional<std::string> read_message(int connection) const {
        const auto deadline = SteadyClock::now() + read_limit;
        const std::size_t limit = max_hand_off_message();
        std::string message;
        char buffer[16 * 1024];
        for (;;) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0) return message;
            if (got > 0) {
                message.append(buffer, static_cast<std::size_t>(got));
                if (message.size() > limit) return std::nullopt;
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
            if (!wait_for(connection, POLLIN, deadline)) return std::nullopt;
        }
    }
};

std::unique_ptr<HandOffListener> HandOffListener::start(const fs::path& socket,
                                                        std::shared_ptr<HandOffInbox> inbox,
                                                        milliseconds read_limit) {
    const std::optional<sockaddr_un> address = socket_address(socket);
    if (!address) return nullptr;
    auto impl = std::make_unique<Impl>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (impl->listening.get() < 0) return nullptr;
    ::unlink(socket.c_str());
    if (::bind(impl->listening.get(), reinterpret_cast<const sockaddr*>(&*address),
               sizeof *address) != 0) {
        return nullptr;
    }
    // Connecting needs write permission on the socket file; the peer check stays the real guard.
    ::chmod(socket.c_str(), 0600);
    if (::listen(impl->listening.get(), 16) != 0) return nullptr;
    impl->inbox = std::move(inbox);
    impl->read_limit = read_limit;
    Impl& serving = *impl;
    impl->thread = std::thread([&serving] { serving.serve(); });
    return std::unique_ptr<HandOffListener>(new HandOffListener(std::move(impl)));
}

HandOffListener::HandOffListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HandOffListener::~HandOffListener() {
    // Wakes the blocked accept, which then fails and ends the thread.
    ::shutdown(impl_->listening.get(), SHUT_RDWR);
    impl_->thread.join();
}

}  // namespace ostrel
