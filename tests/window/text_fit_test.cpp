// Texts from outside the program (a server's error, a version, a host) shortened to the room the
// window has for them, and characters the renderer cannot draw replaced one for one.

#include "window/text_fit.h"

#include <gtest/gtest.h>

#include "window/drawable_text.h"

namespace ostrel {
namespace {

// Every character 10 wide, "…" too: widths read as character counts.
float monospace(std::string_view text) {
    float width = 0.0F;
    for (const char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx and add no width, so the three bytes of
        // "…" count as one character.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) width += 10.0F;
    }
    return width;
}

// The expected texts keep their brackets balanced: a cut that leaves "(" open is followed by ")",
// even with Shorten::End, and a final ")" is dropped when its "(" was cut out.
TEST(TextFit, keeps_the_start_and_the_end_that_says_what_to_do) {
    const struct {
        const char* name;
        std::string text;
        // In the units of monospace, so 600 is room for 60 characters. A text exactly as wide as
        // its room, such as "Ready." in 60, is not shortened.
        float room;
        Shorten how;
        std::string shown;
    } cases[] = {
        {"fits as it is", "Ready.", 60.0F, Shorten::Middle, "Ready."},
        {"the part after the last dash stays whole",
         "Offline (update check failed (http://127.0.0.1:18471/downloads/manifest.json: "
         "Couldn't connect to server)) - playing installed version.",
         600.0F, Shorten::Middle,
         "Offline (update check failed\u2026) - playing installed version."},
        {"without a short dash part, the last third stays",
         "update check failed (http://127.0.0.1:9/downloads/manifest.json: refused)", 300.0F,
         Shorten::Middle, "update check failed\u2026: refused"},
        {"a cut between words when it costs little",
         "Offline (could not connect to the update server) - playing installed version.", 600.0F,
         Shorten::Middle, "Offline (could not connect to\u2026) - playing installed version."},
        {"a long word is cut inside", "Offline (http://127.0.0.1:9/downloads/manifest.json)",
         300.0F, Shorten::End, "Offline (http://127.0.0.1:9/\u2026)"},
        {"a version loses its end", "2.0.0-rc.1+build.20250602.a1b2c3d", 100.0F, Shorten::End,
         "2.0.0-rc.\u2026"},
        {"cuts fall between characters", "\u0416\u0443\u043a\u0416\u0443\u043a\u0416\u0443\u043a",
         50.0F, Shorten::End, "\u0416\u0443\u043a\u0416\u2026"},
        {"only the mark has room", "abcdef", 10.0F, Shorten::Middle, "\u2026"},
        {"not even the mark has room", "abcdef", 5.0F, Shorten::Middle, ""},
    };
    for (const auto& c : cases) {
        const std::string shown = fit_to_width(c.text, c.room, monospace, c.how);
        EXPECT_EQ(shown, c.shown) << c.name;
        // The mark counts towards the width too. This also checks the table itself, since an
        // expected text wider than its room fails here.
        EXPECT_LE(monospace(shown), c.room) << c.name;
    }
}

TEST(TextFit, fixed_words_around_a_shortened_part_stay_whole_while_they_fit) {
    EXPECT_EQ(fit_middle_part("Update to v", "1.4.2", "", 200.0F, monospace), "Update to v1.4.2");
    // Room for 15 characters, less 11 for "Update to v" and one for the mark, leaves three of the
    // version: "2.0". With room for 6 the fixed words do not fit either, and the line as a whole
    // keeps five characters and the mark.
    EXPECT_EQ(fit_middle_part("Update to v", "2.0.0-rc.1+build", "", 150.0F, monospace),
              "Update to v2.0\u2026");
    // Too narrow for the fixed words themselves: the whole line is shortened instead.
    EXPECT_EQ(fit_middle_part("Update to v", "2.0.0", "", 60.0F, monospace), "Updat\u2026");
}

TEST(DrawableText, draws_one_mark_for_each_character_beyond_sixteen_bits) {
    const struct {
        const char* name;
        // Broken sequences are built in two parts with an explicit length because a hex escape
        // takes every hex digit that follows: "\x8E" directly before "b" would be read as one
        // escape.
        std::string text;
        std::string drawn;
    } cases[] = {
        {"plain text", "v1.4.2 \u00b7 \u0416\u0443\u043a \u2026",
         "v1.4.2 \u00b7 \u0416\u0443\u043a \u2026"},
        {"an emoji", "go \U0001F3AE!", "go \uFFFD!"},
        {"with a variation selector", "\U0001F3AE\uFE0F!", "\uFFFD!"},
        {"with a skin tone", "\U0001F44D\U0001F3FD ok", "\uFFFD ok"},
        {"a family joined by joiners", "a\U0001F468\u200D\U0001F469\u200D\U0001F467b", "a\uFFFDb"},
        {"a flag of two letters", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", "\uFFFD\uFFFD"},
        {"a subdivision flag",
         "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F.", "\uFFFD."},
        {"a selector after a drawable character is dropped", "\u2764\uFE0F", "\u2764"},
        {"a cut-off sequence", std::string("a\xF0\x9F\x8E", 4) + "b", "a\uFFFDb"},
        {"a stray continuation byte", std::string("a\x80", 2) + "b", "a\uFFFDb"},
        {"an encoded surrogate", std::string("a\xED\xA0\x80", 4), "a\uFFFD\uFFFD\uFFFD"},
        {"an overlong slash", std::string("\xC0\xAF", 2), "\uFFFD\uFFFD"},
    };
    // Selectors, skin tones, joiners and tags are absorbed into the mark of the character they
    // follow, while flag letters are taken in pairs, so four give two marks. A cut-off but
    // otherwise valid sequence gives one mark for its three bytes. The bytes of a surrogate or an
    // overlong form can start no valid sequence together, so each gets its own.
    for (const auto& c : cases) EXPECT_EQ(drawable_text(c.text), c.drawn) << c.name;
}

}  // namespace
}  // namespace ostrel
