#include "instance/root_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace ostrel {

RootClaim::RootClaim(fs::path root) : root_(std::move(root)) {
    // Close-on-exec: a started client or desktop tool must not keep the lock alive.
    do {
        lock_fd_ = ::open(lock_path(root_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (lock_fd_ < 0 && errno == EINTR);
}

RootClaim::~RootClaim() {
    listener_.reset();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void RootClaim::stop_listening() {
    listener_.reset();
}

fs::path RootClaim::lock_path(const fs::path& root) {
    return root / "ostrel-loader.lock";
}

ClaimOutcome RootClaim::claim(const HandOff& hand_off, std::chrono::milliseconds patience) {
    if (lock_fd_ < 0) return ClaimOutcome::Owner;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    const std::vector<fs::path> sockets = hand_off_socket_paths(root_);
    for (;;) {
        if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return ClaimOutcome::Owner;
        if (errno != EWOULDBLOCK && errno != EINTR) return ClaimOutcome::Owner;
        // A link the owner would refuse is not sent; this start keeps it and waits its turn.
        if (!can_hand_off(hand_off)) return ClaimOutcome::MustWait;
        // The owner listens at one of these; a stale or foreign socket before it is passed by.
        for (const fs::path& socket : sockets) {
            switch (send_hand_off(socket, hand_off, deadline)) {
                case HandOffResult::Taken:
                    return ClaimOutcome::HandedOff;
                case HandOffResult::Refused:
                case HandOffResult::NoAnswer:
                    return ClaimOutcome::MustWait;
                case HandOffResult::NoListener:
                case HandOffResult::Foreign:
                    break;
            }
        }
        // Between taking the lock and listening, or gone and about to let go.
        if (std::chrono::steady_clock::now() >= deadline) return ClaimOutcome::MustWait;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

void RootClaim::wait() {
    if (lock_fd_ < 0) return;
    while (::flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

std::optional<std::string> RootClaim::listen(std::shared_ptr<HandOffInbox> inbox) {
    if (lock_fd_ < 0) return std::nullopt;
    std::string reasons;
    for (const fs::path& socket : hand_off_socket_paths(root_)) {
        std::string error;
        listener_ = HandOffListener::start(socket, inbox, std::chrono::milliseconds(1000), &error);
        if (listener_) return std::nullopt;
        reasons += (reasons.empty() ? "" : "; ") + error;
    }
    return reasons;
}

}  // namespace ostrel
