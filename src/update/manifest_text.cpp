/*
 * Checks and converts single text values: asset paths, RFC 3339 times, mirror URLs and digest
 * case. Each function works from its argument alone, with no shared state and no call to another
 * one here. The path and URL checks answer yes or no and the time parser gives nullopt, so the
 * caller decides what a refusal means. Characters are tested by byte ranges, so the locale has no
 * influence.
 */
#include "update/manifest_text.h"

#include <algorithm>
#include <chrono>

namespace ostrel {

bool is_valid_asset_path(std::string_view file) {
    if (file.empty() || file.front() == '/' || file.back() == '/') return false;
    if (file.find('\0') != std::string_view::npos) return false;
    // Backslashes and empty or "." components are left alone: on this system they are ordinary
    // name bytes or harmless separators, and the server may publish such names.
    bool names_something = false;
    // Whole components are compared, not substrings: "a/../b" is refused at its second component,
    // while "a/..b" passes because "..b" is an ordinary name.
    std::size_t start = 0;
    while (start <= file.size()) {
        const std::size_t slash = file.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? file.size() : slash;
        const std::string_view component = file.substr(start, end - start);
        if (component == "..") return false;
        if (!component.empty() && component != ".") names_something = true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return names_something;
}

// Reads left to right with one shared position. The two helpers move it only when they match, so a
// failed optional part, such as the fraction's ".", leaves it in place for the next test.
std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
    std::size_t at = 0;
    // `count` digits at the current place, or nullopt.
    const auto digits = [&](std::size_t count) -> std::optional<int> {
        if (at + count > text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text[at + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        at += count;
        return value;
    };
    const auto literal = [&](std::string_view choices) {
        if (at >= text.size() || choices.find(text[at]) == std::string_view::npos) return false;
        ++at;
        return true;
    };

    const auto year = digits(4);
    if (!year || !literal("-")) return std::nullopt;
    const auto month = digits(2);
    if (!month || !literal("-")) return std::nullopt;
    const auto day = digits(2);
    if (!day || !literal("Tt")) return std::nullopt;
    const auto hour = digits(2);
    if (!hour || !literal(":")) return std::nullopt;
    const auto minute = digits(2);
    if (!minute || !literal(":")) return std::nullopt;
    const auto second = digits(2);
    if (!second) return std::nullopt;
    if (literal(".")) {
        const std::size_t fraction_start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == fraction_start) return std::nullopt;
    }
    int offset_minutes = 0;
    if (!literal("Zz")) {
        if (at >= text.size()) return std::nullopt;
        // The sign has to be read before literal() steps over it. Any other character gives 1
        // here, but literal() then refuses it.
        const int sign = text[at] == '-' ? -1 : 1;
        if (!literal("+-")) return std::nullopt;
        const auto offset_hour = digits(2);
        if (!offset_hour || !literal(":")) return std::nullopt;
        const auto offset_minute = digits(2);
        if (!offset_minute || *offset_hour > 23 || *offset_minute > 59) return std::nullopt;
        offset_minutes = sign * (*offset_hour * 60 + *offset_minute);
    }
    // Text after the zone, even a space, makes the whole value invalid.
    if (at != text.size()) return std::nullopt;

    const std::chrono::year_month_day date{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // A leap second (60) is a real moment of UTC; it counts as the next second's start.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    // The date must be known to exist before this conversion. The count is widened to 64 bits
    // because the seconds of a late year, such as 9999, overflow 32 bits.
    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    // The offset is subtracted because local time runs ahead of UTC by it:
    // "1970-01-01T02:00:00+02:00" gives 0 + 7200 - 120 * 60 = 0.
    return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
}

bool is_mirror_url(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://")) {
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        return false;
    }
    // Refuses a URL without a host, where the path or the port follows the scheme directly.
    if (rest.empty() || rest.front() == '/' || rest.front() == ':') return false;
    return std::all_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7F;
    });
}

std::string to_lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

}  // namespace ostrel
