#include "net/source_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

#include "support/test_server.h"

namespace ostrel::net {
namespace {

using namespace std::chrono_literals;
using testing::generated;
using testing::Response;
using testing::TestServer;
using testing::with_status;

constexpr std::uint64_t kSize = 3U << 20U;
constexpr const char* kObject = "/downloads/assets/world.pak";

struct Fetched {
    TransferResult result;
    int answers = 0;
    std::string body;
};

PoolOptions quick_judging() {
    PoolOptions options;
    // Judged soon, so that a test waits for the move and not for the defaults.
    options.judge_after = 200ms;
    options.stall_after = 300ms;
    return options;
}

// Runs the requests at once through the pool until all have ended.
std::vector<Fetched> fetch_all(SourcePool& pool, const std::vector<TransferRequest>& requests,
                               std::vector<SourcePool::Id>* ids = nullptr) {
    std::vector<Fetched> fetched(requests.size());
    std::map<SourcePool::Id, std::size_t> index;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        Fetched& one = fetched[i];
        TransferSinks sinks;
        sinks.on_answer = [&one](const Answer&) {
            ++one.answers;
            return BodyControl::Continue;
        };
        sinks.on_chunk = [&one](std::span<const std::byte> chunk) {
            one.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return BodyControl::Continue;
        };
        const SourcePool::Id id = pool.start(requests[i], std::move(sinks));
        if (ids != nullptr) ids->push_back(id);
        index[id] = i;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pool.running() > 0 && std::chrono::steady_clock::now() < deadline) {
        for (auto& [id, result] : pool.step(50ms)) fetched[index.at(id)].result = result;
    }
    EXPECT_EQ(pool.running(), 0U);
    return fetched;
}

TransferRequest object(const std::string& base, const std::string& path = kObject) {
    TransferRequest request;
    request.url = base + path;
    return request;
}

std::string pattern_text(std::uint64_t size) {
    std::string bytes;
    bytes.reserve(size);
    for (std::uint64_t i = 0; i < size; ++i)
        bytes.push_back(static_cast<char>(testing::pattern_byte(i)));
    return bytes;
}

// The first byte a request asked for with "bytes=N-", or nullopt without a range.
std::optional<std::uint64_t> range_start(const testing::Request& request) {
    const auto found = request.headers.find("range");
    if (found == request.headers.end()) return std::nullopt;
    return std::stoull(found->second.substr(6));
}

struct BadSource {
    const char* name;
    // The answer of the failing source to the object; nullopt for a port that refuses.
    std::optional<Response> answer;
    // Where the good source must continue: from zero, or from a byte inside the file.
    bool continued_inside = false;
    // Failed, rather than only slow: no more work for it in this run.
    bool set_aside = true;
};

void PrintTo(const BadSource& c, std::ostream* out) {
    *out << c.name;
}

Response stopping_in_the_middle() {
    Response answer = generated(kSize);
    answer.close_after_bytes = kSize / 2;
    answer.reset = true;
    return answer;
}

Response stalling() {
    Response answer = generated(kSize);
    answer.stall_at_bytes = kSize / 4;
    answer.stall_for = 30s;
    return answer;
}

class FailingSource : public ::testing::TestWithParam<BadSource> {};

// The update server fails in its own way; the mirror (below a path of its own) serves the file,
// from the byte where the update server left it.
TEST_P(FailingSource, the_other_source_finishes_the_file_from_where_it_was_left) {
    const BadSource& bad = GetParam();
    std::optional<TestServer> failing;
    std::string failing_base = "http://127.0.0.1:" + std::to_string(testing::unused_port());
    if (bad.answer) {
        failing.emplace([answer = *bad.answer](const testing::Request&) { return answer; });
        failing_base = failing->base_url();
    }
    TestServer good(testing::routes({{std::string("/mirror") + kObject, generated(kSize)}}));
    std::vector<std::string> told;
    SourcePool pool({failing_base, good.base_url() + "/mirror/"}, quick_judging(),
                    [&told](std::string line) { told.push_back(std::move(line)); });

    const std::vector<Fetched> fetched = fetch_all(pool, {object(failing_base)});
    ASSERT_EQ(fetched[0].result.kind, GetResult::Kind::Complete) << fetched[0].result.error;
    EXPECT_EQ(fetched[0].answers, 1);
    EXPECT_TRUE(fetched[0].body == pattern_text(kSize));

    const std::vector<testing::Request> asked = good.requests();
    ASSERT_EQ(asked.size(), 1U);
    const std::optional<std::uint64_t> from = range_start(asked[0]);
    if (bad.continued_inside) {
        ASSERT_TRUE(from.has_value());
        EXPECT_GT(*from, 0U);
        EXPECT_LE(*from, kSize / 2);
        EXPECT_EQ(fetched[0].result.body_bytes, kSize)
            << "every byte came once, part from each source";
    } else {
        EXPECT_FALSE(from.has_value());
    }
    const std::vector<SourceReport> report = pool.report();
    EXPECT_EQ(report[0].set_aside, bad.set_aside);
    EXPECT_FALSE(report[1].set_aside);
    // The run log hears of the failover and of where the file came from.
    const auto mentions = [&told](const std::string& part) {
        return std::any_of(told.begin(), told.end(), [&part](const std::string& line) {
            return line.find(part) != std::string::npos;
        });
    };
    EXPECT_TRUE(mentions("downloads/assets/world.pak: " + failing_base));
    EXPECT_TRUE(mentions("downloads/assets/world.pak: from " + good.base_url() + "/mirror"));
}

INSTANTIATE_TEST_SUITE_P(Sources, FailingSource,
                         ::testing::Values(BadSource{"refuses", std::nullopt, false},
                                           BadSource{"answers_503", with_status(503), false},
                                           BadSource{"answers_404", with_status(404), false},
                                           BadSource{"stops_in_the_middle",
                                                     stopping_in_the_middle(), true},
                                           BadSource{"stalls", stalling(), true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A source far slower than another one already measured gives its transfer away, with a range.
TEST(SourcePool, a_crawling_transfer_moves_to_the_faster_source) {
    Response dripping = generated(kSize);
    dripping.drip_bytes = 4096;
    dripping.drip_interval = 20ms;
    TestServer slow([dripping](const testing::Request&) { return dripping; });
    TestServer fast(testing::routes(
        {{kObject, generated(kSize)}, {"/downloads/small.bin", generated(512 * 1024)}}));
    SourcePool pool({slow.base_url(), fast.base_url()}, quick_judging());

    // The first transfer goes to the update server, the second measures the mirror.
    const std::vector<Fetched> fetched =
        fetch_all(pool, {object(slow.base_url()), object(slow.base_url(), "/downloads/small.bin")});
    ASSERT_EQ(fetched[0].result.kind, GetResult::Kind::Complete) << fetched[0].result.error;
    EXPECT_TRUE(fetched[0].body == pattern_text(kSize));
    std::optional<std::uint64_t> moved_from;
    for (const testing::Request& request : fast.requests()) {
        if (request.target == kObject) moved_from = range_start(request);
    }
    ASSERT_TRUE(moved_from.has_value());
    EXPECT_GT(*moved_from, 0U);
    EXPECT_LT(*moved_from, kSize);
    // Slow is not failed: it stays in the pool, only with less work.
    EXPECT_FALSE(pool.report()[0].set_aside);
}

// Bytes that fail the manifest's digest: their source is not asked for that object again but
// keeps serving the others; a second object with other bytes sets it aside for the run.
TEST(SourcePool, a_source_that_served_other_bytes_gets_no_more_of_that_object) {
    TestServer other_bytes(
        [](const testing::Request&) { return testing::text(std::string(1000, 'x')); });
    TestServer good(testing::routes({{"/downloads/one", generated(1000)},
                                     {"/downloads/two", generated(1000)},
                                     {"/downloads/three", generated(1000)}}));
    PoolOptions never_measured;
    // Sources stay unmeasured, so each transfer goes to the first source that may serve it.
    never_measured.measured_bytes = UINT64_MAX;
    never_measured.measured_after = std::chrono::hours(1);
    SourcePool pool({other_bytes.base_url(), good.base_url()}, never_measured);
    const std::string base = other_bytes.base_url();
    const auto fetch = [&](const std::string& path) {
        std::vector<SourcePool::Id> ids;
        std::vector<Fetched> fetched = fetch_all(pool, {object(base, path)}, &ids);
        EXPECT_EQ(fetched[0].result.kind, GetResult::Kind::Complete);
        return std::pair{ids[0], fetched[0].body};
    };
    const auto [first, first_body] = fetch("/downloads/one");
    ASSERT_EQ(first_body, std::string(1000, 'x'));
    pool.distrust(first);
    EXPECT_TRUE(fetch("/downloads/one").second == pattern_text(1000));
    const auto [second, second_body] = fetch("/downloads/two");
    EXPECT_EQ(second_body, std::string(1000, 'x')) << "one broken copy set the source aside";
    EXPECT_FALSE(pool.report()[0].set_aside);
    pool.distrust(second);
    EXPECT_TRUE(pool.report()[0].set_aside);
    EXPECT_TRUE(fetch("/downloads/three").second == pattern_text(1000));
    EXPECT_EQ(other_bytes.requests().size(), 2U);
}

// A copy that came in parts from two sources and fails the digest says nothing of which one
// was wrong: the next copy comes whole from one source, and its mismatch names that source.
TEST(SourcePool, a_mixed_copy_that_failed_comes_whole_from_one_source_next) {
    std::atomic<int> asked{0};
    TestServer breaking([&asked](const testing::Request&) {
        return ++asked == 1 ? stopping_in_the_middle() : generated(kSize);
    });
    TestServer other_bytes(
        [](const testing::Request&) { return testing::text(std::string(kSize, 'x')); });
    SourcePool pool({breaking.base_url(), other_bytes.base_url()}, quick_judging());
    const auto fetch = [&] {
        std::vector<SourcePool::Id> ids;
        std::vector<Fetched> fetched = fetch_all(pool, {object(breaking.base_url())}, &ids);
        EXPECT_EQ(fetched[0].result.kind, GetResult::Kind::Complete) << fetched[0].result.error;
        return std::pair{ids[0], fetched[0].body == pattern_text(kSize)};
    };
    const auto [mixed, mixed_right] = fetch();
    EXPECT_FALSE(mixed_right);
    EXPECT_TRUE(pool.distrust(mixed));
    // The update server broke off and is set aside: the mirror gives the next copy whole.
    const auto [whole, whole_right] = fetch();
    EXPECT_FALSE(whole_right);
    const std::vector<testing::Request> mirror_asked = other_bytes.requests();
    ASSERT_EQ(mirror_asked.size(), 2U);
    EXPECT_TRUE(range_start(mirror_asked[0]).has_value());
    EXPECT_FALSE(range_start(mirror_asked[1]).has_value());
    EXPECT_TRUE(pool.distrust(whole)) << "the update server may still serve it right";
    // Only the update server is left for the object, set aside or not.
    const auto [last, last_right] = fetch();
    EXPECT_TRUE(last_right);
    EXPECT_EQ(other_bytes.requests().size(), 2U);
}

// Only when no source can serve the file does the transfer fail; an object that every source
// answers 404 for is missing, and no source is blamed for it.
TEST(SourcePool, fails_only_when_every_source_failed_and_blames_none_for_a_missing_object) {
    TestServer one(testing::routes({}));
    TestServer two(testing::routes({}));
    SourcePool pool({one.base_url(), two.base_url()});
    const std::vector<Fetched> fetched = fetch_all(pool, {object(one.base_url())});
    EXPECT_EQ(fetched[0].result.kind, GetResult::Kind::RequestFailed);
    EXPECT_EQ(fetched[0].result.status, 404);
    EXPECT_EQ(one.requests().size(), 1U);
    EXPECT_EQ(two.requests().size(), 1U);
    for (const SourceReport& source : pool.report()) EXPECT_FALSE(source.set_aside) << source.base;

    TestServer down([](const testing::Request&) { return with_status(503); });
    SourcePool alone({down.base_url()});
    const std::vector<Fetched> failed = fetch_all(alone, {object(down.base_url())});
    EXPECT_EQ(failed[0].result.kind, GetResult::Kind::RequestFailed);
    EXPECT_TRUE(failed[0].result.transient);
    // A pool of one source asks it again on the next attempt, as the install's retries expect.
    fetch_all(alone, {object(down.base_url())});
    EXPECT_EQ(down.requests().size(), 2U);
}

TEST(SourceLabel, leaves_out_user_name_and_password) {
    EXPECT_EQ(source_label("https://user:secret@m.example/base"), "https://m.example/base");
    EXPECT_EQ(source_label("https://m.example/a@b"), "https://m.example/a@b");
    EXPECT_EQ(source_label("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
}

}  // namespace
}  // namespace ostrel::net
