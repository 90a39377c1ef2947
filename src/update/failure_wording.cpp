#include "update/failure_wording.h"

#include "settings/settings.h"

namespace ostrel {

namespace {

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

std::string describe_network_failure(std::string_view failure) {
    const std::string_view host = arcade_host();
    if (contains(failure, "timed out") || contains(failure, "timeout")) {
        return std::string(host) + " didn't answer in time";
    }
    if (contains(failure, "dns") || contains(failure, "resolve") || contains(failure, "Network")) {
        return "no connection to " + std::string(host);
    }
    return "update check failed (" + std::string(utf8_prefix(failure, 80)) + ")";
}

}  // namespace ostrel
