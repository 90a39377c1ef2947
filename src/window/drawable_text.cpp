#include "window/drawable_text.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace ostrel {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kJoiner = 0x200D;
constexpr char32_t kNonJoiner = 0x200C;

struct Decoded {
    std::optional<char32_t> code_point;  // none for a broken sequence
    std::size_t length = 1;
};

// One character, or one maximal broken sequence, as UTF-8 decoders are asked to treat them: an
// invalid lead byte is broken alone; a valid lead followed by too few continuation bytes is
// broken together with the ones it has.
Decoded decode(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return {std::nullopt, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t lower = i == 1 ? low : 0x80;
        const std::uint8_t upper = i == 1 ? high : 0xBF;
        if (at + i >= text.size() || byte(at + i) < lower || byte(at + i) > upper) {
            return {std::nullopt, i};
        }
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    return {value, length};
}

bool is_variation_selector(char32_t c) {
    return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// What never stands alone after an undrawable character: it only changes how that one looks.
bool modifies_previous(char32_t c) {
    return is_variation_selector(c) || (c >= 0x1F3FB && c <= 0x1F3FF) ||  // skin tones
           (c >= 0xE0020 && c <= 0xE007F) ||                              // tag characters
           c == 0x20E3;                                                   // keycap
}

bool is_regional_indicator(char32_t c) {
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::string drawable_text(std::string_view text) {
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<std::uint8_t>(c) < 0x80; })) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    const auto peek = [&]() -> std::optional<char32_t> {
        if (at >= text.size()) return std::nullopt;
        return decode(text, at).code_point;
    };
    const auto skip = [&] { at += decode(text, at).length; };
    while (at < text.size()) {
        const Decoded d = decode(text, at);
        at += d.length;
        if (!d.code_point) {
            append_utf8(out, kReplacement);
            continue;
        }
        const char32_t c = *d.code_point;
        // Selectors and joiners have no glyph; drawn, they would show as marks of their own.
        if (is_variation_selector(c) || c == kJoiner || c == kNonJoiner) continue;
        if (c <= 0xFFFF) {
            append_utf8(out, c);
            continue;
        }
        // One mark for the whole character: the second letter of a flag, what modifies it, and
        // whatever a joiner glues to it go with it.
        if (is_regional_indicator(c)) {
            if (const auto next = peek(); next && is_regional_indicator(*next)) skip();
        }
        for (;;) {
            const std::optional<char32_t> next = peek();
            if (!next) break;
            if (modifies_previous(*next)) {
                skip();
            } else if (*next == kJoiner) {
                skip();
                if (peek()) skip();
            } else {
                break;
            }
        }
        append_utf8(out, kReplacement);
    }
    return out;
}

}  // namespace ostrel
