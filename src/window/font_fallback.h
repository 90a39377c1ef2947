#pragma once

#include <optional>
#include <string>

namespace ostrel {

// A face in a font file: the file and the face's index in it (collections hold several).
struct FontFace {
    std::string file;
    int index = 0;
};

// An installed outline font that has a glyph for `codepoint`, the desktop's sans-serif where it
// has one; nullopt when no installed font has. Asks fontconfig, which it loads on first use.
std::optional<FontFace> find_installed_font_for(char32_t codepoint);

}  // namespace ostrel
