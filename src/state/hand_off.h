#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "state/repaint.h"

namespace ostrel {

// What a second start of the launcher on the same install root passed on to this one: a link to
// take as if this launcher had been started with it, or, without one, a wish to see the window.
struct HandOff {
    std::optional<std::string> link;
    bool operator==(const HandOff&) const = default;
};

// Hand-offs waiting for the window. The listener delivers, the window takes one per frame, and
// before the window closes it shuts the inbox so that nothing is accepted that nobody would act
// on. Only the latest hand-off waits: a newer link replaces an older one, as a newer start would.
class HandOffInbox {
  public:
    // Stores `hand_off` unless the inbox is shut. `commit` runs under the lock and decides: the
    // sender must learn that its hand-off was taken exactly when it is stored, so a window that
    // shuts the inbox at that moment cannot slip in between the two.
    template <typename Commit>
    bool deliver(HandOff hand_off, Commit&& commit) {
        RepaintHandle wake;
        {
            std::lock_guard lock(mutex_);
            if (shut_ || !std::forward<Commit>(commit)()) return false;
            // A link waiting is never dropped for a mere wish to see the window.
            if (hand_off.link || !waiting_ || !waiting_->link) waiting_ = std::move(hand_off);
            wake = wake_;
        }
        wake.request();
        return true;
    }

    // Where deliveries wake the window; those that came before it existed wait for its first frame.
    void connect(RepaintHandle wake) {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
    }

    std::optional<HandOff> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(waiting_, std::nullopt);
    }

    // Shuts the inbox for good, unless a hand-off is waiting: then that one is returned and the
    // inbox stays open, because the window must deal with it before it may close.
    std::optional<HandOff> shut() {
        std::lock_guard lock(mutex_);
        if (waiting_) return std::exchange(waiting_, std::nullopt);
        shut_ = true;
        return std::nullopt;
    }

  private:
    std::mutex mutex_;
    std::optional<HandOff> waiting_;
    bool shut_ = false;
    RepaintHandle wake_;
};

}  // namespace ostrel
