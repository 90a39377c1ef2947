#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// The text as the window's renderer can draw it. Its characters are 16 bits wide, so everything
// beyond U+FFFF (emoji, historic scripts, rare ideographs) becomes one U+FFFD "�" per character:
// a character followed by what only modifies it (a skin tone, a variation selector, tag
// characters, a joiner and the next character it joins, the second letter of a flag) counts as
// one. Bytes that are not UTF-8 become one "�" per broken sequence. Variation selectors and
// joiners are dropped everywhere: they have no glyph of their own. Everything else is kept as it
// is.
std::string drawable_text(std::string_view text);

}  // namespace ostrel
