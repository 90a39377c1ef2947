#include "window/placement.h"

#include <cmath>

#include "window/style.h"

namespace ostrel {

namespace {

constexpr float kSmallestScale = 0.5F;
constexpr float kScaleStep = 0.25F;

int physical(float logical, float scale) {
    return static_cast<int>(std::lround(logical * scale));
}

}  // namespace

Placement place_window(float desktop_scale, const ScreenArea& usable) {
    float scale = desktop_scale;
    // Quarter steps keep the fonts' rasterisation and the 1 px lines as crisp as the desktop's own.
    scale = std::floor(scale / kScaleStep) * kScaleStep;
    while (scale > kSmallestScale && (physical(kWindowWidth, scale) > usable.width ||
                                      physical(kWindowHeight, scale) > usable.height)) {
        scale -= kScaleStep;
    }
    if (scale < kSmallestScale) scale = kSmallestScale;
    Placement placement;
    placement.scale = scale;
    placement.window.width = physical(kWindowWidth, scale);
    placement.window.height = physical(kWindowHeight, scale);
    // Centred; an area smaller than even the smallest window gets its top-left corner, so the
    // close button stays reachable.
    const auto centred = [](int origin, int room, int size) {
        return room >= size ? origin + (room - size) / 2 : origin;
    };
    placement.window.x = centred(usable.x, usable.width, placement.window.width);
    placement.window.y = centred(usable.y, usable.height, placement.window.height);
    return placement;
}

}  // namespace ostrel
