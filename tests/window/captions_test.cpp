// Texts of the action panel: numbers rounded to nearest with halves to even.

#include "window/captions.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Captions, sizes_round_to_whole_megabytes_with_halves_to_even) {
    const struct {
        float mib;
        const char* text;
    } cases[] = {{85.4F, "85"}, {85.5F, "86"}, {84.5F, "84"}, {0.5F, "0"},
                 {1.5F, "2"},   {2.5F, "2"},   {0.0F, "0"},   {1023.9F, "1024"}};
    for (const auto& c : cases) {
        EXPECT_EQ(format_no_decimals(c.mib), c.text) << c.mib;
        EXPECT_EQ(update_size_caption(c.mib), std::string(c.text) + " MB download");
    }
}

TEST(Captions, seconds_keep_one_decimal_with_halves_to_even) {
    EXPECT_EQ(finished_caption(12.34F), "Ostrel finished downloading in: 12.3s");
    // 12.25 and 0.25 are exact in binary, so they are true ties.
    EXPECT_EQ(format_one_decimal(12.25F), "12.2");
    EXPECT_EQ(format_one_decimal(0.25F), "0.2");
    EXPECT_EQ(format_one_decimal(0.75F), "0.8");
    EXPECT_EQ(format_one_decimal(3.0F), "3.0");
}

// Every character 10 wide, "…" too: widths read as character counts.
float monospace(std::string_view text) {
    float width = 0.0F;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) width += 10.0F;
    }
    return width;
}

TEST(Captions, carry_version_and_size_with_the_middle_dot) {
    EXPECT_EQ(ready_to_install_caption("1.4.2", 85.4F, monospace, 400.0F), "v1.4.2  \u00B7  85 MB");
    EXPECT_EQ(update_button_caption("1.4.2", monospace, 400.0F), "Update to v1.4.2");
}

TEST(Captions, a_long_version_loses_its_end_and_the_words_around_it_stay) {
    const std::string version = "2.0.0-rc.1+build.20250602.a1b2c3d";
    EXPECT_EQ(update_button_caption(version, monospace, 180.0F), "Update to v2.0.0-\u2026");
    EXPECT_EQ(ready_to_install_caption(version, 85.4F, monospace, 200.0F),
              "v2.0.0-rc\u2026  \u00B7  85 MB");
}

}  // namespace
}  // namespace ostrel
