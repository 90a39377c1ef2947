#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace ostrel::net {

// A token bucket shared by every transfer of a set. A transfer takes what arrived even when that
// runs the bucket into debt, and every transfer then waits until the debt is paid, so over any
// span the bytes let through stay within rate × span plus one burst and one piece.
class RateLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    // `rate` bytes a second, 0 for no limit. The bucket holds a tenth of a second's worth.
    explicit RateLimiter(std::uint64_t rate, Clock::time_point now = Clock::now())
        : rate_(rate),
          capacity_(static_cast<double>(rate) / 10.0),
          tokens_(capacity_),
          last_(now) {}

    bool limited() const { return rate_ != 0; }

    // True when a transfer may take bytes now.
    bool may_take(Clock::time_point now) {
        if (!limited()) return true;
        refill(now);
        return tokens_ > 0.0;
    }

    void take(std::uint64_t bytes, Clock::time_point now) {
        if (!limited()) return;
        refill(now);
        tokens_ -= static_cast<double>(bytes);
    }

    // How long until may_take() turns true; zero when it already is.
    std::chrono::microseconds wait(Clock::time_point now) {
        if (!limited()) return std::chrono::microseconds(0);
        refill(now);
        if (tokens_ > 0.0) return std::chrono::microseconds(0);
        const double seconds = (1.0 - tokens_) / static_cast<double>(rate_);
        return std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6) + 1);
    }

    // The piece size that keeps one transfer's overshoot small against the rate.
    std::uint64_t piece_size(std::uint64_t largest) const {
        if (!limited()) return largest;
        return std::clamp<std::uint64_t>(rate_ / 16, 1024, largest);
    }

  private:
    void refill(Clock::time_point now) {
        if (now <= last_) return;
        const double seconds = std::chrono::duration<double>(now - last_).count();
        tokens_ = std::min(capacity_, tokens_ + seconds * static_cast<double>(rate_));
        last_ = now;
    }

    std::uint64_t rate_;
    double capacity_;
    double tokens_;
    Clock::time_point last_;
};

}  // namespace ostrel::net
