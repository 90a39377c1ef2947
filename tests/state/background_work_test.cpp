#include "state/background_work.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundWork, exit_waits_for_work_begun_until_it_ends_or_the_limit_passes) {
    BackgroundWork work;
    EXPECT_FALSE(work.closing());
    work.begin();
    // Still running when the limit passes; the wait says so, and work not yet under way can tell
    // the process is closing.
    EXPECT_FALSE(work.wait(10ms));
    EXPECT_TRUE(work.closing());

    std::thread worker([&work] {
        std::this_thread::sleep_for(20ms);
        work.end();
    });
    EXPECT_TRUE(work.wait(10s));
    worker.join();
}

}  // namespace
}  // namespace ostrel
