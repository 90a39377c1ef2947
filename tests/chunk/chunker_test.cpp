#include "chunk/chunker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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
