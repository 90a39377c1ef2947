#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "state/loader_state.h"

namespace ostrel {

// The speed of an install run's downloads over their last few seconds, from which the status
// line tells how long the rest will take. It is fed the bytes that came over the network so far
// (the count behind the status line's MB/s); a count that falls back (a file started again from
// zero) starts a new baseline instead of counting backwards.
class RecentRate {
  public:
    // Seconds the rate is taken over, and how many of them it needs before it is shown.
    static constexpr std::chrono::seconds kWindow{5};
    static constexpr std::chrono::seconds kSettle{2};

    void add(Instant now, std::uint64_t network_bytes);
    // Bytes a second over the window, once the samples span kSettle; nullopt before that.
    std::optional<double> settled_rate() const;
    // Seconds that `remaining` bytes take at the settled rate; nullopt while there is none.
    std::optional<double> seconds_left(std::uint64_t remaining) const;

  private:
    struct Sample {
        Instant at;
        std::uint64_t total = 0;
    };
    std::optional<std::uint64_t> last_seen_;
    std::uint64_t total_ = 0;  // only what was added to the count, never what it fell back by
    std::deque<Sample> samples_;
    Sample latest_;
};

// "40 s left", "3 min left", "1 h 5 min left": seconds below a minute, then minutes, then hours
// and minutes ("2 h left" on the hour).
std::string time_left_text(double seconds);

}  // namespace ostrel
