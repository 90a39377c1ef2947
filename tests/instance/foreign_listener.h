#pragma once

// A program of another user (uid and gid 65534) listening at a socket path, as one that took the
// name in a shared directory before the launcher did. It accepts every connection and counts
// what it is sent; a hand-off must never give it a byte. Needs root to change users.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace ostrel::testing {

class ForeignListener {
  public:
    // Exit codes of the child: what it was sent, or where setting up failed.
    static constexpr int kNothingReceived = 0;
    static constexpr int kReceivedBytes = 1;

    explicit ForeignListener(const std::filesystem::path& socket) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(done_) != 0) return;
        // Only system calls after the fork: the child of a threaded process must not allocate.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(done_[1]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
            const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                    0 ||
                ::listen(listening, 16) != 0) {
                ::_exit(11);
            }
            if (::write(ready[1], "r", 1) != 1) ::_exit(12);
            pollfd polled[34] = {{done_[0], POLLIN, 0}, {listening, POLLIN, 0}};
            nfds_t count = 2;
            int received = kNothingReceived;
            for (;;) {
                if (::poll(polled, count, -1) <= 0) continue;
                if (polled[0].revents != 0) ::_exit(received);
                if ((polled[1].revents & POLLIN) && count < 34) {
                    const int connection = ::accept(listening, nullptr, nullptr);
                    if (connection >= 0) polled[count++] = {connection, POLLIN, 0};
                }
                for (nfds_t i = 2; i < count; ++i) {
                    if (polled[i].revents == 0) continue;
                    char byte = 0;
                    if (::recv(polled[i].fd, &byte, 1, 0) > 0)
                        received = kReceivedBytes;
                    else
                        polled[i].fd = -1;  // the sender hung up: poll passes it by
                }
            }
        }
        ::close(ready[1]);
        ::close(done_[0]);
        char byte = 0;
        listening_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }

    ~ForeignListener() { finish(); }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    bool listening() const { return listening_; }

    // Ends the child; kNothingReceived, kReceivedBytes, or another code when it never listened.
    int finish() {
        if (pid_ <= 0) return -1;
        ::close(done_[1]);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code_;
    }

  private:
    pid_t pid_ = -1;
    int done_[2] = {-1, -1};
    bool listening_ = false;
    int exit_code_ = -1;
};

}  // namespace ostrel::testing
