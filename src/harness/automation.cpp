/*
 * Reads the harness's automation settings from the environment and applies the automatic cancel to
 * the loader's state. The text of the cancel threshold first passes a strict syntax check and is
 * only then converted, in the C locale. The caller keeps the resulting optional and hands it to
 * apply_auto_cancel again and again, which empties it once the cancel has been requested.
 */
#include "harness/automation.h"

#include <locale.h>

#include <cstdlib>
#include <variant>

#include "settings/settings.h"

namespace ostrel {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Only `text` is folded, and only its ASCII letters, so `lower_word` has to be given in lower
// case.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

std::size_t skip_digits(std::string_view text, std::size_t at) {
    while (at < text.size() && is_digit(text[at])) ++at;
    return at;
}

// Checks the whole text before conversion, because strtof by itself also takes leading blanks,
// hexadecimal numbers and a valid prefix followed by other characters. For "-1.5e3" the sign moves
// `at` to 1, the digits around the point give a digit_count of 2, and the exponent ends at 6, the
// size of the text.
bool is_decimal_syntax(std::string_view text) {
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::string_view unsigned_part = text.substr(at);
    if (equals_ignoring_case(unsigned_part, "inf") ||
        equals_ignoring_case(unsigned_part, "infinity") ||
        equals_ignoring_case(unsigned_part, "nan")) {
        return true;
    }
    const std::size_t integer_end = skip_digits(text, at);
    std::size_t digit_count = integer_end - at;
    at = integer_end;
    if (at < text.size() && text[at] == '.') {
        const std::size_t fraction_end = skip_digits(text, at + 1);
        digit_count += fraction_end - (at + 1);
        at = fraction_end;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, while "." and an empty
    // text fail.
    if (digit_count == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        const std::size_t exponent_end = skip_digits(text, at);
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
        if (exponent_end == at) return false;
        at = exponent_end;
    }
    return at == text.size();
}

// The conversion must not follow the process locale: a decimal comma there would change the
// meaning of the harness's numbers.
locale_t c_numeric_locale() {
    // Created on the first call and kept for the life of the process, so callers must not free it.
    static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

std::optional<float> parse_decimal_float(std::string_view text) {
    if (!is_decimal_syntax(text)) return std::nullopt;
    // strtof_l reads up to a null character, which a string_view does not promise to have.
    const std::string terminated(text);
    // Overflow gives an infinity and underflow a zero or subnormal, as the syntax promises a
    // reading for every well-formed number.
    return strtof_l(terminated.c_str(), nullptr, c_numeric_locale());
}

AutoInstall auto_install_flag(const std::optional<std::string>& launch_url) {
    if (launch_url) return AutoInstall::Yes;
    return env_utf8("OSTREL_AUTO_INSTALL") ? AutoInstall::Yes : AutoInstall::No;
}

std::optional<float> read_auto_cancel_at() {
    const auto value = env_utf8("OSTREL_AUTO_CANCEL_AT");
    if (!value) return std::nullopt;
    return parse_decimal_float(*value);
}

// Does nothing unless armed and in the Installing phase, so a threshold of zero or less waits for
// an install to begin. A threshold of nan compares false with every progress value, so it never
// fires and stays armed.
void apply_auto_cancel(LoaderState& state, std::optional<float>& auto_cancel_at) {
    if (!auto_cancel_at) return;
    const bool installing = state.phase.with(
        [](const Phase& p) { return std::holds_alternative<phase::Installing>(p); });
    if (!installing) return;
    const float progress = state.progress.get();
    if (progress >= *auto_cancel_at) {
        // This only requests the cancel; the phase is left as it is here. The reset below keeps
        // later calls from requesting it again.
        state.cancel_requested.store(true);
        state.set_status("Cancelling\u2026");
        auto_cancel_at.reset();
    }
}

}  // namespace ostrel
