// The time left on the status line: the network's recent speed, and how the rest is worded.

#include "state/download_rate.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using std::chrono::milliseconds;

TEST(TimeLeft, seconds_then_minutes_then_hours_and_minutes) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0.2, "1 s left"},
        {40.0, "40 s left"},
        {39.1, "40 s left"},
        {59.0, "59 s left"},
        {59.5, "1 min left"},
        {89.0, "1 min left"},
        {90.0, "2 min left"},
        {180.0, "3 min left"},
        {3569.0, "59 min left"},
        {3570.0, "1 h left"},
        {3900.0, "1 h 5 min left"},
        {7200.0, "2 h left"},
        {36000.0 + 59 * 60, "10 h 59 min left"},
    };
    for (const auto& c : cases) EXPECT_EQ(time_left_text(c.seconds), c.text) << c.seconds;
}

TEST(RecentRate, shows_nothing_until_the_rate_has_settled) {
    RecentRate rate;
    const Instant t0 = Clock::now();
    rate.add(t0, 0);
    rate.add(t0 + milliseconds(1000), 1'000'000);
    rate.add(t0 + milliseconds(1900), 1'900'000);
    EXPECT_FALSE(rate.seconds_left(10'000'000).has_value());
    rate.add(t0 + milliseconds(2000), 2'000'000);
    ASSERT_TRUE(rate.seconds_left(10'000'000).has_value());
    EXPECT_NEAR(*rate.seconds_left(10'000'000), 10.0, 0.01);
}

TEST(RecentRate, follows_the_last_seconds_not_the_whole_run) {
    RecentRate rate;
    const Instant t0 = Clock::now();
    // Ten seconds at 4 MB/s, then five at 1 MB/s: the recent speed is 1 MB/s.
    std::uint64_t bytes = 0;
    for (int tenth = 0; tenth <= 150; ++tenth) {
        rate.add(t0 + milliseconds(100 * tenth), bytes);
        bytes += tenth < 100 ? 400'000 : 100'000;
    }
    ASSERT_TRUE(rate.settled_rate().has_value());
    EXPECT_NEAR(*rate.settled_rate(), 1'000'000.0, 30'000.0);
}

TEST(RecentRate, a_count_that_falls_back_is_a_new_baseline_and_a_stall_shows_no_time) {
    RecentRate rate;
    const Instant t0 = Clock::now();
    rate.add(t0, 5'000'000);
    rate.add(t0 + milliseconds(1000), 6'000'000);
    // A file started again from zero: its bytes on disk went, what came before still came.
    rate.add(t0 + milliseconds(1500), 2'000'000);
    rate.add(t0 + milliseconds(3000), 3'500'000);
    ASSERT_TRUE(rate.settled_rate().has_value());
    EXPECT_NEAR(*rate.settled_rate(), 2'500'000.0 / 3.0, 1.0);

    RecentRate stalled;
    stalled.add(t0, 1000);
    stalled.add(t0 + milliseconds(6000), 1000);
    EXPECT_FALSE(stalled.seconds_left(1).has_value());
}

}  // namespace
}  // namespace ostrel
