// The font atlas: which characters it has glyphs for, and how it learns new ones.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "window/embedded_assets.h"
#include "window/fonts.h"

namespace ostrel {
namespace {

std::vector<ImWchar> characters_of(const std::string& text) {
    std::vector<ImWchar> characters;
    for (const char* at = text.data(); at < text.data() + text.size();) {
        unsigned int c = 0;
        at += ImTextCharFromUtf8(&c, at, text.data() + text.size());
        if (c != ' ') characters.push_back(static_cast<ImWchar>(c));
    }
    return characters;
}

class FontSetTest : public ::testing::Test {
  protected:
    void SetUp() override { fonts.build(atlas, embedded::inter_font(), 1.0F); }

    // A glyph with ink for every character, at every size.
    ::testing::AssertionResult inked(const std::string& text) const {
        for (const float size : FontSet::kSizes) {
            for (const ImWchar c : characters_of(text)) {
                const ImFontGlyph* glyph = fonts.at(size)->FindGlyphNoFallback(c);
                if (glyph == nullptr || glyph->Visible == 0) {
                    return ::testing::AssertionFailure()
                           << "no glyph for U+" << std::hex << c << " at size " << size;
                }
            }
        }
        return ::testing::AssertionSuccess();
    }

    ImFontAtlas atlas;
    FontSet fonts;
};

TEST_F(FontSetTest, text_beyond_latin_1_gets_glyphs_once_it_has_been_drawn) {
    ASSERT_TRUE(inked("Ostrel v1.4.2 · Café…"));
    EXPECT_FALSE(fonts.wants_glyphs());
    // Inter's own Latin Extended, Greek and Cyrillic, and scripts Inter has no letters for,
    // which come from an installed font.
    const std::vector<std::string> texts{"Łódź Ştefan Đặng", "Ωμέγα Ψ", "Жёлудь Щ",
                                         "ქართული",          "Հայերեն", "עברית"};
    for (const std::string& text : texts) {
        EXPECT_FALSE(inked(text)) << text;
        fonts.note_text(text);
        EXPECT_TRUE(fonts.wants_glyphs()) << text;
    }
    fonts.build(atlas, embedded::inter_font(), 1.0F);
    EXPECT_FALSE(fonts.wants_glyphs());
    for (const std::string& text : texts) EXPECT_TRUE(inked(text)) << text;
    // What the atlas had before is still there.
    EXPECT_TRUE(inked("Ostrel v1.4.2 · Café…"));
}

TEST_F(FontSetTest, a_character_no_font_has_is_looked_for_once) {
    const std::string nowhere = "\uFDD0";  // a noncharacter: no font maps it
    fonts.note_text(nowhere);
    ASSERT_TRUE(fonts.wants_glyphs());
    fonts.build(atlas, embedded::inter_font(), 1.0F);
    EXPECT_FALSE(inked(nowhere));
    // Drawn again, it does not ask for yet another build: the window would never settle.
    fonts.note_text(nowhere);
    EXPECT_FALSE(fonts.wants_glyphs());
}

}  // namespace
}  // namespace ostrel
