#pragma once

#include <algorithm>
#include <chrono>

#include "state/loader_state.h"

namespace ostrel {

// The bar's shown fraction glides linearly to each new value over 0.12 s, starting from wherever
// it was, so a burst of progress updates never makes the bar jump backwards.
class ProgressAnimation {
  public:
    static constexpr std::chrono::milliseconds kDuration{120};

    // The fraction to paint for `progress` read this frame; 0 or less empties the bar at once.
    float shown(float progress, Instant now) {
        if (!(progress > 0.0F)) {
            from_ = 0.0F;
            to_ = 0.0F;
            return 0.0F;
        }
        if (progress != to_) {
            from_ = current(now);
            to_ = progress;
            started_ = now;
        }
        return std::clamp(current(now), 0.0F, 1.0F);
    }

    bool animating(Instant now) const { return current(now) != to_; }

  private:
    float current(Instant now) const {
        const auto elapsed = now > started_ ? now - started_ : Clock::duration::zero();
        if (elapsed >= kDuration) return to_;
        const float t =
            std::chrono::duration<float>(elapsed) / std::chrono::duration<float>(kDuration);
        return from_ + (to_ - from_) * t;
    }

    float from_ = 0.0F;
    float to_ = 0.0F;
    Instant started_{};
};

}  // namespace ostrel
