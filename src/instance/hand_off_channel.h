#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/hand_off.h"

namespace ostrel {

// The longest link one launcher passes to another; longer ones are refused whole.
inline constexpr std::size_t kMaxHandOffLink = 64 * 1024;

// A link that may cross the socket: an ostrel:// link of at most kMaxHandOffLink bytes, valid
// UTF-8, without control characters (C0, DEL or C1). Sender and receiver apply the same rule, so
// a start never sends what the owner would drop.
bool can_hand_off(const HandOff& hand_off);

// The bytes on the socket: one header line, then the link's bytes, then the end of the stream.
std::string encode_hand_off(const HandOff& hand_off);
// The hand-off a whole message carries, or nullopt for anything else (truncated, trailing bytes,
// a header of another kind, a link that could not have been sent).
std::optional<HandOff> decode_hand_off(std::string_view message);
// No message the owner reads can be longer.
std::size_t max_hand_off_message();

// Where the launcher that owns `root` may listen, in the order it tries them and a later start
// looks: in $XDG_RUNTIME_DIR, named after the root's canonical path, but only when that directory
// is ours and nobody else may write to it (elsewhere another user could take the name first);
// then inside the root.
std::vector<std::filesystem::path> hand_off_socket_paths(const std::filesystem::path& root);

enum class HandOffResult {
    Taken,       // the owner acknowledged it and acts on it; the sender's work is done
    NoListener,  // nothing listens at the path (yet, or any more)
    Refused,     // the owner closed the connection without taking it (it is closing)
    Foreign,     // another user's program listens there; nothing was sent to it
    NoAnswer,    // no acknowledgement in time; the owner will not act on it either
};

// Passes `hand_off` to the owner and waits for its acknowledgement until `deadline`. Nothing is
// sent unless the listener runs as our own user: links carry session tokens. When the
// time runs out the connection's receiving side is shut before a last look for the answer: an
// owner that wakes up later can no longer acknowledge, and it drops what it acknowledges not.
HandOffResult send_hand_off(const std::filesystem::path& socket, const HandOff& hand_off,
                            std::chrono::steady_clock::time_point deadline);

// Accepts hand-offs on a socket of its own on a thread of its own and delivers them to `inbox`.
// Only the same user's connections count, and only whole, valid messages that arrive within
// `read_limit`; everything else is closed unanswered and changes nothing. Connections are served
// side by side, so idle ones never hold up a start that has something to say.
class HandOffListener {
  public:
    // Replaces whatever is at `socket` (the caller owns the root, so an old socket is stale). A
    // path too long for a socket address is reached through the directory's descriptor.
    // Null when the socket cannot be set up; `error` then says why.
    static std::unique_ptr<HandOffListener> start(
        const std::filesystem::path& socket, std::shared_ptr<HandOffInbox> inbox,
        std::chrono::milliseconds read_limit = std::chrono::milliseconds(1000),
        std::string* error = nullptr);
    ~HandOffListener();
    HandOffListener(const HandOffListener&) = delete;
    HandOffListener& operator=(const HandOffListener&) = delete;

    struct Impl;

  private:
    explicit HandOffListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel
