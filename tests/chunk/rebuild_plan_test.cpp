/*
 * Checks the planning of how to assemble a new file out of parts of an old one plus bytes that
 * have to be fetched. The chunk index of the new content and the path of the old file go into
 * plan_rebuild, and the segments that come back are carried out in memory and compared with the
 * new content. A plan is therefore judged by the bytes it yields and by how many of them are
 * remote, not by an exact list of segments. The later tests cover continuing after a prefix, the
 * failure results, and tiny chunks that are nearly all alike.
 */
#include "chunk/rebuild_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "support/random_bytes.h"
#include "support/test_server.h"

namespace ostrel::chunk {
namespace {

using testing::random_bytes;

// Goes through a file on disk because index_file takes a path. Each call writes to the same name,
// "new", so one directory can serve several cases beside its "old" file.
ChunkIndex index_of(const testing::TempDir& dir, const std::string& content) {
    testing::write_file(dir.path() + "/new", content);
    std::optional<IndexedFile> indexed = index_file(dir.path() + "/new");
    EXPECT_TRUE(indexed && indexed->index);
    return *indexed->index;
}

// Carries the segments out in memory: local bytes from the old file, remote ones from the new.
std::string apply(const std::vector<Segment>& segments, const std::string& old_content,
                  const std::string& new_content) {
    std::string out;
    // Segments are only appended, in the order given. A gap, an overlap or a swapped pair
    // therefore shows up as a difference from the new content.
    for (const Segment& s : segments) {
        out += s.source == Segment::Source::Local ? old_content.substr(s.old_offset, s.length)
                                                  : new_content.substr(s.offset, s.length);
    }
    return out;
}

std::string rewrite_blocks(std::string content, std::size_t blocks, std::size_t block_size) {
    for (std::size_t i = 0; i < blocks; ++i) {
        // Spreads the blocks evenly and shifts them off round offsets. With 8 MiB and 16 blocks
        // the stride is 524,288, so the blocks start at 12,345, 536,633 and so on. Shift plus
        // block size must fit in the stride, or the last block would run past the end and lengthen
        // the content.
        const std::size_t at = (content.size() / blocks) * i + 12345;
        content.replace(at, block_size, random_bytes(block_size, 100 + i));
    }
    return content;
}

TEST(RebuildPlan, rebuilds_the_new_file_and_asks_only_for_what_changed) {
    const std::string old_content = random_bytes(8U << 20U, 1);
    // 3,355,443 here, an odd offset, so the insertion and the deletion do not fall on a round
    // boundary.
    const std::size_t at = old_content.size() * 2 / 5;
    struct Case {
        const char* name;
        std::string new_content;
        // Bounds on the bytes to fetch. For the 16 blocks with an insertion they are 6 MiB at most
        // (1 + 16 * 64 KiB * 5) and 2 MiB at least, since that much random data is absent from the
        // old file. For the deletion the upper bound is 768 KiB.
        std::uint64_t most_remote;
        std::uint64_t least_remote;
    };
    const std::string scattered = rewrite_blocks(old_content, 16, 64U << 10U);
    const std::vector<Case> cases = {
        {"identical", old_content, 0, 0},
        // Each rewritten block costs itself and at most about two chunks of neighbours.
        {"16 blocks rewritten and 1 MiB inserted",
         scattered.substr(0, at) + random_bytes(1U << 20U, 2) + scattered.substr(at),
         (1U << 20U) + 16 * (64U << 10U) * 5, (1U << 20U) + 16 * (64U << 10U)},
        {"1 MiB deleted", old_content.substr(0, at) + old_content.substr(at + (1U << 20U)),
         3 * 256U << 10U, 0},
        {"nothing in common", random_bytes(3U << 20U, 3), 3U << 20U, 3U << 20U},
        {"empty new file", "", 0, 0},
    };
    const testing::TempDir dir;
    testing::write_file(dir.path() + "/old", old_content);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlanResult result = plan_rebuild(index_of(dir, c.new_content), dir.path() + "/old");
        ASSERT_TRUE(result.plan.has_value());
        const RebuildPlan& plan = *result.plan;
        EXPECT_EQ(apply(plan.segments, old_content, c.new_content), c.new_content);
        EXPECT_EQ(plan.local_bytes + plan.remote_bytes, c.new_content.size());
        EXPECT_LE(plan.remote_bytes, c.most_remote);
        EXPECT_GE(plan.remote_bytes, c.least_remote);
        for (std::size_t i = 1; i < plan.segments.size(); ++i) {
            // Neighbouring Local segments are allowed, because they may come from places far apart
            // in the old file. Two Remote ones in a row would be one range split for nothing.
            const Segment& a = plan.segments[i - 1];
            const Segment& b = plan.segments[i];
            EXPECT_FALSE(a.source == Segment::Source::Remote && b.source == a.source)
                << "two ranges where one would do, at " << b.offset;
        }
    }
    // An unchanged file is one copy.
    const PlanResult same = plan_rebuild(index_of(dir, old_content), dir.path() + "/old");
    ASSERT_TRUE(same.plan.has_value());
    EXPECT_EQ(same.plan->segments.size(), 1U);
}

TEST(RebuildPlan, what_is_left_after_a_prefix_continues_it_exactly) {
    const std::string old_content = random_bytes(2U << 20U, 4);
    std::string new_content = rewrite_blocks(old_content, 4, 40000);
    const testing::TempDir dir;
    testing::write_file(dir.path() + "/old", old_content);
    const PlanResult result = plan_rebuild(index_of(dir, new_content), dir.path() + "/old");
    ASSERT_TRUE(result.plan.has_value());
    for (const std::uint64_t prefix :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{70000}, std::uint64_t{1U << 20U},
          std::uint64_t{new_content.size() - 1}, std::uint64_t{new_content.size()}}) {
        const std::vector<Segment> rest = result.plan->from(prefix);
        // Only the full-length prefix may leave nothing. A segment that the prefix cuts has to be
        // trimmed to start exactly there, and a Local one must move its old_offset by the same
        // amount, or the bytes compared next would be shifted.
        ASSERT_TRUE(rest.empty() || rest.front().offset == prefix) << prefix;
        EXPECT_EQ(new_content.substr(0, prefix) + apply(rest, old_content, new_content),
                  new_content)
            << prefix;
    }
}

TEST(RebuildPlan, an_unreadable_old_file_or_a_stop_gives_no_plan) {
    const testing::TempDir dir;
    const ChunkIndex index = index_of(dir, random_bytes(1U << 20U, 5));
    EXPECT_EQ(plan_rebuild(index, dir.path() + "/missing").failure, PlanFailure::OldFileUnreadable);
    testing::write_file(dir.path() + "/old", random_bytes(1U << 20U, 6));
    // Set before the call, so the result does not depend on timing. The old file is readable here,
    // which leaves the stop as the one reason for having no plan.
    const std::atomic<bool> stop{true};
    const PlanResult stopped = plan_rebuild(index, dir.path() + "/old", &stop);
    EXPECT_FALSE(stopped.plan.has_value());
    EXPECT_EQ(stopped.failure, PlanFailure::Stopped);
}

// Small chunks all alike: the chunker cuts zeros every 64 bytes, so the old and the new file are
// 131,072 copies of one chunk. Every new chunk is served by the first old one; each of the
// 131,072 old chunks that follow must not walk the whole group again.
Params sixty_four_byte_chunks() {
    Params params = kDefaultParams;
    params.min_size = 64;
    params.avg_size = 64;
    params.max_size = 64;
    return params;
}

TEST(RebuildPlan, many_identical_chunks_are_planned_from_the_first_old_copy) {
    const std::string zeros(8U << 20U, '\0');
    const testing::TempDir dir;
    testing::write_file(dir.path() + "/old", zeros);
    // Built by hand: the records share one digest, so 64 bytes are hashed instead of 131,072
    // chunks.
    ChunkIndex index;
    index.params = sixty_four_byte_chunks();
    index.file_size = zeros.size();
    const Sha256Digest digest = sha256_of(std::as_bytes(std::span(zeros.data(), 64)));
    index.chunks.assign(zeros.size() / 64, ChunkRecord{64, digest});
    // One chunk of the new file that the old one lacks, among the identical ones.
    index.chunks[1000].sha256[0] ^= 1U;

    const PlanResult result = plan_rebuild(index, dir.path() + "/old");
    ASSERT_TRUE(result.plan.has_value());
    EXPECT_EQ(result.plan->remote_bytes, 64U);
    EXPECT_EQ(result.plan->local_bytes, zeros.size() - 64U);
    for (const Segment& segment : result.plan->segments) {
        if (segment.source == Segment::Source::Local) {
            EXPECT_EQ(segment.old_offset, 0U) << segment.offset;
        } else {
            EXPECT_EQ(segment.offset, 1000U * 64U);
        }
    }
}

TEST(RebuildPlan, the_old_files_chunking_hears_a_stop_within_a_block) {
    // 4 MiB are one block, of 65,536 chunks.
    const testing::TempDir dir;
    testing::write_file(dir.path() + "/old", std::string(4U << 20U, '\0'));
    // The visitor raises the flag itself on the first chunk, so no second thread is needed. A flag
    // looked at only between blocks would let all 65,536 chunks through, far above the 1024
    // allowed below.
    std::atomic<bool> stop{false};
    std::size_t visits = 0;
    const ChunkFileResult result = chunk_file(
        dir.path() + "/old", sixty_four_byte_chunks(),
        [&](std::uint64_t, const ChunkRecord&) {
            ++visits;
            stop.store(true);
        },
        WholeDigest::Skip, &stop);
    EXPECT_EQ(result.kind, ChunkFileResult::Kind::Stopped);
    EXPECT_LE(visits, 1024U) << "the stop was heard only after " << visits << " chunks";
}

}  // namespace
}  // namespace ostrel::chunk
