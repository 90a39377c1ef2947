// Release signatures checked against keys and signatures made by the real minisign tool.

#include "update/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <string>

#include "support/test_server.h"
#include "update/minisign_fixture.h"

namespace fs = std::filesystem;

namespace ostrel {
namespace {

// Checks that public keys and signatures written by minisign are accepted, and that altered ones
// are refused with the right reason. Two key pairs are made once and shared by the tests, which
// sign this manifest with them as needed. The helpers before the fixture rewrite single lines of a
// signature file, so that each bad signature differs from a real one in a single respect.
const std::string kManifest = R"({"version":"2.3.0","sequence":7,"channels":{}})"
                              "\n";

// Line `index` (0-based) of a signature file replaced by what `change` makes of it.
std::string with_line(const std::string& signature, int index,
                      const std::function<std::string(const std::string&)>& change) {
    std::string result;
    std::size_t start = 0;
    for (int i = 0; start < signature.size(); ++i) {
        const std::size_t end = signature.find('\n', start);
        // When no newline is left, end is npos and substr() takes the rest. Every line is written
        // back with a newline, so a last line without one gains it, and an index past the end
        // changes no line's text.
        const std::string line = signature.substr(start, end - start);
        result += (i == index ? change(line) : line) + "\n";
        start = end == std::string::npos ? signature.size() : end + 1;
    }
    return result;
}

// The signature line with the key id of `other` written over its own.
std::string with_key_id_of(const std::string& line, const PublicKey& other) {
    // A decoded signature line has 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the
    // signature. The id is therefore written from offset 2, and the signature after it stays as it
    // was.
    std::vector<unsigned char> raw(74);
    std::size_t length = 0;
    EXPECT_EQ(::sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr,
                                  &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    std::copy(other.key_id.begin(), other.key_id.end(), raw.begin() + 2);
    std::string encoded(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    ::sodium_bin2base64(encoded.data(), encoded.size(), raw.data(), raw.size(),
                        sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a closing NUL: 74 bytes give 100 characters, and the buffer has
    // 101. Returning through c_str() ends the string at the NUL and drops it.
    return encoded.c_str();
}

class Signatures : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        ours_ = testing::make_minisign_keys(fs::path(dir_->path()) / "ours");
        theirs_ = testing::make_minisign_keys(fs::path(dir_->path()) / "theirs");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Key making reports failure through an empty public line, so each test checks here before it
    // uses the shared keys.
    void SetUp() override {
        ASSERT_FALSE(ours_.public_line.empty()) << "minisign -G failed";
        ASSERT_FALSE(theirs_.public_line.empty()) << "minisign -G failed";
    }
    static PublicKey key(const testing::MinisignKeys& keys) {
        return parse_public_key(keys.public_line).value_or(PublicKey{});
    }
    static std::string sign(const testing::MinisignKeys& keys, const std::string& message,
                            bool legacy = false) {
        // EXPECT is used because ASSERT cannot return a value; a failed signing records the
        // failure and passes on an empty string.
        const std::string signature =
            testing::minisign_sign(keys, message, fs::path(dir_->path()), legacy);
        EXPECT_FALSE(signature.empty()) << "minisign -S failed";
        return signature;
    }

    static inline testing::TempDir* dir_ = nullptr;
    static inline testing::MinisignKeys ours_;
    static inline testing::MinisignKeys theirs_;
};

TEST_F(Signatures, public_key_line_of_minisign_parses_with_the_key_id_it_shows) {
    const std::optional<PublicKey> parsed = parse_public_key(ours_.public_line + "\n");
    ASSERT_TRUE(parsed.has_value());
    const std::string comment = testing::read_whole(ours_.public_file);
    // minisign prints the id as a number, without its leading zeros.
    std::string shown = key_id_text(parsed->key_id);
    // The min() keeps one digit if the id is all zeros: '0012AB' becomes '12AB', and '0000'
    // becomes '0'.
    shown.erase(0, std::min(shown.find_first_not_of('0'), shown.size() - 1));
    EXPECT_EQ(comment.substr(0, comment.find('\n')),
              "untrusted comment: minisign public key " + shown);
}

TEST_F(Signatures, malformed_public_keys_are_refused) {
    const std::string good = ours_.public_line;
    const std::string signature_line = testing::second_line(sign(ours_, kManifest));
    // A good key is 56 base64 characters for 42 bytes. The list has an empty text, one too short,
    // one too long, one of the right length with a character outside the alphabet, and a signature
    // line, which is good base64 but decodes to 74 bytes.
    for (const std::string& text : {std::string(), good.substr(0, 40), good + "AAAA",
                                    good.substr(0, 55) + "!", signature_line}) {
        EXPECT_FALSE(parse_public_key(text).has_value()) << text;
    }
}

TEST_F(Signatures, signatures_made_by_minisign_verify_prehashed_and_legacy) {
    for (const bool legacy : {false, true}) {
        EXPECT_EQ(verify_signature(key(ours_), kManifest, sign(ours_, kManifest, legacy)),
                  SignatureCheck::Valid)
            << (legacy ? "legacy" : "prehashed");
    }
}

TEST_F(Signatures, every_change_to_the_release_or_its_signature_is_refused) {
    const std::string good = sign(ours_, kManifest);
    std::string changed_byte = kManifest;
    // The first 7 in the manifest is the sequence number, so the text stays valid JSON of the same
    // length.
    changed_byte[changed_byte.find('7')] = '8';
    const PublicKey our_key = key(ours_);
    const std::string by_them = sign(theirs_, kManifest);

    struct Case {
        const char* name;
        std::string message;
        std::string signature;
        SignatureCheck expected;
    };
    // The key id is what separates OtherKey from Mismatch: their signature names their id, but
    // with ours written over it the id matches and the signature itself fails. A changed trusted
    // comment gets its own result because a second signature covers it, while the one over the
    // manifest still holds.
    const Case cases[] = {
        {"one changed byte", changed_byte, good, SignatureCheck::Mismatch},
        {"legacy signature, one changed byte", changed_byte, sign(ours_, kManifest, true),
         SignatureCheck::Mismatch},
        {"signed by another key", kManifest, by_them, SignatureCheck::OtherKey},
        {"another key under our key id", kManifest,
         with_line(by_them, 1, [&](const std::string& l) { return with_key_id_of(l, our_key); }),
         SignatureCheck::Mismatch},
        {"truncated", kManifest, good.substr(0, good.size() / 2), SignatureCheck::Malformed},
        {"empty", kManifest, "", SignatureCheck::Malformed},
        {"changed trusted comment", kManifest,
         with_line(good, 2, [](const std::string& l) { return l + " and more"; }),
         SignatureCheck::CommentForged},
        {"trailing text", kManifest, good + "more\n", SignatureCheck::Malformed},
        {"no untrusted comment", kManifest,
         with_line(good, 0, [](const std::string&) { return "comment: x"; }),
         SignatureCheck::Malformed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verify_signature(our_key, c.message, c.signature), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace ostrel
