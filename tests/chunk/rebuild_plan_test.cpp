#include "chunk/rebuild_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/random_bytes.h"
#include "support/test_server.h"

namespace ostrel::chunk {
namespace {

using testing::random_bytes;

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
    for (const Segment& s : segments) {
        out += s.source == Segment::Source::Local ? old_content.substr(s.old_offset, s.length)
                                                  : new_content.substr(s.offset, s.length);
    }
    return out;
}

std::string rewrite_blocks(std::string content, std::size_t blocks, std::size_t block_size) {
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t at = (content.size() / blocks) * i + 12345;
        content.replace(at, block_size, random_bytes(block_size, 100 + i));
    }
    return content;
}

TEST(RebuildPlan, rebuilds_the_new_file_and_asks_only_for_what_changed) {
    const std::string old_content = random_bytes(8U << 20U, 1);
    const std::size_t at = old_content.size() * 2 / 5;
    struct Case {
        const char* name;
        std::string new_content;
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
    const std::atomic<bool> stop{true};
    const PlanResult stopped = plan_rebuild(index, dir.path() + "/old", &stop);
    EXPECT_FALSE(stopped.plan.has_value());
    EXPECT_EQ(stopped.failure, PlanFailure::Stopped);
}

}  // namespace
}  // namespace ostrel::chunk
