#include "hash/overlapped_sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/test_server.h"

namespace ostrel {
namespace {

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(testing::pattern_byte(i));
    return bytes;
}

// Whether the bytes are hashed inline, on the thread, or across the switch between the two (also
// one that began inline for good and was told to overlap part way), and however they are cut into
// pieces, the digest is that of the whole input in order.
TEST(OverlappedSha256, digest_matches_a_one_shot_hash_however_the_input_is_cut) {
    constexpr std::size_t kInline = OverlappedSha256::kInlineBytes;
    constexpr std::size_t kNever = std::string::npos;
    struct Case {
        std::size_t size;
        std::size_t piece;
        std::size_t overlap_from = kNever;  // made inline for good, told to overlap from here
    };
    for (const Case& c : {
             Case{0, 1},
             Case{3, 1},
             Case{kInline - 1, 65536},
             Case{kInline, 65536},
             Case{kInline + 1, 65536},
             Case{kInline + 1, kInline + 1},
             Case{5 * kInline + 12345, 65536},
             Case{5 * kInline + 12345, 100003},
             Case{3 * kInline + 7, 16384},
             Case{5 * kInline + 12345, 65536, 2 * kInline},
             Case{kInline + 3, 100003, 200006},
             Case{3 * kInline, 65536, 0},
         }) {
        const std::string input = pattern(c.size);
        OverlappedSha256 digest(c.overlap_from == kNever);
        for (std::size_t at = 0; at < input.size(); at += c.piece) {
            if (at == c.overlap_from) digest.overlap();
            const std::size_t take = std::min(c.piece, input.size() - at);
            digest.update(std::as_bytes(std::span(input.data() + at, take)));
        }
        EXPECT_EQ(digest.finish_hex(), testing::sha256_hex(input))
            << c.size << " bytes in pieces of " << c.piece;
    }
}

TEST(OverlappedSha256, caller_may_overwrite_its_buffer_as_soon_as_update_returns) {
    const std::string input = pattern(4 * OverlappedSha256::kInlineBytes);
    OverlappedSha256 digest;
    std::string buffer(65536, '\0');
    for (std::size_t at = 0; at < input.size(); at += buffer.size()) {
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), buffer.size(), buffer.begin());
        digest.update(std::as_bytes(std::span(buffer)));
        std::fill(buffer.begin(), buffer.end(), 'x');  // what a reused receive buffer would do
    }
    EXPECT_EQ(digest.finish_hex(), testing::sha256_hex(input));
}

}  // namespace
}  // namespace ostrel
