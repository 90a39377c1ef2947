// The harness's switches: the strict number syntax, the auto-install flag and the one-shot cancel.

#include "harness/automation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/env.h"

namespace ostrel {
namespace {

// Checks text-to-float parsing first on its own and then through an environment variable, where
// unreadable text must give an empty optional rather than a number. Tests that touch the
// environment go through a ScopedEnv and set one variable several times in a row, so their steps
// depend on order. The cancel tests put a LoaderState into a phase with a chosen progress, call
// apply_auto_cancel, and look at both the state and the caller's optional threshold, which is
// emptied when the cancel fires.
struct Readable {
    const char* text;
    float value;
};

TEST(AutoCancelNumber, reads_every_form_of_the_decimal_syntax) {
    const Readable cases[] = {
        {"0.5", 0.5F},      {"+0.5", 0.5F},
        {"-0.25", -0.25F},  {"1", 1.0F},
        {"1.", 1.0F},       {".5", 0.5F},
        {"5e-1", 0.5F},     {"5E-1", 0.5F},
        {"0.05e+1", 0.5F},  {"1e2", 100.0F},
        {"007", 7.0F},      {"0", 0.0F},
        {"1e50", INFINITY}, {"-1e50", -INFINITY},  // beyond float: the nearest, infinity
        {"inf", INFINITY},  {"-Infinity", -INFINITY},
        {"INF", INFINITY},  {"0.1", 0.1F},  // rounded to the nearest float, not through double
    };
    for (const Readable& c : cases) {
        const auto value = parse_decimal_float(c.text);
        ASSERT_TRUE(value.has_value()) << c.text;
        // Exact equality, not a tolerance: a result one float step away from 0.1F fails, and an
        // infinity equals itself.
        EXPECT_EQ(*value, c.value) << c.text;
    }
    // NaN differs from itself, so it cannot sit in the table above; its sign is not checked.
    for (const char* nan : {"nan", "NaN", "-nan", "NAN"}) {
        const auto value = parse_decimal_float(nan);
        ASSERT_TRUE(value.has_value()) << nan;
        EXPECT_TRUE(std::isnan(*value)) << nan;
    }
}

TEST(AutoCancelNumber, rejects_blanks_percent_comma_and_everything_else) {
    // The whole text has to match. C's strtof would skip the blank in " 0.5", read "0x1p3" as 8
    // and stop after the 1.5 of "1.5.2".
    for (const char* text :
         {"",          " 0.5",   "0.5 ",  "50%",   "0,5",   ".",   "+",   "-",
          "e5",        "1e",     "1e+",   "0x1p3", "1.5.2", "--1", "+-1", "infinit",
          "infinityy", "nan(1)", "1_000", "\t1",   "1\n",   "½"}) {
        EXPECT_FALSE(parse_decimal_float(text).has_value()) << '"' << text << '"';
    }
}

TEST(AutoCancelNumber, absent_or_unreadable_variable_gives_none) {
    testing::ScopedEnv env;
    env.unset("OSTREL_AUTO_CANCEL_AT");
    EXPECT_FALSE(read_auto_cancel_at().has_value());
    env.set("OSTREL_AUTO_CANCEL_AT", "0.5 ");
    EXPECT_FALSE(read_auto_cancel_at().has_value());
    // A lone 0xFF byte can never occur in UTF-8.
    env.set("OSTREL_AUTO_CANCEL_AT", "\xff");
    EXPECT_FALSE(read_auto_cancel_at().has_value());
    env.set("OSTREL_AUTO_CANCEL_AT", "0.75");
    EXPECT_EQ(read_auto_cancel_at(), 0.75F);
}

TEST(AutoInstall, is_on_with_a_link_or_any_utf8_value_even_empty) {
    testing::ScopedEnv env;
    env.unset("OSTREL_AUTO_INSTALL");
    EXPECT_EQ(auto_install_flag(std::nullopt), AutoInstall::No);
    EXPECT_EQ(auto_install_flag(std::string("ostrel://x")), AutoInstall::Yes);
    // Presence decides, not meaning: "0" and "false" switch it on too.
    for (const char* value : {"", "0", "false"}) {
        env.set("OSTREL_AUTO_INSTALL", value);
        EXPECT_EQ(auto_install_flag(std::nullopt), AutoInstall::Yes) << value;
    }
    // 0xC3 opens a two-byte UTF-8 sequence that never ends here, so the variable counts as if it
    // were unset.
    env.set("OSTREL_AUTO_INSTALL", "\xc3");
    EXPECT_EQ(auto_install_flag(std::nullopt), AutoInstall::No);
}

class AutoCancelTest : public ::testing::Test {
  protected:
    void installing_at(float progress) {
        state.set_phase(phase::Installing{Clock::now()});
        state.progress.set(progress);
    }
    LoaderState state;
};

TEST_F(AutoCancelTest, fires_once_when_progress_reaches_the_threshold) {
    std::optional<float> at = 0.5F;
    installing_at(0.49F);
    apply_auto_cancel(state, at);
    EXPECT_FALSE(state.cancel_requested.load());
    EXPECT_EQ(at, 0.5F);

    // Reaching the threshold is enough; progress need not pass it.
    installing_at(0.5F);
    apply_auto_cancel(state, at);
    EXPECT_TRUE(state.cancel_requested.load());
    EXPECT_EQ(state.status.get(), "Cancelling\u2026");
    EXPECT_FALSE(at.has_value());

    // A second install in the same run goes to the end.
    state.cancel_requested.store(false);
    // Replaces the cancelling text, so the last check can tell whether it was written again.
    state.set_status("Downloading");
    installing_at(0.9F);
    apply_auto_cancel(state, at);
    EXPECT_FALSE(state.cancel_requested.load());
    EXPECT_EQ(state.status.get(), "Downloading");
}

TEST_F(AutoCancelTest, waits_for_installing_whatever_the_progress) {
    // A threshold of zero is met by any progress, so only the phase can hold the cancel back here.
    std::optional<float> at = 0.0F;
    state.set_phase(phase::Ready{false, "1.0"});
    state.progress.set(1.0F);
    apply_auto_cancel(state, at);
    EXPECT_FALSE(state.cancel_requested.load());
    EXPECT_EQ(at, 0.0F);
    // A repair that has not yet reset the bar: the stale 1.0 already counts.
    installing_at(1.0F);
    std::optional<float> late = 1.0F;
    apply_auto_cancel(state, late);
    EXPECT_TRUE(state.cancel_requested.load());
}

TEST_F(AutoCancelTest, never_fires_above_one_or_for_nan) {
    // Progress stops at 1.0, short of 1.5. Comparisons with NaN are false, so a condition written
    // as "not below the threshold" would wrongly fire.
    for (float t : {1.5F, std::numeric_limits<float>::quiet_NaN()}) {
        std::optional<float> at = t;
        installing_at(1.0F);
        apply_auto_cancel(state, at);
        EXPECT_FALSE(state.cancel_requested.load());
        EXPECT_TRUE(at.has_value());
    }
}

}  // namespace
}  // namespace ostrel
