/*
 * Checks the chunk index format by round trip: a real file is indexed, written to bytes and read
 * back, and must come out equal. The same sample then seeds a set of malformed indexes, each of
 * which the reader has to refuse.
 */
#include "chunk/chunk_index.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hostile_indexes.h"
#include "support/random_bytes.h"
#include "support/test_server.h"

namespace ostrel::chunk {
namespace {

// The span borrows the string; a temporary passed in lives only until the full expression ends.
std::span<const std::byte> as_bytes(const std::string& s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

ChunkIndex sample_index() {
    const std::string content = testing::random_bytes(1U << 20U, 5);
    const testing::TempDir dir;
    testing::write_file(dir.path() + "/f", content);
    const std::optional<IndexedFile> indexed = index_file(dir.path() + "/f");
    EXPECT_TRUE(indexed && indexed->index);
    // The digest from indexing is compared with one taken directly from the content.
    EXPECT_EQ(indexed->sha256_hex, testing::sha256_hex(content));
    return *indexed->index;
}

TEST(ChunkIndex, reads_back_what_it_wrote) {
    const ChunkIndex index = sample_index();
    ASSERT_GE(index.chunks.size(), 3U);
    EXPECT_EQ(index.file_size, 1U << 20U);
    EXPECT_EQ(index.params, kDefaultParams);
    const std::string bytes = write_chunk_index(index);
    EXPECT_EQ(bytes.size(), kIndexHeaderBytes + index.chunks.size() * kIndexRecordBytes);
    EXPECT_EQ(bytes.substr(0, 8), "OSTRCHNK");
    const std::optional<ChunkIndex> read = read_chunk_index(as_bytes(bytes));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, index);
}

TEST(ChunkIndex, empty_file_has_an_index_of_no_chunks) {
    // No chunks are added, so the reader must accept a header without records.
    ChunkIndex empty;
    empty.params = kDefaultParams;
    const std::optional<ChunkIndex> read = read_chunk_index(as_bytes(write_chunk_index(empty)));
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->chunks.empty());
}

TEST(ChunkIndex, refuses_every_hostile_index) {
    const ChunkIndex valid = sample_index();
    // The control: without it, a reader that refused everything would pass the loop below.
    ASSERT_TRUE(read_chunk_index(as_bytes(write_chunk_index(valid))).has_value());
    for (const testing::HostileIndex& hostile : testing::hostile_indexes(valid)) {
        EXPECT_FALSE(read_chunk_index(as_bytes(hostile.bytes)).has_value()) << hostile.name;
    }
}

}  // namespace
}  // namespace ostrel::chunk
