/*
 * Checks what the manifest reader accepts, what it refuses and what the helpers around a read
 * manifest compute. JSON bodies are put together by small text builders and the expected records
 * by matching builders for Channel and Manifest, so a readable case is a body beside the value it
 * must give. Two parameterised suites run tables of readable and unreadable bodies through
 * read_manifest, and further tests cover deep nesting, the size cap and agreement with
 * read_manifest_general. The remaining tests call the platform lookup, download size, asset path,
 * time, mirror and digest helpers directly.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace ostrel {
namespace {

// Sixty-four hex digits, the length of a SHA-256 digest in hex. It serves only as text; nothing is
// hashed in these tests. Keep it above the worked example: objects at namespace scope in one file
// are initialised from top to bottom, and both the example body and its expected manifest read
// kHex while they are built.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same digits as kHex with the letters in upper case: the reader must keep this spelling, and
// to_lower_ascii must turn it into kHex.
const std::string kHexUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// A Channel object in JSON with the given size text, so size forms can be varied verbatim.
std::string channel_json(const std::string& file, const std::string& size = "1") {
    return R"({"file":")" + file + R"(","sha256":")" + kHex + R"(","size":)" + size + "}";
}

// A manifest object whose linux-x64 build has the given JSON as its value.
std::string with_build(const std::string& build) {
    // `build` may be any JSON value, so a string or a three-element array fits as well as an
    // object. With {} the result is {"version":"1","channels":{"linux-x64":{}}}.
    return R"({"version":"1","channels":{"linux-x64":)" + build + "}}";
}

// The expected counterpart of channel_json: both default to size 1 and kHex, so channel("c") is
// the record that channel_json("c") describes. A change to one default has to be made in the other
// too.
Channel channel(const std::string& file, std::uint64_t size = 1, const std::string& sha = kHex) {
    // Positional: the digest comes before the size here, the other way round from the parameters.
    // Fields after these three keep their defaults, which is what a record without optional keys
    // must compare equal to.
    return Channel{file, sha, size};
}

// Works on its own copy of the record and returns it, so a call can sit inside the arguments of
// manifest(). Without `digest`, chunks_sha256 receives an empty optional, the form expected when a
// body names a chunk index but gives no digest for it.
Channel with_index(Channel c, std::string chunks, std::optional<std::string> digest = {}) {
    c.chunks = std::move(chunks);
    c.chunks_sha256 = std::move(digest);
    return c;
}

Manifest manifest(const std::string& version, std::unordered_map<std::string, Channel> channels,
                  std::vector<Channel> assets = {}) {
    // Only version, channels and assets are filled in; cases that need more, such as sequence or
    // loader, set those fields by name on the result.
    return Manifest{version, std::move(channels), std::move(assets), {}, {}};
}

// One accepted body with the manifest it must give. `name` becomes the last part of the test's
// name, so it has to be unique in its table and made of letters, digits and underscores;
// GoogleTest rejects other names.
struct Readable {
    const char* name;
    std::string body;
    Manifest expected;
};

// GoogleTest finds this overload through the namespace of the type and uses it to print the
// parameter. Without it the struct would be shown as raw bytes, pointers included, which can
// differ from run to run.
void PrintTo(const Readable& c, std::ostream* out) {
    *out << c.name;
}

// Carries no state; it binds the suite to its parameter type, and INSTANTIATE_TEST_SUITE_P has to
// name it exactly.
class ReadableManifest : public ::testing::TestWithParam<Readable> {};

TEST_P(ReadableManifest, reads_exactly_the_published_records) {
    const std::optional<Manifest> read = read_manifest(GetParam().body);
    // An ASSERT, because reading through an empty optional in the next check would be undefined
    // behaviour. The body goes into the message since the test name alone doesn't show the text.
    ASSERT_TRUE(read.has_value()) << GetParam().body;
    EXPECT_EQ(*read, GetParam().expected);
}

// The sizes are whole mebibytes, which keeps sums easy to follow: 41943040 is 40 MiB, 40894464 is
// 39, 3145728 is 3 and 7340032 is 7. `published` is an unknown key to the reader and has no
// counterpart in the expected manifest. The text ends in a newline, which must not count as
// trailing text.
const std::string kWorkedExample = R"({
  "version": "2.3.0",
  "channels": {
    "linux-x64": {"file": "ostrel-client-2.3.0-linux-x64", "sha256": ")" +
                                   kHex +
                                   R"(", "size": 41943040},
    "linux-arm64": {"file": "ostrel-client-2.3.0-linux-arm64", "sha256": ")" +
                                   kHex + R"(", "size": 40894464}
  },
  "assets": [
    {"file": "music/theme.ogg", "sha256": ")" +
                                   kHex + R"(", "size": 3145728},
    {"file": "levels.pak", "sha256": ")" +
                                   kHex + R"(", "size": 7340032}
  ],
  "published": "2.3.0 release notes"
}
)";

// What kWorkedExample must read as, used again below for the download size. A size changed here
// has to change in the JSON text too, and the 50 MiB expected below with it.
const Manifest kWorkedExampleManifest =
    manifest("2.3.0",
             {{"linux-x64", channel("ostrel-client-2.3.0-linux-x64", 41943040)},
              {"linux-arm64", channel("ostrel-client-2.3.0-linux-arm64", 40894464)}},
             {channel("music/theme.ogg", 3145728), channel("levels.pak", 7340032)});

// Rules these bodies pin down: keys come in any order, and unknown ones are skipped whatever their
// type; `assets` may be left out; a platform named twice keeps the later build, unlike a repeated
// known key, which is refused further down. A record may also be an array in fixed order: file,
// digest, size for a build or asset, and version, channels, optional assets for the manifest.
// Sizes run from 0 to 18446744073709551615, the largest 64-bit value. Digests keep their letter
// case. The last argument turns `name` into the test name.
INSTANTIATE_TEST_SUITE_P(
    ReadingRules, ReadableManifest,
    ::testing::Values(
        Readable{"worked_example", kWorkedExample, kWorkedExampleManifest},
        Readable{"minimal", R"({"version":"1","channels":{}})", manifest("1", {})},
        Readable{"keys_in_any_order",
                 R"({"assets":[],"channels":{"linux-x64":{"size":5,"sha256":")" + kHex +
                     R"(","file":"c"}},"version":"v"})",
                 manifest("v", {{"linux-x64", channel("c", 5)}})},
        Readable{"missing_assets_is_empty_list", with_build(channel_json("c")),
                 manifest("1", {{"linux-x64", channel("c")}})},
        Readable{"assets_in_listed_order",
                 R"({"version":"1","channels":{},"assets":[)" + channel_json("z") + "," +
                     channel_json("a") + "," + channel_json("m/b") + "]}",
                 manifest("1", {}, {channel("z"), channel("a"), channel("m/b")})},
        Readable{"unknown_keys_of_every_type_skipped",
                 R"({"a":null,"b":true,"c":false,"d":-1,"e":1.5e300,"f":"x","g":{"version":1},)"
                 R"("h":[[{"size":"no"}],{}],"version":"1","channels":{},"i":{"j":[{"k":[]}]}})",
                 manifest("1", {})},
        Readable{"unknown_keys_in_channels_skipped",
                 with_build(R"({"file":"c","x":{"file":1,"size":-1},"sha256":")" + kHex +
                            R"(","y":[1,[2,[3]]],"size":2,"z":null})"),
                 manifest("1", {{"linux-x64", channel("c", 2)}})},
        Readable{"later_platform_of_the_same_name_wins",
                 R"({"version":"1","channels":{"linux-x64":)" + channel_json("old") +
                     R"(,"linux-x64":)" + channel_json("new", "7") + "}}",
                 manifest("1", {{"linux-x64", channel("new", 7)}})},
        Readable{"platform_names_are_case_sensitive",
                 R"({"version":"1","channels":{"Linux-x64":)" + channel_json("c") + "}}",
                 manifest("1", {{"Linux-x64", channel("c")}})},
        Readable{
            "keys_compared_after_unescaping",
            R"({"vers\u0069on":"1","ch\u0061nnels":{"linux\u002dx64":)" + channel_json("c") + "}}",
            manifest("1", {{"linux-x64", channel("c")}})},
        Readable{"size_zero", with_build(channel_json("c", "0")),
                 manifest("1", {{"linux-x64", channel("c", 0)}})},
        Readable{"size_largest_u64", with_build(channel_json("c", "18446744073709551615")),
                 manifest("1", {{"linux-x64",
                                 channel("c", std::numeric_limits<std::uint64_t>::max())}})},
        Readable{"digest_kept_as_written",
                 with_build(R"({"file":"c","sha256":")" + kHexUpper + R"(","size":1})"),
                 manifest("1", {{"linux-x64", channel("c", 1, kHexUpper)}})},
        Readable{"strings_unescaped_and_unicode_kept",
                 R"({"version":"2.0 \"\u00e9t\u00e9\" \ud83d\ude00 ✓","channels":{}})",
                 manifest("2.0 \"\u00e9t\u00e9\" \U0001F600 \u2713", {})},
        // Not in a version, which may hold no control character at all.
        Readable{"escaped_nul_kept_in_strings",
                 R"({"version":"1","channels":{"linux-x64":{"file":"c\u0000d","sha256":")" +
                     kHex + R"(","size":3}}})",
                 manifest("1", {{"linux-x64", channel(std::string("c\0d", 3), 3)}})},
        Readable{"manifest_array_of_two", R"(["1",{}])", manifest("1", {})},
        Readable{"manifest_array_of_three",
                 R"(["1",{"linux-x64":["c",")" + kHex + R"(",3]},[["a",")" + kHex + R"(",4]]])",
                 manifest("1", {{"linux-x64", channel("c", 3)}}, {channel("a", 4)})},
        Readable{"array_and_object_forms_mixed",
                 R"({"version":"1","channels":{"linux-x64":["c",")" + kHex +
                     R"(",3]},"assets":[["a",")" + kHex + R"(",4],)" + channel_json("b") + "]}",
                 manifest("1", {{"linux-x64", channel("c", 3)}}, {channel("a", 4), channel("b")})},
        Readable{"surrounding_whitespace_accepted",
                 " \t\r\n" + with_build(channel_json("c")) + "\n\n\r\n\t ",
                 manifest("1", {{"linux-x64", channel("c")}})},
        Readable{"chunk_index_keys_of_a_build_and_an_asset",
                 R"({"version":"1","channels":{"linux-x64":{"file":"c","sha256":")" + kHex +
                     R"(","size":1,"chunks":"c.chunks","chunks_sha256":")" + kHex +
                     R"("}},"assets":[{"chunks":"a b.chunks","file":"m/a b","sha256":")" + kHex +
                     R"(","size":2}]})",
                 manifest("1", {{"linux-x64", with_index(channel("c"), "c.chunks", kHex)}},
                          {with_index(channel("m/a b", 2), "a b.chunks")})},
        Readable{"compressed_form_keys",
                 R"({"version":"1","channels":{"linux-x64":{"file":"c","sha256":")" + kHex +
                     R"(","size":9,"zst":"c.zst","zst_size":4,"zst_sha256":")" + kHex +
                     R"(","zst_frames":"c.zst.frames","zst_frames_sha256":")" + kHex +
                     R"("}},"assets":[{"zst_size":0,"file":"a","sha256":")" + kHex +
                     R"(","size":2,"zst":"a.zst"}]})",
                 manifest("1",
                          {{"linux-x64",
                            [] {
                                // `size` stays 9 beside a `zst_size` of 4: they are separate
                                // fields and neither replaces the other. The lambda is called on
                                // the spot, because the zst fields are set by name after channel()
                                // has built the rest.
                                Channel c = channel("c", 9);
                                c.zst = "c.zst";
                                c.zst_size = 4;
                                c.zst_sha256 = kHex;
                                c.zst_frames = "c.zst.frames";
                                c.zst_frames_sha256 = kHex;
                                return c;
                            }()}},
                          {[] {
                              // The asset gives only `zst` and `zst_size`, so its other zst fields
                              // keep their defaults. Zero is accepted as a zst_size, and the key
                              // may come before `file`.
                              Channel a = channel("a", 2);
                              a.zst = "a.zst";
                              a.zst_size = 0;
                              return a;
                          }()})},
        Readable{"sequence_and_expires",
                 R"({"version":"1","sequence":42,"expires":"2030-01-31T12:00:00Z","channels":{}})",
                 [] {
                     Manifest m = manifest("1", {});
                     m.sequence = 42;
                     // 2030-01-31T12:00:00Z in Unix seconds: 21945 days after 1970-01-01 and half
                     // a day more, 21945 * 86400 + 43200 = 1896091200.
                     m.expires = 1896091200;
                     return m;
                 }()},
        Readable{"pack_index_keys",
                 R"({"version":"1","packs":"packs/ab.index","packs_sha256":")" + kHex +
                     R"(","channels":{}})",
                 [] {
                     Manifest m = manifest("1", {});
                     // The name is kept as written, directory included, and is read from the top
                     // level of the manifest, not from a build.
                     m.packs = "packs/ab.index";
                     m.packs_sha256 = kHex;
                     return m;
                 }()},
        Readable{"compressed_pack_index_keys",
                 R"({"version":"1","zst_packs":"packs/cd.index","zst_packs_sha256":")" + kHex +
                     R"(","channels":{}})",
                 [] {
                     Manifest m = manifest("1", {});
                     // A pair of its own: `packs` and `packs_sha256` must keep their defaults when
                     // only the compressed pair is given.
                     m.zst_packs = "packs/cd.index";
                     m.zst_packs_sha256 = kHex;
                     return m;
                 }()},
        Readable{"loader_build_with_unknown_keys_skipped",
                 R"({"version":"1","channels":{},"loader":{"x":[1],"version":"2.0.1","file":)"
                 R"("ostrel-loader-2.0.1-linux-x64","sha256":")" +
                     kHex + R"(","size":9,"chunks":"c.chunks"}})",
                 [] {
                     Manifest m = manifest("1", {});
                     // `chunks` is kept for a build or an asset but not for the loader, so the
                     // expected record carries no index name although the body gives one. `x` is
                     // skipped like other unknown keys.
                     m.loader = LoaderBuild{"2.0.1", channel("ostrel-loader-2.0.1-linux-x64", 9)};
                     return m;
                 }()},
        Readable{"mirrors_read_as_written",
                 R"({"version":"1","channels":{},"mirrors":["https://a.example/","ftp://b"]})",
                 [] {
                     Manifest m = manifest("1", {});
                     // The reader takes the list as text and does not judge the addresses: the ftp
                     // entry is kept here although is_mirror_url refuses that scheme. Telling
                     // usable entries apart is left to that function.
                     m.mirrors = {"https://a.example/", "ftp://b"};
                     return m;
                 }()},
        Readable{"long_fraction_in_unknown_key_skipped",
                 R"({"x":0.)" + std::string(1000, '0') + R"(1,"version":"1","channels":{}})",
                 manifest("1", {})}),
    [](const auto& info) { return std::string(info.param.name); });

// One refused body. There is no field for a reason, since a refusal is just an empty optional.
// `name` says which rule is meant, so a new body should break that rule and no other, or the case
// could pass on account of the wrong one.
struct Unreadable {
    const char* name;
    std::string body;
};

// A second overload, because GoogleTest picks the printer by type and the one for Readable does
// not apply here.
void PrintTo(const Unreadable& c, std::ostream* out) {
    *out << c.name;
}

class UnreadableManifest : public ::testing::TestWithParam<Unreadable> {};

// One fault refuses the whole manifest: a broken asset, or a broken build for a platform other
// than linux-x64, is not dropped while the rest is kept.
TEST_P(UnreadableManifest, is_refused_whole) {
    EXPECT_FALSE(read_manifest(GetParam().body).has_value()) << GetParam().body;
}

// A complete body with just the two required keys, the same text as the "minimal" case above.
// Bodies below that put text before or after it are refused for that text alone, and cutting off
// its last byte leaves the object unclosed.
const std::string kMinimal = R"({"version":"1","channels":{}})";

INSTANTIATE_TEST_SUITE_P(
    ReadingRules, UnreadableManifest,
    ::testing::Values(
        // Document shape.
        Unreadable{"empty_body", ""}, Unreadable{"only_whitespace", " \n\t\r "},
        Unreadable{"top_level_string", R"("1")"}, Unreadable{"top_level_number", "1"},
        Unreadable{"top_level_null", "null"}, Unreadable{"empty_object", "{}"},
        Unreadable{"truncated", kMinimal.substr(0, kMinimal.size() - 1)},
        Unreadable{"byte_order_mark", "\xEF\xBB\xBF" + kMinimal},
        Unreadable{"comment", "/* c */" + kMinimal},
        Unreadable{"trailing_comma", R"({"version":"1","channels":{},})"},
        Unreadable{"single_quotes", R"({'version':'1','channels':{}})"},
        Unreadable{"mirror_not_a_text", R"({"version":"1","channels":{},"mirrors":[1]})"},
        Unreadable{"mirrors_not_a_list", R"({"version":"1","channels":{},"mirrors":"http://a"})"},
        Unreadable{"mirrors_twice", R"({"version":"1","channels":{},"mirrors":[],"mirrors":[]})"},
        // The launcher build: an object with all four keys, once.
        Unreadable{"loader_without_version",
                   R"({"version":"1","channels":{},"loader":)" + channel_json("l") + "}"},
        Unreadable{"loader_without_size",
                   R"({"version":"1","channels":{},"loader":{"version":"2","file":"l","sha256":")" +
                       kHex + "\"}}"},
        Unreadable{"loader_as_array",
                   R"({"version":"1","channels":{},"loader":["2","l",")" + kHex + R"(",1]})"},
        Unreadable{"loader_version_not_a_string",
                   R"({"version":"1","channels":{},"loader":{"version":2,"file":"l","sha256":")" +
                       kHex + R"(","size":1}})"},
        Unreadable{"loader_named_twice",
                   R"({"version":"1","channels":{},"loader":{},"loader":{}})"},
        // Versions reach the run log and the window: a control character in one could forge a
        // log line or drive the terminal of whoever reads the log.
        Unreadable{"version_with_a_newline",
                   R"({"version":"1\n2099-01-01T00:00:00.000Z install: finished","channels":{}})"},
        Unreadable{"version_with_an_escape_sequence", R"({"version":"1\u001b[2J","channels":{}})"},
        Unreadable{"version_with_delete", R"({"version":"1\u007f","channels":{}})"},
        Unreadable{"version_with_a_c1_control", R"({"version":"1\u009b2J","channels":{}})"},
        Unreadable{"loader_version_with_a_newline",
                   R"({"version":"1","channels":{},"loader":{"version":"2\nforged","file":"l",)"
                   R"("sha256":")" +
                       kHex + R"(","size":1}})"},
        Unreadable{"loader_version_with_an_escape_sequence",
                   R"({"version":"1","channels":{},"loader":{"version":"2\u001b[2J","file":"l",)"
                   R"("sha256":")" +
                       kHex + R"(","size":1}})"},
        // Required fields.
        Unreadable{"missing_version", R"({"channels":{}})"},
        Unreadable{"missing_channels", R"({"version":"1"})"},
        Unreadable{"build_without_file", with_build(R"({"sha256":")" + kHex + R"(","size":1})")},
        Unreadable{"build_without_sha256", with_build(R"({"file":"c","size":1})")},
        Unreadable{"build_without_size", with_build(R"({"file":"c","sha256":")" + kHex + "\"}")},
        Unreadable{"asset_without_size", R"({"version":"1","channels":{},"assets":[{"file":"a",)"
                                         R"("sha256":")" +
                                             kHex + "\"}]}"},
        Unreadable{"missing_field_in_other_platform",
                   R"({"version":"1","channels":{"linux-arm64":{"file":"c"}}})"},
        // Types.
        Unreadable{"version_number", R"({"version":1,"channels":{}})"},
        Unreadable{"version_null", R"({"version":null,"channels":{}})"},
        Unreadable{"channels_array", R"({"version":"1","channels":[]})"},
        Unreadable{"channels_null", R"({"version":"1","channels":null})"},
        Unreadable{"assets_null", R"({"version":"1","channels":{},"assets":null})"},
        Unreadable{"assets_object", R"({"version":"1","channels":{},"assets":{}})"},
        Unreadable{"asset_element_string", R"({"version":"1","channels":{},"assets":["a"]})"},
        Unreadable{"asset_element_null", R"({"version":"1","channels":{},"assets":[null]})"},
        Unreadable{"build_string", with_build(R"("c")")},
        Unreadable{"file_number", with_build(R"({"file":1,"sha256":")" + kHex + R"(","size":1})")},
        Unreadable{"sha256_null", with_build(R"({"file":"c","sha256":null,"size":1})")},
        Unreadable{"size_with_fraction", with_build(channel_json("c", "1.0"))},
        Unreadable{"size_with_exponent", with_build(channel_json("c", "1e6"))},
        Unreadable{"size_with_capital_exponent", with_build(channel_json("c", "1E6"))},
        Unreadable{"size_negative", with_build(channel_json("c", "-1"))},
        Unreadable{"size_negative_zero", with_build(channel_json("c", "-0"))},
        Unreadable{"size_string", with_build(channel_json("c", "\"1\""))},
        Unreadable{"size_null", with_build(channel_json("c", "null"))},
        Unreadable{"size_true", with_build(channel_json("c", "true"))},
        Unreadable{"size_leading_zero", with_build(channel_json("c", "01"))},
        Unreadable{"size_past_u64", with_build(channel_json("c", "18446744073709551616"))},
        Unreadable{"size_of_a_thousand_digits",
                   with_build(channel_json("c", "9" + std::string(999, '0')))},
        Unreadable{"thousand_digit_number_in_unknown_key",
                   R"({"x":)" + std::string(1000, '7') + R"(,"version":"1","channels":{}})"},
        // Duplicate known keys.
        Unreadable{"version_twice", R"({"version":"1","channels":{},"version":"1"})"},
        Unreadable{"version_twice_once_escaped",
                   R"({"version":"1","channels":{},"versio\u006e":"2"})"},
        Unreadable{"channels_twice", R"({"version":"1","channels":{},"channels":{}})"},
        Unreadable{"assets_twice", R"({"version":"1","channels":{},"assets":[],"assets":[]})"},
        Unreadable{"file_twice",
                   with_build(R"({"file":"c","file":"c","sha256":")" + kHex + R"(","size":1})")},
        Unreadable{"sha256_twice", with_build(R"({"file":"c","sha256":")" + kHex +
                                              R"(","sha256":")" + kHex + R"(","size":1})")},
        Unreadable{"size_twice_in_asset", R"({"version":"1","channels":{},"assets":[{"file":"a",)"
                                          R"("sha256":")" +
                                              kHex + R"(","size":1,"size":1}]})"},
        Unreadable{"chunks_twice", with_build(R"({"file":"c","sha256":")" + kHex +
                                              R"(","size":1,"chunks":"a","chunks":"a"})")},
        Unreadable{"chunks_sha256_twice", with_build(R"({"file":"c","sha256":")" + kHex +
                                                     R"(","size":1,"chunks_sha256":")" + kHex +
                                                     R"(","chunks_sha256":")" + kHex + R"("})")},
        Unreadable{"zst_twice", with_build(R"({"file":"c","sha256":")" + kHex +
                                           R"(","size":1,"zst":"a","zst":"a"})")},
        Unreadable{"zst_size_twice", with_build(R"({"file":"c","sha256":")" + kHex +
                                                R"(","size":1,"zst_size":1,"zst_size":1})")},
        Unreadable{"zst_size_text", with_build(R"({"file":"c","sha256":")" + kHex +
                                               R"(","size":1,"zst_size":"1"})")},
        Unreadable{"zst_size_negative",
                   with_build(R"({"file":"c","sha256":")" + kHex + R"(","size":1,"zst_size":-1})")},
        Unreadable{"zst_number",
                   with_build(R"({"file":"c","sha256":")" + kHex + R"(","size":1,"zst":1})")},
        Unreadable{"zst_frames_sha256_null", with_build(R"({"file":"c","sha256":")" + kHex +
                                                        R"(","size":1,"zst_frames_sha256":null})")},
        Unreadable{"chunks_number",
                   with_build(R"({"file":"c","sha256":")" + kHex + R"(","size":1,"chunks":1})")},
        Unreadable{"chunks_null",
                   with_build(R"({"file":"c","sha256":")" + kHex + R"(","size":1,"chunks":null})")},
        Unreadable{"chunks_sha256_array", with_build(R"({"file":"c","sha256":")" + kHex +
                                                     R"(","size":1,"chunks_sha256":[]})")},
        Unreadable{"packs_twice", R"({"version":"1","channels":{},"packs":"a","packs":"a"})"},
        Unreadable{"packs_sha256_twice",
                   R"({"version":"1","channels":{},"packs_sha256":"a","packs_sha256":"a"})"},
        Unreadable{"packs_number", R"({"version":"1","channels":{},"packs":1})"},
        Unreadable{"packs_sha256_null", R"({"version":"1","channels":{},"packs_sha256":null})"},
        Unreadable{"zst_packs_twice",
                   R"({"version":"1","channels":{},"zst_packs":"a","zst_packs":"a"})"},
        Unreadable{"zst_packs_sha256_number",
                   R"({"version":"1","channels":{},"zst_packs_sha256":1})"},
        // The array form of a record keeps its three fields: the index keys are object-only.
        Unreadable{"channel_array_with_an_index_name",
                   with_build(R"(["c",")" + kHex + R"(",1,"c.chunks"])")},
        // Release order and expiry, learnt strictly.
        Unreadable{"sequence_zero", R"({"version":"1","channels":{},"sequence":0})"},
        Unreadable{"sequence_negative", R"({"version":"1","channels":{},"sequence":-5})"},
        Unreadable{"sequence_fraction", R"({"version":"1","channels":{},"sequence":5.0})"},
        Unreadable{"sequence_string", R"({"version":"1","channels":{},"sequence":"5"})"},
        Unreadable{"sequence_twice", R"({"version":"1","channels":{},"sequence":5,"sequence":6})"},
        Unreadable{"expires_number", R"({"version":"1","channels":{},"expires":1896091200})"},
        Unreadable{"expires_date_only", R"({"version":"1","channels":{},"expires":"2030-01-31"})"},
        Unreadable{"expires_twice",
                   R"({"version":"1","channels":{},"expires":"2030-01-31T12:00:00Z",)"
                   R"("expires":"2030-01-31T12:00:00Z"})"},
        // Array forms.
        Unreadable{"manifest_array_of_one", R"(["1"])"}, Unreadable{"manifest_array_empty", "[]"},
        Unreadable{"manifest_array_of_four", R"(["1",{},[],[]])"},
        Unreadable{"manifest_array_wrong_order", R"([{},"1"])"},
        Unreadable{"manifest_array_assets_null", R"(["1",{},null])"},
        Unreadable{"manifest_array_channels_as_array", R"(["1",[]])"},
        Unreadable{"channel_array_of_two", with_build(R"(["c",")" + kHex + R"("])")},
        Unreadable{"channel_array_of_four", with_build(R"(["c",")" + kHex + R"(",1,1])")},
        Unreadable{"channel_array_with_object_too_many",
                   with_build(R"(["c",")" + kHex + R"(",1,{"version":"1","channels":{}}])")},
        Unreadable{"channel_array_size_as_float", with_build(R"(["c",")" + kHex + R"(",1.0])")},
        // Trailing text.
        Unreadable{"second_document", kMinimal + " {}"},
        Unreadable{"trailing_word", kMinimal + "\nx"},
        Unreadable{"trailing_comma_after_document", kMinimal + ","},
        Unreadable{"trailing_form_feed", kMinimal + "\f"},
        Unreadable{"trailing_vertical_tab", kMinimal + "\v"},
        Unreadable{"trailing_nul", kMinimal + std::string(1, '\0')},
        Unreadable{"text_after_a_nul", kMinimal + std::string(1, '\0') + "garbage"},
        Unreadable{"raw_nul_in_string",
                   std::string(R"({"version":"1)") + '\0' + R"(","channels":{}})"},
        Unreadable{"trailing_no_break_space", kMinimal + "\xC2\xA0"},
        // Broken text inside strings.
        Unreadable{"invalid_utf8_in_value", R"({"version":"1)"
                                            "\xFF"
                                            R"(","channels":{}})"},
        Unreadable{"invalid_utf8_in_unknown_key", R"({"x)"
                                                  "\x80"
                                                  R"(":1,"version":"1","channels":{}})"},
        Unreadable{"invalid_utf8_in_skipped_string",
                   "{\"x\":[\"\xC3\"],\"version\":\"1\",\"channels\":{}}"},
        Unreadable{"overlong_utf8", "{\"version\":\"\xC0\xAF\",\"channels\":{}}"},
        Unreadable{"utf8_encoded_surrogate", "{\"version\":\"\xED\xA0\x80\",\"channels\":{}}"},
        Unreadable{"utf8_beyond_unicode", "{\"version\":\"\xF4\x90\x80\x80\",\"channels\":{}}"},
        Unreadable{"truncated_utf8_sequence", "{\"version\":\"\xE2\x9C\",\"channels\":{}}"},
        Unreadable{"escaped_lone_high_surrogate", R"({"version":"\ud800","channels":{}})"},
        Unreadable{"escaped_lone_low_surrogate", R"({"version":"\udc00","channels":{}})"},
        Unreadable{"raw_control_character", R"({"version":")"
                                            "\x01"
                                            R"(","channels":{}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// nested(2, true) gives {"version":"1","deep":[[]],"channels":{}}, and nested(2, false) stops
// right after the two opening brackets. In the closed form `channels` follows the nested value, so
// the body can only be read if skipping ends at exactly the matching bracket.
std::string nested(std::size_t depth, bool closed) {
    std::string body = R"({"version":"1","deep":)";
    body.append(depth, '[');
    if (closed) {
        body.append(depth, ']');
        body += R"(,"channels":{}})";
    }
    return body;
}

TEST(ManifestReader, skips_an_unknown_value_nested_a_hundred_thousand_deep) {
    // The body is 200037 bytes long, so kMaxManifestBytes has to be at least that for the nesting
    // to be reached. A reader that called itself once per bracket could run out of stack here,
    // which would end the whole test program instead of failing one test.
    const std::optional<Manifest> read = read_manifest(nested(100000, /*closed=*/true));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, manifest("1", {}));
}

TEST(ManifestReader, refuses_unclosed_nesting_a_hundred_thousand_deep) {
    // The text ends with all the arrays still open, and the refusal has to come back as an
    // ordinary empty optional from that depth.
    EXPECT_FALSE(read_manifest(nested(100000, /*closed=*/false)).has_value());
}

TEST(ManifestReader, reads_a_body_of_exactly_the_size_cap_and_refuses_one_byte_more) {
    std::string body = with_build(channel_json("c"));
    // Pads with spaces up to the cap. Whitespace after the document is accepted, so the padded
    // body still describes the same manifest and only its length is put to the test.
    body.resize(kMaxManifestBytes, ' ');
    const std::optional<Manifest> at_cap = read_manifest(body);
    ASSERT_TRUE(at_cap.has_value());
    EXPECT_EQ(*at_cap, manifest("1", {{"linux-x64", channel("c")}}));

    // One more space changes nothing in the JSON, so the refusal can come only from the length,
    // now kMaxManifestBytes + 1.
    body.push_back(' ');
    EXPECT_FALSE(read_manifest(body).has_value());
}

// Plainly written bodies take a faster way than the general JSON reader; whichever way a body
// goes, the verdict and the records are the general reader's. The bodies sit on the edges of the
// plain form: an escape, a byte outside printable ASCII, numbers at the edges of plain integers.
TEST(ManifestReader, every_body_reads_as_the_general_reader_reads_it) {
    // Left open after the platform's colon, so that a second linux-x64 entry can follow the first
    // before the two closing braces.
    const std::string build = R"({"version":"1","channels":{"linux-x64":)";
    // No verdict is written beside these bodies: read_manifest_general supplies it, so a new case
    // needs only its text. The twenty-digit sizes show that counting digits is not enough:
    // 18446744073709551615 fits in 64 bits, while 18446744073709551616 and 99999999999999999999,
    // just as long, do not. Other bodies are a character away from a valid one, such as the
    // literal `tru`, the list `[1,]` or one closing brace too many.
    const std::vector<std::string> bodies = {
        kWorkedExample,
        with_build(channel_json("c")),
        with_build(channel_json("c", "0")),
        with_build(channel_json("c", "18446744073709551615")),
        with_build(channel_json("c", "18446744073709551616")),
        with_build(channel_json("c", "99999999999999999999")),
        with_build(channel_json("c", "00")),
        with_build(channel_json("c", "1.5")),
        with_build(channel_json("c", "-1")),
        with_build(channel_json("c", "1 ")),
        with_build(channel_json("c", "1x")),
        with_build(channel_json(R"(c\u0041)")),
        with_build(channel_json(R"(c\\d)")),
        with_build(channel_json(R"(c\/d)")),
        with_build(channel_json(R"(tab\there)")),
        with_build(channel_json(R"(caf\u00e9)")),
        with_build(channel_json("caf\xC3\xA9")),
        with_build(channel_json("del\x7F")),
        with_build(channel_json("~ !#$%&'()*+,-./:;<=>?@[]^_`{|}")),
        build + channel_json("c") + R"(,"linux-x64":)" + channel_json("d") + "}}",
        R"({"version":"1","channels":{},"assets":[],"x":[true,false,null,{},[],[{}],"",0]})",
        R"({"version":"1","channels":{},"x":tru})",
        R"({"version":"1","channels":{},"x":nulll})",
        R"({"version":"1","channels":{},"x":[1,]})",
        R"({"version":"1","channels":{},"x":[,1]})",
        R"({"version":"1","channels":{},"x":{"a"}})",
        R"({"version":"1","channels":{},"x":{"a":1,}})",
        R"({"version":"1","channels":{},"x":[}})",
        R"({"version":"1","channels":{}]})",
        R"({"version":"1","channels":{}} )",
        R"({"version":"1","channels":{}}})",
        R"({"version":"1","channels":{})",
        R"({"version" : "1" , "channels" : { } , "assets" : [ ] })",
        R"({"version":"1","channels":{},"version":"2"})",
        R"({"version":"1","channels":{},"sequence":7,"expires":"2030-01-31T12:00:00Z"})",
        R"(["1",{"linux-x64":["c",")" + kHex + R"(",3]},[["a",")" + kHex + R"(",4]]])",
        R"({"version":"1","channels":{},"assets":[["a",")" + kHex + R"(",4,5]]})",
        "{\"version\":\"1\",\n\"channels\":{}\t}",
        nested(1000, /*closed=*/true),
        nested(1000, /*closed=*/false),
        "{}",
        "[]",
        "\"1\"",
        "7",
        "true",
        "",
    };
    for (const std::string& body : bodies) {
        // Shows the body in a failure message, cut to 120 bytes because the nested ones run to a
        // thousand and more.
        SCOPED_TRACE(body.substr(0, 120));
        const std::optional<Manifest> general = read_manifest_general(body);
        // Compares the optionals themselves: two refusals are equal, a refusal and a manifest are
        // not, and two manifests are compared by value.
        EXPECT_EQ(read_manifest(body), general);
    }
    // Both ways read the cases above and refuse some: neither verdict is missing from the set.
    std::size_t read = 0;
    for (const std::string& body : bodies) read += read_manifest(body).has_value() ? 1 : 0;
    EXPECT_GT(read, 10U);
    // Together the two checks ask for at least eleven bodies that read and eleven that are
    // refused; without them, two readers that refused everything would agree and pass. The
    // subtraction is unsigned, so the list must not shrink below ten bodies.
    EXPECT_LT(read, bodies.size() - 10);
}

TEST(ManifestLookup, finds_only_the_exact_platform_name) {
    // Two near misses: one name differs in the case of a letter, the other by a space at the end.
    // A lookup that ignored case or trimmed names would return one of them instead of null.
    Manifest m = manifest("1", {{"Linux-x64", channel("wrong")}, {"linux-x64 ", channel("no")}});
    EXPECT_EQ(find_platform_build(m), nullptr);
    m.channels.emplace("linux-x64", channel("right"));
    // The lookup is asked again after the insert, and an ASSERT rules out null before the next
    // line reads through the pointer.
    ASSERT_NE(find_platform_build(m), nullptr);
    EXPECT_EQ(find_platform_build(m)->file, "right");
}

TEST(DownloadSize, adds_the_build_and_every_asset_in_mib) {
    // 40 + 3 + 7 MiB: 52428800 bytes / 1048576 = 50. The 39 MiB build for linux-arm64 must stay
    // out of the sum. The result is exact in a float, so plain equality will do.
    EXPECT_EQ(download_size_mib(kWorkedExampleManifest), 50.0F);
}

TEST(DownloadSize, counts_assets_alone_when_no_build_is_published) {
    // The 1 GiB build is for linux-arm64 and does not count, which leaves 1 MiB + 512 KiB = 1.5
    // MiB of assets.
    EXPECT_EQ(download_size_mib(manifest("1", {{"linux-arm64", channel("c", 1U << 30U)}},
                                         {channel("a", 1U << 20U), channel("b", 1U << 19U)})),
              1.5F);
    // With neither a build nor assets the sum is zero, not an error.
    EXPECT_EQ(download_size_mib(manifest("1", {})), 0.0F);
}

TEST(DownloadSize, sums_as_integers_before_rounding_to_float) {
    // Each part alone rounds away in a float; the integer sum 2^24 + 2 is exact as a float.
    const Manifest m =
        manifest("1", {{"linux-x64", channel("c", (1U << 24U) + 1U)}}, {channel("a", 1)});
    // A float holds 24 significant bits, so 2^24 + 1 = 16777217 becomes 16777216, and adding 1 to
    // that rounds back to 16777216. The integer sum is 16777218, which a float holds exactly.
    // Multiplying by 0x1p-20F, that is 1 / 1048576, changes only the exponent and adds no
    // rounding.
    EXPECT_EQ(download_size_mib(m), static_cast<float>((1U << 24U) + 2U) * 0x1p-20F);
    // 2^53 + 1 bytes: the float conversion happens once, on the whole sum.
    const Manifest big =
        manifest("1", {{"linux-x64", channel("c", (1ULL << 53U))}}, {channel("a", 1)});
    EXPECT_EQ(download_size_mib(big), static_cast<float>((1ULL << 53U) + 1U) * 0x1p-20F);
}

TEST(DownloadSize, stays_at_the_largest_size_instead_of_wrapping) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // In 64 bits kMax + 2 would wrap round to 1 byte and show as almost nothing, so the sum has to
    // stop at kMax. As a float kMax rounds up to 2^64, which makes the expected value 2^44 MiB.
    const Manifest m = manifest("1", {{"linux-x64", channel("c", kMax)}}, {channel("a", 2)});
    EXPECT_EQ(download_size_mib(m), static_cast<float>(kMax) * 0x1p-20F);
}

struct AssetPath {
    std::string file;
    bool valid;
};

TEST(AssetPaths, only_names_of_files_below_the_assets_directory_are_valid) {
    // Names are judged as text, by the parts between slashes. A leading slash or a part that is
    // exactly .. refuses the name, even a/../b, which would still end below the directory; ... and
    // ..a are ordinary names, and a backslash is an ordinary character. Empty parts and single
    // dots are tolerated before the last part, but that one has to name a file, so a/ and ./. are
    // refused. Names holding a NUL are built with an explicit length, because a plain literal
    // would end at the NUL.
    const std::vector<AssetPath> cases = {
        {"levels.pak", true},
        {"music/theme.ogg", true},
        {"a/b/c/d", true},
        {"./a", true},
        {"a/./b", true},
        {"a//b", true},
        {"a\\b", true},
        {"..\\a", true},
        {"..a", true},
        {"a..", true},
        {"...", true},
        {".hidden", true},
        {"a/.../b", true},
        {"\u00e9t\u00e9.ogg", true},
        {"", false},
        {"/", false},
        {"/etc/passwd", false},
        {"//a", false},
        {"..", false},
        {"../a", false},
        {"a/..", false},
        {"a/../b", false},
        {"a/b/../../..", false},
        {".", false},
        {"./", false},
        {"./.", false},
        {".//./.", false},
        {"a/", false},
        {"dir/sub/", false},
        {std::string("a\0b", 3), false},
        {std::string("\0", 1), false},
    };
    for (const AssetPath& c : cases) {
        // The quotes keep an empty name visible in a failure message.
        EXPECT_EQ(is_valid_asset_path(c.file), c.valid) << '"' << c.file << '"';
    }
}

TEST(ExpiryTimes, rfc3339_texts_are_read_as_unix_seconds) {
    // The offset is taken off to reach UTC: 14:00 at +02:00 is 12:00, and 23:59:59 on 29 February
    // at -00:30 is 00:29:59 on 1 March, 1709252999. A fraction is dropped, not rounded, so .999
    // adds nothing. The letters T and Z may be in lower case.
    const std::pair<const char*, std::int64_t> valid[] = {
        {"2030-01-31T12:00:00Z", 1896091200},      {"2030-01-31t12:00:00z", 1896091200},
        {"2030-01-31T14:00:00+02:00", 1896091200}, {"2030-01-31T12:00:00.999Z", 1896091200},
        {"2024-02-29T23:59:59-00:30", 1709252999}, {"1970-01-01T00:00:00Z", 0},
    };
    // The optional is compared with a plain number: a refused text is simply unequal and fails the
    // check, with nothing dereferenced.
    for (const auto& [text, seconds] : valid) EXPECT_EQ(parse_rfc3339(text), seconds) << text;
    // Refused besides the empty text: no offset, a space in place of the T, a one-digit month, 29
    // February outside a leap year, hour 24, minute 60, a point without digits, an offset without
    // its colon, and a character after or before the time.
    for (const char* text :
         {"", "2030-01-31T12:00:00", "2030-01-31 12:00:00Z", "2030-1-31T12:00:00Z",
          "2023-02-29T12:00:00Z", "2030-01-31T24:00:00Z", "2030-01-31T12:60:00Z",
          "2030-01-31T12:00:00.Z", "2030-01-31T12:00:00+0200", "2030-01-31T12:00:00Z ",
          "+2030-01-31T12:00:00Z"}) {
        EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
    }
}

TEST(MirrorUrls, only_http_and_https_base_urls_with_a_host_name_a_mirror) {
    // After the scheme a port, a path and an IPv6 address in brackets are all allowed.
    for (const char* good :
         {"http://m.example", "https://m.example:8443/base/", "http://[::1]:80"}) {
        EXPECT_TRUE(is_mirror_url(good)) << good;
    }
    // The scheme has to be in lower case, so HTTPS in capitals is refused, and so is an address
    // whose host is empty, as with three slashes in a row. A space or a letter outside ASCII in
    // the host, or a line break at the end, is refused too.
    for (const char* bad : {"", "m.example", "ftp://m.example", "file:///srv", "https://",
                            "http:///path", "https://m .example", "https://m.example/\n",
                            "HTTPS://m.example", "https://m\u00e9.example"}) {
        EXPECT_FALSE(is_mirror_url(bad)) << bad;
    }
}

TEST(Digests, lower_casing_touches_only_ascii_letters) {
    EXPECT_EQ(to_lower_ascii(kHexUpper), kHex);
    // In ASCII @ and [ sit right beside A and Z, and the backquote and { right beside a and z, so
    // a letter range that is off by one shows here. The accented capital is two bytes in UTF-8,
    // and both must come through unchanged.
    EXPECT_EQ(to_lower_ascii(" AbC-Z@[`{\u00c9"), " abc-z@[`{\u00c9");
    EXPECT_EQ(to_lower_ascii(""), "");
}

}  // namespace
}  // namespace ostrel
