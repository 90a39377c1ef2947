#include "words.h"

#include <array>
#include <cstdio>

namespace ostrel::publish {

std::string human_size(std::uint64_t bytes) {
    if (bytes < 1024U) return count_of(bytes, "byte", "bytes");
    constexpr std::array<const char*, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    auto value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // 1023.9 KiB would print as "1024 KiB": round first, then move up a unit.
    while (unit + 1 < kUnits.size() && value >= 1023.5) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    const int decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string number = text;
    // "64.0" reads as 64; trailing zeros after the point say nothing.
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return number + " " + kUnits[unit];
}

std::string count_of(std::uint64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace ostrel::publish
