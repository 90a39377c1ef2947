// The pieces of the look that are plain arithmetic: the bar's glide, translucent washes, the
// embedded logo and the display scale.

#include <gtest/gtest.h>

#include "window/embedded_assets.h"
#include "window/images.h"
#include "window/placement.h"
#include "window/progress_animation.h"
#include "window/style.h"
#include "window/x11_probe.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;

TEST(ProgressAnimation, glides_linearly_over_a_hundred_and_twenty_milliseconds) {
    ProgressAnimation bar;
    const Instant t0 = Clock::now();
    // The first call with a new target only starts the glide and returns the old position, 0. Half
    // of the 120 ms later the bar is half way to 0.5, at 0.25.
    EXPECT_FLOAT_EQ(bar.shown(0.5F, t0), 0.0F);
    EXPECT_FLOAT_EQ(bar.shown(0.5F, t0 + milliseconds(60)), 0.25F);
    EXPECT_TRUE(bar.animating(t0 + milliseconds(60)));
    EXPECT_FLOAT_EQ(bar.shown(0.5F, t0 + milliseconds(120)), 0.5F);
    EXPECT_FALSE(bar.animating(t0 + milliseconds(120)));
    // A new target starts from where the bar is, not from the old target.
    EXPECT_FLOAT_EQ(bar.shown(1.0F, t0 + milliseconds(200)), 0.5F);
    EXPECT_FLOAT_EQ(bar.shown(1.0F, t0 + milliseconds(260)), 0.75F);
}

TEST(ProgressAnimation, empties_at_once_and_regrows_from_the_left) {
    ProgressAnimation bar;
    const Instant t0 = Clock::now();
    bar.shown(0.8F, t0);
    EXPECT_FLOAT_EQ(bar.shown(0.8F, t0 + milliseconds(500)), 0.8F);
    // A negative fraction drops the bar to 0 in the same call, without a glide. The next target
    // therefore starts from 0 at 520 ms, and 60 ms later shows half of 0.4.
    EXPECT_FLOAT_EQ(bar.shown(-1.0F, t0 + milliseconds(510)), 0.0F);
    EXPECT_FLOAT_EQ(bar.shown(0.4F, t0 + milliseconds(520)), 0.0F);
    EXPECT_FLOAT_EQ(bar.shown(0.4F, t0 + milliseconds(580)), 0.2F);
}

TEST(ProgressAnimation, never_shows_past_the_track) {
    ProgressAnimation bar;
    const Instant t0 = Clock::now();
    bar.shown(1.5F, t0);
    // Unlimited, the glide would stand at 1.5 * 119 / 120, about 1.49. Limiting the target to 1
    // instead of the result would show about 0.99 here and fail.
    EXPECT_FLOAT_EQ(bar.shown(1.5F, t0 + milliseconds(119)), 1.0F);
    EXPECT_FLOAT_EQ(bar.shown(1.5F, t0 + milliseconds(500)), 1.0F);
}

TEST(Style, the_delete_wash_fades_the_danger_red_in_linear_light) {
    const Colour red{228, 100, 86, 255};
    // Colour channels are decoded from sRGB, scaled and encoded again, so 228 at 16/255 becomes
    // 62; scaling the stored value directly would give 14. Alpha is already linear and scales
    // directly, 255 to 16.
    EXPECT_EQ(scaled_in_linear_light(red, 16.0F / 255.0F), (Colour{62, 22, 18, 16}));
    EXPECT_EQ(scaled_in_linear_light(red, 34.0F / 255.0F), (Colour{91, 35, 29, 34}));
}

TEST(Images, the_embedded_logo_is_a_square_rgba_picture_of_288_pixels) {
    const auto logo = decode_png_rgba(embedded::logo_png());
    ASSERT_TRUE(logo.has_value());
    EXPECT_EQ(logo->width, 288);
    EXPECT_EQ(logo->height, 288);
    // Transparent around the cube, opaque in its middle.
    EXPECT_EQ(logo->pixels[3], 0);
    const std::size_t centre = (144U * 288U + 144U) * 4U;
    EXPECT_EQ(logo->pixels[centre + 3], 255);
}

TEST(Images, bytes_that_are_no_png_give_no_image) {
    const unsigned char garbage[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
    EXPECT_FALSE(decode_png_rgba(garbage).has_value());
    EXPECT_FALSE(decode_png_rgba({}).has_value());
    // The first 200 bytes still hold a real signature and header, so the decoder has to notice
    // that the picture data runs out.
    auto truncated = embedded::logo_png().subspan(0, 200);
    EXPECT_FALSE(decode_png_rgba(truncated).has_value());
}

TEST(Images, premultiplying_scales_colour_by_alpha) {
    // Three pixels with alpha 128, 0 and 255. In the first, 128 * 128 / 255 is 64.25 and rounds to
    // 64; zero alpha clears the colour and full alpha leaves it alone. Alpha itself does not
    // change.
    std::vector<std::uint8_t> pixels{255, 128, 0, 128, 10, 20, 30, 0, 200, 100, 50, 255};
    premultiply_alpha(pixels);
    EXPECT_EQ(pixels, (std::vector<std::uint8_t>{128, 64, 0, 128, 0, 0, 0, 0, 200, 100, 50, 255}));
}

TEST(DisplayScale, follows_xft_dpi_in_quarter_steps) {
    EXPECT_FLOAT_EQ(scale_from_resources(nullptr), 1.0F);
    EXPECT_FLOAT_EQ(scale_from_resources("Xcursor.size:\t24\n"), 1.0F);
    // 96 dpi counts as 1x, so 192 gives 2 and 120 gives 1.25. 72 would give 0.75, but the
    // desktop's scale does not go below 1.
    EXPECT_FLOAT_EQ(scale_from_resources("Xcursor.size:\t24\nXft.dpi:\t192\n"), 2.0F);
    EXPECT_FLOAT_EQ(scale_from_resources("Xft.dpi:\t120"), 1.25F);
    EXPECT_FLOAT_EQ(scale_from_resources("Xft.dpi:\t72\n"), 1.0F);
    EXPECT_FLOAT_EQ(scale_from_resources("Xft.dpi:\tgarbage\n"), 1.0F);
}

TEST(DisplayScale, the_window_takes_the_largest_scale_that_fits_the_usable_area_and_is_centred) {
    const struct {
        const char* name;
        float desktop;
        ScreenArea usable;
        float scale;
        ScreenArea window;
    } cases[] = {
        {"2x on a 1080-line screen", 2.0F, {0, 0, 1920, 1080}, 1.75F, {610, 15, 700, 1050}},
        {"2x where it fits", 2.0F, {0, 0, 2560, 1440}, 2.0F, {880, 120, 800, 1200}},
        {"1x beside a panel", 1.0F, {0, 32, 1366, 736}, 1.0F, {483, 100, 400, 600}},
        {"1x on a screen too low for it", 1.0F, {0, 0, 1024, 576}, 0.75F, {362, 63, 300, 450}},
        {"1.25x where exactly 1x fits", 1.25F, {100, 0, 400, 600}, 1.0F, {100, 0, 400, 600}},
        {"smaller than the smallest", 1.0F, {0, 0, 160, 240}, 0.5F, {0, 0, 200, 300}},
    };
    for (const auto& c : cases) {
        // The window is 400 by 600 at 1x. At 2x it needs 1200 lines and 1080 are usable, so 1.75
        // is taken: 700 by 1050, at x = (1920 - 700) / 2 = 610. Below 0.5 it shrinks no further,
        // and an oversized window starts at the area's corner, not at a negative position.
        const Placement p = place_window(c.desktop, c.usable);
        EXPECT_FLOAT_EQ(p.scale, c.scale) << c.name;
        EXPECT_EQ(p.window.x, c.window.x) << c.name;
        EXPECT_EQ(p.window.y, c.window.y) << c.name;
        EXPECT_EQ(p.window.width, c.window.width) << c.name;
        EXPECT_EQ(p.window.height, c.window.height) << c.name;
    }
}

}  // namespace
}  // namespace ostrel
