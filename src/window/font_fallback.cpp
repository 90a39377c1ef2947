#include "window/font_fallback.h"

#include <fontconfig/fontconfig.h>

#include <memory>

namespace ostrel {

namespace {

struct PatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct CharSetDeleter {
    void operator()(FcCharSet* c) const { FcCharSetDestroy(c); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;

// Loaded once, when the first character outside the window's own font shows up, and kept: the
// configuration and its caches are what every later look-up needs.
FcConfig* installed_fonts() {
    static FcConfig* const config = FcInitLoadConfigAndFonts();
    return config;
}

}  // namespace

std::optional<FontFace> find_installed_font_for(char32_t codepoint) {
    FcConfig* config = installed_fonts();
    if (config == nullptr) return std::nullopt;
    Pattern pattern(FcPatternCreate());
    std::unique_ptr<FcCharSet, CharSetDeleter> wanted(FcCharSetCreate());
    if (!pattern || !wanted || !FcCharSetAddChar(wanted.get(), codepoint)) return std::nullopt;
    // Coverage outranks the family when fontconfig matches, so the family only breaks ties.
    FcPatternAddCharSet(pattern.get(), FC_CHARSET, wanted.get());
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
    FcPatternAddBool(pattern.get(), FC_COLOR, FcFalse);
    if (!FcConfigSubstitute(config, pattern.get(), FcMatchPattern)) return std::nullopt;
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    const Pattern match(FcFontMatch(config, pattern.get(), &result));
    if (!match || result != FcResultMatch) return std::nullopt;

    // The best match may still lack the character (no installed font has it), and the
    // rasteriser takes outlines only: no bitmap strikes, no colour glyphs.
    FcCharSet* has = nullptr;
    FcBool outline = FcFalse;
    FcBool colour = FcFalse;
    FcChar8* file = nullptr;
    int index = 0;
    if (FcPatternGetCharSet(match.get(), FC_CHARSET, 0, &has) != FcResultMatch ||
        !FcCharSetHasChar(has, codepoint) ||
        FcPatternGetBool(match.get(), FC_OUTLINE, 0, &outline) != FcResultMatch || !outline ||
        FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch) {
        return std::nullopt;
    }
    if (FcPatternGetBool(match.get(), FC_COLOR, 0, &colour) == FcResultMatch && colour) {
        return std::nullopt;
    }
    FcPatternGetInteger(match.get(), FC_INDEX, 0, &index);
    return FontFace{reinterpret_cast<const char*>(file), index};
}

}  // namespace ostrel
