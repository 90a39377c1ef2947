/*
 * Checks how raw transport error texts become short sentences, and how text quoted inside such a
 * sentence is cut to length. The tests pass literal strings to describe_network_failure,
 * shorten_between_words and utf8_prefix and compare exact results, so no server is needed. The
 * first test picks a sentence by the words in the error, the next two follow the cut of text that
 * matched nothing, and the last checks the character counting that the length check also relies
 * on.
 */
#include "update/failure_wording.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/settings.h"

namespace ostrel {
namespace {

std::string in_time() {
    return std::string(arcade_host()) + " didn't answer in time";
}
// The host comes from arcade_host(), not from the failure text: a failure that names host h below
// still expects the configured host here.
std::string no_connection() {
    return "no connection to " + std::string(arcade_host());
}
std::string failed(const std::string& inner) {
    return "update check failed (" + inner + ")";
}

struct Wording {
    std::string failure;
    std::string reason;
};

TEST(FailureWording, says_what_happened_in_a_few_words_without_the_url) {
    const std::string url = "https://arcade.ostrel.example/downloads/manifest.json";
    // Some texts hold words of two kinds, and a timeout wins: "Connection Failed: timed out
    // reading response" is not reported as an unreachable server. Matching is case-sensitive, so
    // "TIMED OUT" and "Dns failed" fall through to the quoted form although "timed out" and "Dns
    // Failed" are recognised.
    const std::vector<Wording> cases = {
        {url + ": Connection Failed: timed out reading response", in_time()},
        {url + ": Operation timeout after 5000 ms", in_time()},
        {"timed out while dns lookup", in_time()},
        {"Network Error: connection timeout", in_time()},
        {url + ": Dns Failed: resolve dns name 'arcade.ostrel.example:443'", no_connection()},
        {"http://h/m.json: Dns Failed: No ip address for h", no_connection()},
        {"could not resolve", no_connection()},
        {url + ": Network Error: Connection reset by peer", no_connection()},
        // Words in the URL say nothing of what happened.
        {"https://mydns.example/downloads/manifest.json: status code 404", "server answered 404"},
        {"http://h/m.json: status code 503 (redirected from http://g/m.json)",
         "server answered 503"},
        {"http://127.0.0.1:42263/downloads/manifest.json: Connection Failed: Failed to connect to "
         "127.0.0.1 port 42263 after 0 ms: Couldn't connect to server",
         "server can't be reached"},
        {"https://localhost:4/downloads/manifest.json: Connection Failed: SSL certificate problem: "
         "self-signed certificate",
         "secure connection failed"},
        {"http://h/m.json: Too Many Redirects: reached max redirects (5)", "too many redirects"},
        {"http://h/m.json: Bad Response: Weird server reply", "malformed server reply"},
        {"ftp://h/c: Bad URL: Protocol \"ftp\" not supported", "invalid server address"},
        // Anything else: its own text, without the URL.
        {"http://h/m.json: Request Failed: Failed writing received data",
         failed("Request Failed: Failed writing received data")},
        {"Dns failed", failed("Dns failed")},
        {"network error", failed("network error")},
        {"TIMED OUT", failed("TIMED OUT")},
        {"", failed("")},
    };
    for (const Wording& c : cases) {
        EXPECT_EQ(describe_network_failure(c.failure), c.reason) << c.failure;
    }
}

TEST(FailureWording, a_long_text_is_cut_between_words_with_its_parentheses_closed) {
    // The limit of eighty includes the marks that are added. In the second case 73 characters and
    // the ellipsis make 74, while the next word, "anything", would bring the text alone to 82.
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {std::string(80, 'x'), std::string(80, 'x')},
        // Between words, "…" within the eighty characters.
        {"Request Failed: the server sent a reply that this launcher cannot use for anything at "
         "all, sorry",
         "Request Failed: the server sent a reply that this launcher cannot use for\u2026"},
        // A parenthesis the cut leaves open is closed, inside the eighty characters too.
        {"Request Failed: a reply (which the server sent after a long wait of many seconds, "
         "twice) was refused",
         "Request Failed: a reply (which the server sent after a long wait of many\u2026)"},
        // One long word is cut inside rather than dropped.
        {std::string(100, 'y'), std::string(79, 'y') + "\u2026"},
    };
    for (const auto& c : cases) {
        const std::string shown = shorten_between_words(c.text, 80);
        EXPECT_EQ(shown, c.shown) << c.text;
        EXPECT_LE(utf8_prefix(shown, 80).size(), shown.size());
        // If the first eighty characters equal the whole text, it has at most eighty. size() could
        // not tell, since the ellipsis alone takes three bytes.
        EXPECT_EQ(utf8_prefix(shown, 80), shown) << "longer than eighty characters: " << shown;
    }
    // The limit applies to the quoted text, so the sentence around it comes on top of the eighty
    // characters.
    EXPECT_EQ(describe_network_failure(std::string(100, 'y')),
              failed(std::string(79, 'y') + "\u2026"));
}

TEST(FailureWording, drops_a_whole_character_never_part_of_one) {
    // 80 two-byte characters then a four-byte one: 81 characters; 79 stay, then "…".
    std::string text;
    // Two bytes per character: the 79 that stay take 158 bytes, so a limit counted in bytes would
    // cut far earlier.
    for (int i = 0; i < 80; ++i) text += "\u00e9";
    std::string kept;
    for (int i = 0; i < 79; ++i) kept += "\u00e9";
    EXPECT_EQ(describe_network_failure(text + "\U0001F600"), failed(kept + "\u2026"));
}

struct Prefix {
    std::string text;
    // Counted in code points, not bytes.
    std::size_t max;
    std::string expected;
};

TEST(Utf8Prefix, counts_code_points_and_cuts_between_them) {
    // A hex escape swallows any hex digits that follow it, so literals such as "\xFF" "ab" are
    // split to keep the letter a out of the escape.
    const std::vector<Prefix> cases = {
        {"", 5, ""},
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 3, "abc"},
        {"abc", 9, "abc"},
        {"\u00e9\u2713\U0001F600x", 1, "\u00e9"},
        {"\u00e9\u2713\U0001F600x", 2, "\u00e9\u2713"},
        {"\u00e9\u2713\U0001F600x", 3, "\u00e9\u2713\U0001F600"},
        // Broken text: each stray byte is a character of its own, a cut-off sequence one too.
        {"\x80\x80"
         "a",
         2, "\x80\x80"},
        {"\xFF"
         "ab",
         2,
         "\xFF"
         "a"},
        {"a\xE2\x9C", 2, "a\xE2\x9C"},
        {"\xE2\x9C"
         "b",
         1, "\xE2\x9C"},
        {"\xC3\xA9\xA9z", 2, "\xC3\xA9\xA9"},
    };
    for (const Prefix& c : cases) {
        EXPECT_EQ(utf8_prefix(c.text, c.max), c.expected) << c.text << " / " << c.max;
    }
}

}  // namespace
}  // namespace ostrel
