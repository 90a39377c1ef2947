#pragma once

#include <cstdint>
#include <vector>

namespace ostrel {

// A picture of the window as the renderer left it: rows top to bottom, 4 bytes per pixel (red,
// green, blue, alpha), colours premultiplied by alpha. The shell takes them for the harness, which
// saves them.
struct CapturedFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

}  // namespace ostrel
