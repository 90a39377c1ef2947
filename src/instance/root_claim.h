#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "instance/hand_off_channel.h"
#include "state/loader_state.h"

namespace ostrel {

enum class ClaimOutcome {
    Owner,      // this process holds the root
    HandedOff,  // the owner took what this start was for; this process has nothing left to do
    MustWait,   // the owner did not answer; wait() for it to let go
};

// One launcher per install root: an advisory lock on a file inside the root, held until the
// process ends (the kernel lets go of a dead process's lock, so a crash never blocks a later
// start), and a socket through which later starts hand their link to the holder.
class RootClaim {
  public:
    explicit RootClaim(std::filesystem::path root);
    ~RootClaim();
    RootClaim(const RootClaim&) = delete;
    RootClaim& operator=(const RootClaim&) = delete;

    // Takes the lock, or passes `hand_off` to the launcher that holds it. An owner that is still
    // setting up its socket is given until `patience` has passed. Where the lock file cannot be
    // opened at all nothing can be coordinated, and the start goes ahead as the owner.
    ClaimOutcome claim(const HandOff& hand_off,
                       std::chrono::milliseconds patience = std::chrono::seconds(2));

    // Blocks until this process holds the lock.
    void wait();

    // The owner's side: accepts later starts' hand-offs into `inbox` until the process ends, on
    // the first place of hand_off_socket_paths() where a socket can be set up. The reason when
    // none can: later starts then find no listener, wait 2 s, show that another launcher works
    // on the installation and run once this one ends, as for an owner that does not answer.
    std::optional<std::string> listen(std::shared_ptr<HandOffInbox> inbox);

    // Ends the hand-offs, and the socket goes with them, for a process about to leave without
    // running its destructors. Later starts then wait for the lock, as for an owner that does not
    // answer, until the process ends.
    void stop_listening();

    static std::filesystem::path lock_path(const std::filesystem::path& root);

  private:
    std::filesystem::path root_;
    int lock_fd_ = -1;
    std::unique_ptr<HandOffListener> listener_;
};

}  // namespace ostrel
