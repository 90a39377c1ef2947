#include "window/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "window/font_fallback.h"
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
};

// The characters of `wanted` that the font in `font_file` has a glyph for.
std::set<char32_t> covered_by(std::span<const unsigned char> font_file,
                              const std::set<char32_t>& wanted) {
    std::set<char32_t> covered;
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return covered;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, font_file.data(), static_cast<FT_Long>(font_file.size()), 0,
                           &face) == 0) {
        for (const char32_t c : wanted) {
            if (FT_Get_Char_Index(face, c) != 0) covered.insert(c);
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return covered;
}

std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Ranges of single characters, closed by the 0 the atlas expects.
std::vector<ImWchar> ranges_of(std::span<const ImWchar> fixed, const auto& characters) {
    std::vector<ImWchar> ranges(fixed.begin(), fixed.end());
    for (const char32_t c : characters) {
        ranges.push_back(static_cast<ImWchar>(c));
        ranges.push_back(static_cast<ImWchar>(c));
    }
    ranges.push_back(0);
    return ranges;
}

}  // namespace

void FontSet::note_text(std::string_view text) const {
    const ImFont* font = fonts_[0];
    if (font == nullptr) return;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (at < end) {
        unsigned int c = 0;
        at += ImTextCharFromUtf8(&c, at, end);
        if (c < 0x20 || c > IM_UNICODE_CODEPOINT_MAX) continue;
        if (font->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr) continue;
        if (!looked_up_.contains(c)) noted_.insert(c);
    }
}

void FontSet::look_up(std::span<const unsigned char> font_file) {
    const std::set<char32_t> noted = std::move(noted_);
    noted_.clear();
    looked_up_.insert(noted.begin(), noted.end());
    const std::set<char32_t> from_inter = covered_by(font_file, noted);
    for (const char32_t c : noted) {
        if (from_inter.contains(c)) continue;
        const std::optional<FontFace> face = find_installed_font_for(c);
        if (!face) continue;  // no font has it: it stays "?"
        auto supplement = std::find_if(
            supplements_.begin(), supplements_.end(),
            [&](const Supplement& s) { return s.file == face->file && s.index == face->index; });
        if (supplement == supplements_.end()) {
            std::vector<unsigned char> bytes = read_file(face->file);
            if (bytes.empty()) continue;
            supplement = supplements_.insert(
                supplements_.end(), Supplement{face->file, face->index, std::move(bytes), {}, {}});
        }
        supplement->characters.push_back(c);
    }
}

void FontSet::build(ImFontAtlas& atlas, std::span<const unsigned char> font_file, float scale) {
    if (!noted_.empty()) look_up(font_file);
    // Inter first: the atlas keeps the first glyph it gets for a character, so a supplement only
    // fills in what Inter lacks.
    ranges_ = ranges_of(kGlyphRanges, looked_up_);
    for (Supplement& supplement : supplements_)
        supplement.ranges = ranges_of({}, supplement.characters);

    atlas.Clear();
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
        ImFontConfig config;
        // The bytes live in the executable or here; the atlas must neither free nor copy them.
        config.FontDataOwnedByAtlas = false;
        config.OversampleH = 1;
        config.OversampleV = 1;
        config.PixelSnapH = false;
        std::snprintf(config.Name, sizeof config.Name, "Inter %.1f",
                      static_cast<double>(kSizes[i]));
        fonts_[i] = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(font_file.data()),
                                               static_cast<int>(font_file.size()),
                                               kSizes[i] * scale, &config, ranges_.data());
        for (Supplement& supplement : supplements_) {
            ImFontConfig merged = config;
            merged.MergeMode = true;
            merged.FontNo = supplement.index;
            atlas.AddFontFromMemoryTTF(supplement.bytes.data(),
                                       static_cast<int>(supplement.bytes.size()), kSizes[i] * scale,
                                       &merged, supplement.ranges.data());
        }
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
