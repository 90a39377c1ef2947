#pragma once

#include <array>
#include <span>

struct ImFont;
struct ImFontAtlas;

namespace ostrel {

// Inter at every size the window paints, rasterised for the display's scale so text stays sharp
// while all layout works in logical pixels.
class FontSet {
  public:
    static constexpr std::array<float, 9> kSizes{25.0F, 17.0F, 16.0F, 15.5F, 15.0F,
                                                 14.5F, 13.0F, 12.5F, 11.5F};

    // Replaces the atlas's fonts and rasterises them; the atlas's pixels end up premultiplied,
    // which is how the renderer blends everything.
    void build(ImFontAtlas& atlas, std::span<const unsigned char> font_file, float scale);

    // The font rasterised for `size` logical pixels (the nearest one for a size not listed).
    ImFont* at(float size) const;
    float scale() const { return scale_; }

  private:
    std::array<ImFont*, kSizes.size()> fonts_{};
    float scale_ = 0.0F;
};

}  // namespace ostrel
