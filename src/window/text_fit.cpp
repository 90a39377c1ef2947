#include "window/text_fit.h"

#include <cstdint>
#include <vector>

namespace ostrel {

namespace {

constexpr std::string_view kEllipsis = "\u2026";
// The end from " - " on is kept whole while it takes no more than this share of the room.
constexpr float kWholeEndShare = 0.6F;
constexpr float kEndShare = 1.0F / 3.0F;

// Byte offsets where a character starts, and the end of the text.
std::vector<std::size_t> character_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<std::uint8_t>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    starts.push_back(text.size());
    return starts;
}

// The largest index i into `cuts` for which `fits(cuts[i])` holds, given that it holds for
// cuts[0] and, once it fails, fails for every larger index.
template <typename Fits>
std::size_t last_fitting(const std::vector<std::size_t>& cuts, Fits fits) {
    std::size_t good = 0;
    std::size_t bad = cuts.size();
    while (bad - good > 1) {
        const std::size_t mid = good + (bad - good) / 2;
        if (fits(cuts[mid])) {
            good = mid;
        } else {
            bad = mid;
        }
    }
    return good;
}

// The end of a text too long for `max_width` that stays after "…".
std::string_view end_to_keep(std::string_view text, const std::vector<std::size_t>& starts,
                             float max_width, const MeasureText& measure) {
    std::string_view end;
    if (const std::size_t dash = text.rfind(" - "); dash != std::string_view::npos && dash > 0) {
        const std::string_view said = text.substr(dash);
        if (measure(std::string(kEllipsis).append(said)) <= max_width * kWholeEndShare) end = said;
    }
    if (end.empty()) {
        // The longest end within its share; from the back, since the whole text never fits.
        const std::vector<std::size_t> from_back(starts.rbegin(), starts.rend());
        const std::size_t i = last_fitting(from_back, [&](std::size_t cut) {
            return measure(text.substr(cut)) <= max_width * kEndShare;
        });
        end = text.substr(from_back[i]);
        // Leading blanks would only widen the gap at the cut.
        while (!end.empty() && end.front() == ' ') end.remove_prefix(1);
    }
    if (measure(std::string(kEllipsis).append(end)) > max_width) return {};
    return end;
}

// The end kept after "…", preceded by a ")" for each parenthesis the head leaves open and that the
// end does not close, or without those of its ")" that close one the cut took away.
std::string balanced_end(std::string_view head, std::string_view end) {
    std::size_t open = 0;
    for (const char c : head) {
        if (c == '(') ++open;
        if (c == ')' && open > 0) --open;
    }
    std::string balanced;
    std::size_t inner = 0;  // opened within the end itself
    for (const char c : end) {
        if (c == '(') ++inner;
        if (c == ')') {
            if (inner > 0) {
                --inner;
            } else if (open > 0) {
                --open;
            } else {
                continue;
            }
        }
        balanced += c;
    }
    return std::string(open, ')').append(balanced);
}

}  // namespace

std::string fit_to_width(std::string_view text, float max_width, const MeasureText& measure,
                         Shorten how) {
    if (measure(text) <= max_width) return std::string(text);
    if (measure(kEllipsis) > max_width) return {};
    const std::vector<std::size_t> starts = character_starts(text);
    const std::string_view end =
        how == Shorten::Middle ? end_to_keep(text, starts, max_width, measure) : std::string_view();

    const std::size_t end_at = text.size() - end.size();
    std::vector<std::size_t> head_cuts;
    for (const std::size_t s : starts) {
        if (s <= end_at) head_cuts.push_back(s);
    }
    const auto with_head = [&](std::size_t cut) {
        std::string_view head = text.substr(0, cut);
        while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
        return std::string(head).append(kEllipsis).append(balanced_end(head, end));
    };
    const auto fits = [&](std::size_t cut) { return measure(with_head(cut)) <= max_width; };
    const std::size_t i = last_fitting(head_cuts, fits);
    // A cut between words reads better than one inside a word, as long as it costs at most a
    // third of the head; a long word (a path) is cut inside rather than lost.
    for (std::size_t j = i; j > 0 && head_cuts[j] * 3 >= head_cuts[i] * 2; --j) {
        const std::size_t cut = head_cuts[j];
        const bool between_words = text[cut - 1] == ' ' || (cut < text.size() && text[cut] == ' ');
        if (between_words && fits(cut)) return with_head(cut);
    }
    return with_head(head_cuts[i]);
}

std::string fit_middle_part(std::string_view before, std::string_view middle,
                            std::string_view after, float max_width, const MeasureText& measure,
                            Shorten how) {
    std::string whole = std::string(before).append(middle).append(after);
    if (measure(whole) <= max_width) return whole;
    const float fixed = measure(std::string(before).append(after));
    std::string fitted = std::string(before)
                             .append(fit_to_width(middle, max_width - fixed, measure, how))
                             .append(after);
    // Too narrow even for the fixed words: then they are shortened too.
    if (measure(fitted) > max_width) return fit_to_width(whole, max_width, measure, how);
    return fitted;
}

}  // namespace ostrel
