#pragma once

#include <imgui.h>

#include <array>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Inter at every size the window paints, rasterised for the display's scale so text stays sharp
// while all layout works in logical pixels.
//
// The atlas holds Latin-1 and the punctuation of the window's own texts. Any other character
// (a host, a file name, a version or a system message in another script) is noted when text
// with it is drawn and added at the next build: from Inter where Inter has it (Latin Extended,
// Greek, Cyrillic), else from an installed font that has it. Baking every script up front would
// cost the first frame several times the rasterising and the atlas eight times the memory, for
// characters most players never see.
class FontSet {
  public:
    static constexpr std::array<float, 9> kSizes{25.0F, 17.0F, 16.0F, 15.5F, 15.0F,
                                                 14.5F, 13.0F, 12.5F, 11.5F};

    // Replaces the atlas's fonts and rasterises them, with every character noted so far; the
    // atlas's pixels end up premultiplied, which is how the renderer blends everything.
    void build(ImFontAtlas& atlas, std::span<const unsigned char> font_file, float scale);

    // The font rasterised for `size` logical pixels (the nearest one for a size not listed).
    ImFont* at(float size) const;
    float scale() const { return scale_; }

    // Notes the characters of `text` (UTF-8) that the atlas has no glyph for and that no build
    // has looked for yet. Drawing text calls this; it changes nothing that is drawn.
    void note_text(std::string_view text) const;
    // True when characters were noted since the last build: build again, and draw the frame
    // again, before showing it.
    bool wants_glyphs() const { return !noted_.empty(); }

  private:
    // An installed font that supplies characters Inter lacks, read once and kept for the
    // atlas, which rasterises from these bytes at every build.
    struct Supplement {
        std::string file;
        int index = 0;
        std::vector<unsigned char> bytes;
        std::vector<char32_t> characters;
        std::vector<ImWchar> ranges;
    };

    void look_up(std::span<const unsigned char> font_file);

    std::array<ImFont*, kSizes.size()> fonts_{};
    float scale_ = 0.0F;
    // Characters beyond the built-in ranges that a build has looked for, found or not.
    std::set<char32_t> looked_up_;
    std::vector<ImWchar> ranges_;
    std::vector<Supplement> supplements_;
    mutable std::set<char32_t> noted_;
};

}  // namespace ostrel
