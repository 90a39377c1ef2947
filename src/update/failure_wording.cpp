#include "update/failure_wording.h"

#include <cctype>

#include "settings/settings.h"

namespace ostrel {

namespace {

// A reason of its own words keeps at most this many characters of the failure's text.
constexpr std::size_t kReasonCharacters = 80;

bool contains(std::string_view text, std::string_view fragment) {
    return text.find(fragment) != std::string_view::npos;
}

// Length of the sequence a byte starts; a byte that starts none counts as one character of its
// own, so a broken text is still cut between whole sequences.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0U && lead <= 0xF7U) return 4;
    if (lead >= 0xE0U) return lead <= 0xEFU ? 3 : 1;
    if (lead >= 0xC0U) return 2;
    return 1;
}

// A transfer's failure starts with the URL it was for ("{url}: {kind}: {detail}"). The URL goes
// to the run log with the whole text; the player is told what happened, not where.
std::string_view without_url(std::string_view failure) {
    const std::size_t scheme_end = failure.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return failure;
    for (std::size_t i = 0; i < scheme_end; ++i) {
        const auto c = static_cast<unsigned char>(failure[i]);
        if (std::isalnum(c) == 0 && c != '+' && c != '-' && c != '.') return failure;
    }
    const std::size_t url_end = failure.find(": ", scheme_end);
    if (url_end == std::string_view::npos) return failure;
    if (failure.substr(0, url_end).find(' ') != std::string_view::npos) return failure;
    return failure.substr(url_end + 2);
}

// "status code 404 (redirected from …)" gives 404.
std::string_view status_code(std::string_view rest) {
    constexpr std::string_view kStatus = "status code ";
    if (!rest.starts_with(kStatus)) return {};
    rest.remove_prefix(kStatus.size());
    std::size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits])) != 0) {
        ++digits;
    }
    return rest.substr(0, digits);
}

// Opening parentheses that `text` leaves open.
std::size_t open_parentheses(std::string_view text) {
    std::size_t open = 0;
    for (const char c : text) {
        if (c == '(') ++open;
        if (c == ')' && open > 0) --open;
    }
    return open;
}

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (std::string_view rest = text; !rest.empty(); ++count) {
        rest.remove_prefix(utf8_prefix(rest, 1).size());
    }
    return count;
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max_code_points) {
    std::size_t at = 0;
    for (std::size_t count = 0; count < max_code_points && at < text.size(); ++count) {
        const std::size_t length = sequence_length(static_cast<unsigned char>(text[at]));
        std::size_t next = at + 1;
        while (next < text.size() && next < at + length &&
               (static_cast<unsigned char>(text[next]) & 0xC0U) == 0x80U) {
            ++next;
        }
        at = next;
    }
    return text.substr(0, at);
}

std::string shorten_between_words(std::string_view text, std::size_t max_code_points) {
    if (utf8_prefix(text, max_code_points).size() == text.size()) return std::string(text);
    if (max_code_points == 0) return {};
    std::string_view head = utf8_prefix(text, max_code_points - 1);
    // Back to the last blank, unless that would drop more than half: a long word (a path) is cut
    // inside rather than lost.
    if (const std::size_t blank = head.rfind(' ');
        blank != std::string_view::npos && blank >= head.size() / 2 && text[head.size()] != ' ') {
        head = head.substr(0, blank);
    }
    // Each ")" that closes what the cut left open takes the room of a character of the head.
    for (;;) {
        while (!head.empty() && (head.back() == ' ' || head.back() == ':' || head.back() == ',')) {
            head.remove_suffix(1);
        }
        const std::size_t characters = code_points(head);
        const std::size_t closing = open_parentheses(head);
        if (characters + 1 + closing <= max_code_points || head.empty()) break;
        head = utf8_prefix(head, characters - 1);
    }
    std::string shown(head);
    shown.append("\u2026");
    shown.append(open_parentheses(head), ')');
    return shown;
}

std::string describe_network_failure(std::string_view failure) {
    const std::string host(arcade_host());
    const std::string_view rest = without_url(failure);
    if (contains(rest, "timed out") || contains(rest, "timeout")) {
        return host + " didn't answer in time";
    }
    if (contains(rest, "dns") || contains(rest, "resolve") || contains(rest, "Network") ||
        rest.starts_with("Dns Failed")) {
        return "no connection to " + host;
    }
    if (const std::string_view status = status_code(rest); !status.empty()) {
        return "server answered " + std::string(status);
    }
    if (rest.starts_with("Connection Failed: ")) {
        if (contains(rest, "SSL") || contains(rest, "certificate")) {
            return "secure connection failed";
        }
        return "server can't be reached";
    }
    if (rest.starts_with("Too Many Redirects")) return "too many redirects";
    if (rest.starts_with("Bad Response")) return "malformed server reply";
    if (rest.starts_with("Bad URL")) return "invalid server address";
    return "update check failed (" + shorten_between_words(rest, kReasonCharacters) + ")";
}

}  // namespace ostrel
