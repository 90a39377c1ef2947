#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ostrel {

// The width of a text as the window lays it out on one line.
using MeasureText = std::function<float(std::string_view)>;

// Where a text too long for its place loses characters: in its middle, so that its start and its
// end show (a message), or at its end (a version, whose start says the most).
enum class Shorten { Middle, End };

// `text` when it fits `max_width`; else as much of its start as fits, "…", and for
// Shorten::Middle its end: the part from the last " - " on when that is short enough (it says
// what happens or what to do: " - playing installed version.", " - try again"), else as much as
// fits in a third of the room. Cuts fall between characters (UTF-8), never inside one, and
// between words where that costs at most a third of the start; a parenthesis the cut leaves open
// is closed after "…". "…" alone when nothing else fits, and nothing when not even that does.
std::string fit_to_width(std::string_view text, float max_width, const MeasureText& measure,
                         Shorten how = Shorten::Middle);

// `before` + `middle` + `after` within `max_width`, shortening only `middle` (a version from
// outside) so that the fixed words around it stay whole, unless even they do not fit.
std::string fit_middle_part(std::string_view before, std::string_view middle,
                            std::string_view after, float max_width, const MeasureText& measure,
                            Shorten how = Shorten::End);

}  // namespace ostrel
