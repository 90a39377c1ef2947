#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Turns an HTTP client failure text into the short reason the player sees.
std::string describe_network_failure(std::string_view failure);

// Cuts a UTF-8 text to at most `max_code_points` code points, never inside a sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_code_points);

}  // namespace ostrel
