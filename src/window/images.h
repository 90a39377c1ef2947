#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ostrel {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // 4 bytes per pixel, rows top to bottom
};

// 8-bit RGBA with straight alpha; nullopt for anything that does not decode.
std::optional<RgbaImage> decode_png_rgba(std::span<const unsigned char> bytes);

// Multiplies each colour channel by its alpha, rounding to nearest.
void premultiply_alpha(std::span<std::uint8_t> rgba);

}  // namespace ostrel
