#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Turns an HTTP client failure text into the short reason the player sees: what happened, in a
// few words, without the URL (which the run log keeps with the whole text).
std::string describe_network_failure(std::string_view failure);

// `text` when it has at most `max_code_points` characters; else its start cut between words
// where that keeps at least half of it, "…", and a ")" for each parenthesis it left open, all
// within `max_code_points`.
std::string shorten_between_words(std::string_view text, std::size_t max_code_points);

// Cuts a UTF-8 text to at most `max_code_points` code points, never inside a sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_code_points);

}  // namespace ostrel
