#include "chunk/chunker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "chunk/chunk_file.h"
#include "support/random_bytes.h"
#include "support/test_server.h"

namespace ostrel::chunk {
namespace {

using testing::random_bytes;

struct Piece {
    std::uint64_t offset;
    ChunkRecord chunk;
};

// The file as chunk_file sees it: through a real file, its blocks and its threads.
std::vector<Piece> chunks_of(const std::string& content, const Params& params = kDefaultParams) {
    const testing::TempDir dir;
    const std::string path = dir.path() + "/data";
    testing::write_file(path, content);
    std::vector<Piece> pieces;
    const ChunkFileResult result =
        chunk_file(path, params, [&pieces](std::uint64_t offset, const ChunkRecord& chunk) {
            pieces.push_back({offset, chunk});
        });
    EXPECT_EQ(result.kind, ChunkFileResult::Kind::Done);
    EXPECT_EQ(result.size, content.size());
    return pieces;
}

// The chunks of the whole input cut in one buffer, the way the definition reads.
std::vector<std::uint32_t> reference_lengths(const std::string& content, const Params& params) {
    const Chunker chunker(params);
    const auto bytes = std::as_bytes(std::span(content.data(), content.size()));
    std::vector<std::uint32_t> lengths;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = chunker.cut(bytes.subspan(at));
        lengths.push_back(static_cast<std::uint32_t>(length));
        at += length;
    }
    return lengths;
}

// The boundary rule spelt out one byte at a time, with the gear table made from the seed here:
// the cut points are a published format, so this is what every build must agree with.
std::size_t cut_byte_by_byte(std::span<const std::byte> data, const Params& params) {
    std::array<std::uint64_t, 256> gear{};
    std::uint64_t state = params.gear_seed;
    for (std::uint64_t& word : gear) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
        word = z ^ (z >> 31U);
    }
    if (data.size() <= params.min_size) return data.size();
    const std::size_t end = std::min<std::size_t>(data.size(), params.max_size);
    std::uint64_t hash = 0;
    for (std::size_t i = params.min_size; i < end; ++i) {
        hash = (hash << 1U) + gear[std::to_integer<std::uint8_t>(data[i])];
        const std::uint8_t bits =
            i < params.avg_size ? params.small_mask_bits : params.large_mask_bits;
        if (hash >> (64U - bits) == 0) return i + 1;
    }
    return end;
}

std::set<Sha256Digest> digests(const std::vector<Piece>& pieces) {
    std::set<Sha256Digest> set;
    for (const Piece& piece : pieces) set.insert(piece.chunk.sha256);
    return set;
}

std::size_t not_in(const std::vector<Piece>& pieces, const std::set<Sha256Digest>& known) {
    return static_cast<std::size_t>(
        std::count_if(pieces.begin(), pieces.end(),
                      [&](const Piece& p) { return !known.contains(p.chunk.sha256); }));
}

// Across block edges, carried tails and hashing threads (the 20 MiB file), the file is cut as if
// it were one buffer, and every chunk's digest is that of its own bytes.
TEST(ChunkFile, cuts_and_hashes_a_file_as_one_buffer_would_be) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{16U << 10U},
                                   std::size_t{3U << 20U}, std::size_t{20U << 20U}}) {
        const std::string content = random_bytes(size, size + 1);
        const std::vector<Piece> pieces = chunks_of(content);
        const std::vector<std::uint32_t> expected = reference_lengths(content, kDefaultParams);
        ASSERT_EQ(pieces.size(), expected.size()) << size;
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            ASSERT_EQ(pieces[i].offset, offset) << size;
            ASSERT_EQ(pieces[i].chunk.length, expected[i]) << size;
            const auto bytes = std::as_bytes(std::span(content.data() + offset, expected[i]));
            ASSERT_EQ(pieces[i].chunk.sha256, sha256_of(bytes)) << size << " chunk " << i;
            offset += expected[i];
        }
        EXPECT_EQ(offset, size);
    }
}

TEST(ChunkFile, whole_digest_comes_from_the_same_read) {
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{5U << 20U}, std::size_t{20U << 20U}}) {
        const std::string content = random_bytes(size, 7);
        const testing::TempDir dir;
        testing::write_file(dir.path() + "/f", content);
        const ChunkFileResult result = chunk_file(
            dir.path() + "/f", kDefaultParams, [](std::uint64_t, const ChunkRecord&) {},
            WholeDigest::Compute);
        ASSERT_EQ(result.kind, ChunkFileResult::Kind::Done);
        EXPECT_EQ(result.sha256_hex, testing::sha256_hex(content)) << size;
    }
}

TEST(ChunkFile, missing_file_fifo_and_stop_flag_are_reported) {
    EXPECT_EQ(chunk_file("/nonexistent/ostrel", kDefaultParams, [](auto, auto&) {}).kind,
              ChunkFileResult::Kind::OpenFailed);
    const testing::TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(chunk_file(dir.path() + "/fifo", kDefaultParams, [](auto, auto&) {}).kind,
              ChunkFileResult::Kind::OpenFailed);
    testing::write_file(dir.path() + "/f", random_bytes(1U << 20U, 3));
    const std::atomic<bool> stop{true};
    std::size_t visited = 0;
    EXPECT_EQ(chunk_file(
                  dir.path() + "/f", kDefaultParams, [&](auto, auto&) { ++visited; },
                  WholeDigest::Skip, &stop)
                  .kind,
              ChunkFileResult::Kind::Stopped);
    EXPECT_EQ(visited, 0U);
}

// Content-defined boundaries: after an edit, the chunks fall back into step at once, so only the
// chunks that hold the edit (and at most one neighbour each side) are new.
TEST(Chunker, boundaries_realign_after_an_insertion_or_a_deletion) {
    const std::string old_content = random_bytes(4U << 20U, 11);
    const std::vector<Piece> old_pieces = chunks_of(old_content);
    const std::set<Sha256Digest> old_digests = digests(old_pieces);
    struct Edit {
        const char* name;
        std::string content;
    };
    const std::size_t at = old_content.size() * 2 / 5;
    const std::vector<Edit> edits = {
        {"one byte inserted", old_content.substr(0, at) + "x" + old_content.substr(at)},
        {"1 MiB inserted",
         old_content.substr(0, at) + random_bytes(1U << 20U, 12) + old_content.substr(at)},
        {"one byte deleted", old_content.substr(0, at) + old_content.substr(at + 1)},
        {"100 KiB deleted", old_content.substr(0, at) + old_content.substr(at + (100U << 10U))},
        {"prefix inserted", random_bytes(777, 13) + old_content},
    };
    for (const Edit& edit : edits) {
        const std::vector<Piece> pieces = chunks_of(edit.content);
        // A 1 MiB insertion brings about 16 chunks of its own; every other edit one to three.
        const std::size_t own = edit.content.size() > old_content.size() + 4096 ? 24 : 3;
        EXPECT_LE(not_in(pieces, old_digests), own) << edit.name;
        // And the tail after the edit is the old tail, chunk for chunk.
        EXPECT_EQ(pieces.back().chunk, old_pieces.back().chunk) << edit.name;
    }
}

// The same bytes are cut the same way wherever they sit in a file: only the chunks at the start
// of the shared bytes differ (the chunk that straddles it, and at most two more while the skipped
// minimum steps over old boundaries), out of about thirty.
TEST(Chunker, identical_data_gives_identical_chunks_at_any_offset) {
    const std::string shared = random_bytes(2U << 20U, 21);
    const std::vector<Piece> alone = chunks_of(shared);
    std::set<Sha256Digest> inner;  // all but the first chunk, which depends on what precedes it
    for (std::size_t i = 1; i < alone.size(); ++i) inner.insert(alone[i].chunk.sha256);
    for (const std::size_t prefix : {1U, 63U, 4096U, 77777U, 300000U}) {
        const std::vector<Piece> placed = chunks_of(random_bytes(prefix, prefix) + shared);
        const std::set<Sha256Digest> found = digests(placed);
        std::size_t missing = 0;
        for (const Sha256Digest& digest : inner) missing += found.contains(digest) ? 0 : 1;
        EXPECT_LE(missing, 2U) << "after a prefix of " << prefix;
    }
}

// Every length the chunker returns is the byte-by-byte rule's: around the edges of both phases,
// with phases that end at every offset of the loop's 8-byte groups, and chunk after chunk.
TEST(Chunker, cut_agrees_with_the_byte_by_byte_rule) {
    const auto params = [](std::uint32_t min, std::uint32_t avg, std::uint32_t max,
                           std::uint8_t small_bits, std::uint8_t large_bits, std::uint64_t seed) {
        return Params{.min_size = min,
                      .avg_size = avg,
                      .max_size = max,
                      .small_mask_bits = small_bits,
                      .large_mask_bits = large_bits,
                      .gear_seed = seed};
    };
    struct Case {
        const char* name;
        Params params;
        std::size_t walk;   // bytes cut chunk after chunk
        bool every_offset;  // the walk must end chunks at every offset of an 8-byte group
    };
    const std::vector<Case> cases = {
        {"default", kDefaultParams, 4U << 20U, false},
        {"small, both phases", params(64, 256, 1024, 8, 5, 1), 1U << 20U, true},
        {"odd sizes", params(67, 298, 777, 7, 4, 2), 1U << 20U, true},
        {"no small-mask phase", params(128, 128, 600, 9, 6, 3), 256U << 10U, false},
        {"no large-mask phase", params(100, 901, 901, 6, 12, 4), 256U << 10U, false},
        {"never a boundary", params(64, 100, 301, 48, 48, 5), 64U << 10U, false},
        {"a boundary at once", params(64, 64, 128, 1, 1, 6), 64U << 10U, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(params_are_usable(c.params)) << c.name;
        const Chunker chunker(c.params);
        const std::string content = random_bytes(c.walk, c.params.gear_seed + 100);
        const auto bytes = std::as_bytes(std::span(content.data(), content.size()));

        const std::size_t min = c.params.min_size;
        const std::size_t avg = c.params.avg_size;
        const std::size_t max = c.params.max_size;
        // Every size where that is cheap, so that each phase ends at every offset of a group.
        std::vector<std::size_t> sizes;
        if (max <= 4096) {
            for (std::size_t size = 0; size <= max + 8; ++size) sizes.push_back(size);
        } else {
            sizes = {0,       1,   min - 1, min,     min + 1, min + 7, min + 8, min + 9,
                     avg - 1, avg, avg + 1, avg + 7, avg + 9, max - 1, max,     2 * max};
        }
        for (const std::size_t size : sizes) {
            const auto data = bytes.first(size);
            ASSERT_EQ(chunker.cut(data), cut_byte_by_byte(data, c.params))
                << c.name << ", " << size << " bytes";
        }

        std::array<std::set<std::size_t>, 2> offsets;  // in the small- and large-mask phases
        for (std::size_t at = 0; at < bytes.size();) {
            const auto rest = bytes.subspan(at);
            const std::size_t length = chunker.cut(rest);
            ASSERT_EQ(length, cut_byte_by_byte(rest, c.params)) << c.name << " at " << at;
            if (length < std::min(rest.size(), max)) {
                const bool small_phase = length <= avg;
                offsets[small_phase ? 0 : 1].insert((length - (small_phase ? min : avg)) % 8);
            }
            at += length;
        }
        if (c.every_offset) {
            EXPECT_EQ(offsets[0].size(), 8U) << c.name;
            EXPECT_EQ(offsets[1].size(), 8U) << c.name;
        }
    }
}

TEST(Chunker, every_chunk_but_the_last_keeps_between_minimum_and_maximum) {
    struct Case {
        const char* name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"random", random_bytes(6U << 20U, 31)},
        {"zeros", std::string(3U << 20U, '\0')},
        {"one repeated byte", std::string(3U << 20U, '\xA5')},
        {"short period",
         [] {
             std::string s(3U << 20U, '\0');
             for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 7);
             return s;
         }()},
    };
    for (const Case& c : cases) {
        const std::vector<Piece> pieces = chunks_of(c.content);
        ASSERT_FALSE(pieces.empty()) << c.name;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const std::uint32_t length = pieces[i].chunk.length;
            EXPECT_LE(length, kDefaultParams.max_size) << c.name << " chunk " << i;
            if (i + 1 < pieces.size()) {
                EXPECT_GE(length, kDefaultParams.min_size) << c.name << " chunk " << i;
            }
            total += length;
        }
        EXPECT_EQ(total, c.content.size()) << c.name;
    }
    // Random data lands near the average, which is what the index size and the rebuild rely on.
    const std::vector<Piece> random = chunks_of(cases[0].content);
    const std::uint64_t mean = cases[0].content.size() / random.size();
    EXPECT_GT(mean, kDefaultParams.avg_size / 2);
    EXPECT_LT(mean, kDefaultParams.avg_size * 2);
}

}  // namespace
}  // namespace ostrel::chunk
