#include "window/fonts.h"

#include <imgui.h>
#include <imgui_freetype.h>

#include <cmath>
#include <cstdio>

#include "window/images.h"

namespace ostrel {

namespace {

// Latin-1 for names and messages, the typographic punctuation the texts use ("…", "·", dashes
// and quotes), and U+FFFD for anything else (the font answers with "?" if it lacks that too).
const ImWchar kGlyphRanges[] = {
    0x0020, 0x00FF,  // Basic Latin and Latin-1, "·" U+00B7 included
    0x2010, 0x2027,  // dashes, quotes, bullet, "…" U+2026
    0x2030, 0x203A,  // per mille, angle quotes
    0xFFFD, 0xFFFD,  // replacement character
    0,
};

}  // namespace

void FontSet::build(ImFontAtlas& atlas, std::span<const unsigned char> font_file, float scale) {
    atlas.Clear();
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
        ImFontConfig config;
        // The bytes live in the executable; the atlas must neither free nor copy them.
        config.FontDataOwnedByAtlas = false;
        config.OversampleH = 1;
        config.OversampleV = 1;
        config.PixelSnapH = false;
        std::snprintf(config.Name, sizeof config.Name, "Inter %.1f",
                      static_cast<double>(kSizes[i]));
        fonts_[i] = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(font_file.data()),
                                               static_cast<int>(font_file.size()),
                                               kSizes[i] * scale, &config, kGlyphRanges);
    }
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    if (pixels != nullptr) {
        premultiply_alpha({pixels, static_cast<std::size_t>(width) * height * 4});
    }
    scale_ = scale;
}

ImFont* FontSet::at(float size) const {
    std::size_t best = 0;
    for (std::size_t i = 1; i < kSizes.size(); ++i) {
        if (std::fabs(kSizes[i] - size) < std::fabs(kSizes[best] - size)) best = i;
    }
    return fonts_[best];
}

}  // namespace ostrel
