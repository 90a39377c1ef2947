// Tab order and keyboard presses of the window's controls, frame by frame.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window/keyboard_focus.h"

namespace ostrel {
namespace {

using Move = KeyboardFocus::Move;

// Draws one frame of `controls` after `keys`; the focused control ("" for none) and the one
// pressed ("" for none).
std::pair<std::string, std::string> frame(KeyboardFocus& focus, KeyboardFocus::Keys keys,
                                          const std::vector<std::string>& controls) {
    focus.begin_frame(keys);
    std::pair<std::string, std::string> seen;
    for (const std::string& id : controls) {
        const KeyboardFocus::Control control = focus.control(id);
        if (control.focused) seen.first = id;
        if (control.activated) seen.second = id;
    }
    return seen;
}

TEST(KeyboardFocus, tab_and_shift_tab_walk_the_controls_in_drawing_order_and_wrap) {
    const std::vector<std::string> ready{"play", "repair", "delete", "close"};
    struct Step {
        KeyboardFocus::Keys keys;
        std::string focused;
        std::string pressed;
    };
    const std::vector<std::vector<Step>> cases{
        // Nothing has focus at first; Tab starts at the first control, Shift+Tab at the last.
        {{{}, "", ""}, {{Move::Next}, "play", ""}, {{Move::Next}, "repair", ""}},
        {{{}, "", ""}, {{Move::Previous}, "close", ""}, {{Move::Previous}, "delete", ""}},
        // Both ends wrap round.
        {{{}, "", ""},
         {{Move::Previous}, "close", ""},
         {{Move::Next}, "play", ""},
         {{Move::Previous}, "close", ""}},
        // Enter or Space press the focused control once; with no focus they press nothing.
        {{{Move::Stay, true}, "", ""},
         {{Move::Next}, "play", ""},
         {{Move::Next}, "repair", ""},
         {{Move::Stay, true}, "repair", "repair"},
         {{}, "repair", ""}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        KeyboardFocus focus;
        for (std::size_t s = 0; s < cases[c].size(); ++s) {
            const Step& step = cases[c][s];
            const auto [focused, pressed] = frame(focus, step.keys, ready);
            EXPECT_EQ(focused, step.focused) << "case " << c << ", step " << s;
            EXPECT_EQ(pressed, step.pressed) << "case " << c << ", step " << s;
        }
    }
}

TEST(KeyboardFocus, focus_on_a_control_that_went_away_is_dropped) {
    KeyboardFocus focus;
    frame(focus, {}, {"play", "repair", "delete", "close"});
    frame(focus, {Move::Previous}, {"play", "repair", "delete", "close"});
    EXPECT_EQ(frame(focus, {Move::Previous}, {"play", "repair", "delete", "close"}).first,
              "delete");
    // Delete removed the installation: Download is offered instead.
    EXPECT_EQ(frame(focus, {}, {"download", "close"}).first, "");
    // Enter now presses nothing, and Tab starts again from the first control.
    EXPECT_EQ(frame(focus, {Move::Stay, true}, {"download", "close"}).second, "");
    EXPECT_EQ(frame(focus, {Move::Next}, {"download", "close"}).first, "download");
}

TEST(KeyboardFocus, a_frame_without_controls_leaves_nothing_to_focus) {
    KeyboardFocus focus;
    frame(focus, {}, {});
    EXPECT_EQ(frame(focus, {Move::Next, true}, {"retry"}),
              std::make_pair(std::string(), std::string()));
}

}  // namespace
}  // namespace ostrel
