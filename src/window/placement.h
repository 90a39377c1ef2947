#pragma once

namespace ostrel {

// A rectangle of the screen in physical pixels.
struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Where the window opens and at what scale: the desktop's scale when the window fits the usable
// area at it, else the largest quarter step below it that fits (down to a half), and centred in
// that area, so that no part of the window, its close button included, is ever off the screen.
struct Placement {
    float scale = 1.0F;
    ScreenArea window;
};

Placement place_window(float desktop_scale, const ScreenArea& usable);

}  // namespace ostrel
