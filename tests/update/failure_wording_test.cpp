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

TEST(FailureWording, follows_the_rule_table_with_exact_letter_case) {
    const std::string url = "https://arcade.ostrel.example/downloads/manifest.json";
    const std::vector<Wording> cases = {
        // Rule 1.
        {url + ": Connection Failed: timed out reading response", in_time()},
        {url + ": Operation timeout after 5000 ms", in_time()},
        {"timed out while dns lookup", in_time()},
        {"Network Error: connection timeout", in_time()},
        // Rule 2.
        {url + ": Dns Failed: resolve dns name 'arcade.ostrel.example:443'", no_connection()},
        {"could not resolve", no_connection()},
        {"dns", no_connection()},
        {url + ": Network Error: Connection reset by peer", no_connection()},
        {"https://mydns.example/downloads/manifest.json: status code 404", no_connection()},
        // Rule 3: the fragments in other letter case, or absent.
        {"Dns Failed", failed("Dns Failed")},
        {"http://h/m.json: Dns Failed: No ip address for h",
         failed("http://h/m.json: Dns Failed: No ip address for h")},
        {"network error", failed("network error")},
        {"Timeout", failed("Timeout")},
        {"TIMED OUT", failed("TIMED OUT")},
        {"DNS RESOLVE", failed("DNS RESOLVE")},
        {"http://h/m.json: Too Many Redirects: reached max redirects (5)",
         failed("http://h/m.json: Too Many Redirects: reached max redirects (5)")},
        {"http://h/m.json: status code 404", failed("http://h/m.json: status code 404")},
        {"", failed("")},
    };
    for (const Wording& c : cases) {
        EXPECT_EQ(describe_network_failure(c.failure), c.reason) << c.failure;
    }
}

TEST(FailureWording, keeps_the_first_eighty_characters_of_a_long_failure) {
    const std::string status =
        "https://arcade.ostrel.example/a/long/path/to/downloads/manifest.json: status code 404 "
        "(redirected from http://arcade.ostrel.example/downloads/manifest.json)";
    ASSERT_GT(status.size(), 80U);
    EXPECT_EQ(describe_network_failure(status), failed(status.substr(0, 80)));

    const std::string exactly80(80, 'x');
    EXPECT_EQ(describe_network_failure(exactly80), failed(exactly80));
}

TEST(FailureWording, drops_a_whole_character_never_part_of_one) {
    // 80 two-byte characters then a four-byte one: 81 characters, the last one goes entirely.
    std::string text;
    for (int i = 0; i < 80; ++i) text += "\u00e9";
    EXPECT_EQ(describe_network_failure(text + "\U0001F600"), failed(text));

    const std::string ascii79(79, 'a');
    EXPECT_EQ(describe_network_failure(ascii79 + "\u2713\u2713"), failed(ascii79 + "\u2713"));
}

struct Prefix {
    std::string text;
    std::size_t max;
    std::string expected;
};

TEST(Utf8Prefix, counts_code_points_and_cuts_between_them) {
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
