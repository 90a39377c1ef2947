/*
 * Decodes an in-memory image into an owned RGBA buffer and, as a separate step, scales colour by
 * alpha in place. Premultiply a buffer only once, as a second pass darkens translucent pixels
 * again.
 */
#include "window/images.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include <stb_image.h>

namespace ostrel {

std::optional<RgbaImage> decode_png_rgba(std::span<const unsigned char> bytes) {
    // stb_image takes the length as an int.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    int width = 0;
    int height = 0;
    int channels = 0;
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height,
                              &channels, 4),
        &stbi_image_free);
    if (!pixels || width <= 0 || height <= 0) return std::nullopt;
    RgbaImage image;
    image.width = width;
    image.height = height;
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    image.pixels.assign(pixels.get(), pixels.get() + size);
    return image;
}

void premultiply_alpha(std::span<std::uint8_t> rgba) {
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const unsigned alpha = rgba[i + 3];
        for (std::size_t c = 0; c < 3; ++c) {
            // Adding 127 before dividing rounds to nearest: 200 at alpha 128 gives 25727 / 255 =
            // 100. Alpha 255 leaves the channel unchanged.
            rgba[i + c] = static_cast<std::uint8_t>((rgba[i + c] * alpha + 127U) / 255U);
        }
    }
}

}  // namespace ostrel
