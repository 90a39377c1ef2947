#include "net/transfers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/rate_limiter.h"
#include "support/test_server.h"

namespace ostrel::net {
namespace {

using namespace std::chrono_literals;
using testing::generated;
using testing::Response;
using testing::TestServer;
using testing::text;
using testing::with_status;

struct Outcome {
    TransferResult result;
    std::optional<Answer> answer;
    std::string body;
};

// Runs every request at once through one set until all have ended.
std::vector<Outcome> run_all(TransferSet& set, const std::vector<TransferRequest>& requests) {
    std::vector<Outcome> outcomes(requests.size());
    std::map<TransferSet::Id, std::size_t> index;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        Outcome& outcome = outcomes[i];
        TransferSinks sinks;
        sinks.on_answer = [&outcome](const Answer& answer) {
            outcome.answer = answer;
            return BodyControl::Continue;
        };
        sinks.on_chunk = [&outcome](std::span<const std::byte> chunk) {
            outcome.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return BodyControl::Continue;
        };
        index[set.start(requests[i], std::move(sinks))] = i;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (set.running() > 0 && std::chrono::steady_clock::now() < deadline) {
        for (auto& [id, result] : set.step(100ms)) outcomes[index.at(id)].result = result;
    }
    EXPECT_EQ(set.running(), 0U);
    return outcomes;
}

std::string pattern(std::uint64_t first, std::uint64_t count) {
    std::string bytes;
    for (std::uint64_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<char>(testing::pattern_byte(first + i)));
    }
    return bytes;
}

TEST(TransferSet, range_answers_say_whether_they_continue_where_asked) {
    constexpr std::uint64_t kSize = 300 * 1024;
    Response ignoring = generated(kSize);
    ignoring.ranges = Response::Ranges::Ignore;
    Response elsewhere = generated(kSize);
    elsewhere.range_served_from = 1000;
    TestServer server(testing::routes(
        {{"/file", generated(kSize)}, {"/ignoring", ignoring}, {"/elsewhere", elsewhere}}));
    struct Case {
        const char* path;
        std::optional<ByteRange> range;
        long status;
        bool as_asked;
        std::uint64_t first;
        std::uint64_t count;
    };
    const std::vector<Case> cases{
        {"/file", std::nullopt, 200, false, 0, kSize},
        {"/file", ByteRange{100000, std::nullopt}, 206, true, 100000, kSize - 100000},
        {"/file", ByteRange{10, 19}, 206, true, 10, 10},
        {"/ignoring", ByteRange{100000, std::nullopt}, 200, false, 0, kSize},
        {"/elsewhere", ByteRange{100000, std::nullopt}, 206, false, 1000, kSize - 1000},
    };
    std::vector<TransferRequest> requests;
    for (const Case& c : cases) {
        TransferRequest request;
        request.url = server.base_url() + c.path;
        request.range = c.range;
        requests.push_back(request);
    }
    TransferSet set;
    const std::vector<Outcome> outcomes = run_all(set, requests);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].path) + " #" + std::to_string(i));
        const Outcome& outcome = outcomes[i];
        ASSERT_EQ(outcome.result.kind, GetResult::Kind::Complete) << outcome.result.error;
        ASSERT_TRUE(outcome.answer.has_value());
        EXPECT_EQ(outcome.answer->status, cases[i].status);
        EXPECT_EQ(outcome.answer->range_as_asked, cases[i].as_asked);
        EXPECT_EQ(outcome.result.body_bytes, cases[i].count);
        EXPECT_TRUE(outcome.body == pattern(cases[i].first, cases[i].count));
    }
    // Only the transfers that asked for a range sent one, each its own.
    std::multiset<std::string> ranges;
    for (const testing::Served& served : server.served()) {
        const auto range = served.request.headers.find("range");
        ranges.insert(range == served.request.headers.end() ? "-" : range->second);
    }
    EXPECT_EQ(ranges, (std::multiset<std::string>{"-", "bytes=100000-", "bytes=10-19",
                                                  "bytes=100000-", "bytes=100000-"}));
}

TEST(TransferSet, runs_transfers_side_by_side_and_reuses_their_connections) {
    std::map<std::string, Response> files;
    for (int i = 0; i < 16; ++i) {
        files["/f" + std::to_string(i)] = text("file " + std::to_string(i));
    }
    // The first eight answers wait until eight requests are there together.
    TestServer server(testing::gathered(testing::routes(files), 8));
    TransferSet set(TransferOptions{8, 0});
    for (int batch = 0; batch < 2; ++batch) {
        std::vector<TransferRequest> requests;
        for (int i = 0; i < 8; ++i) {
            TransferRequest request;
            request.url = server.base_url() + "/f" + std::to_string(batch * 8 + i);
            requests.push_back(request);
        }
        const std::vector<Outcome> outcomes = run_all(set, requests);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(outcomes[i].body, "file " + std::to_string(batch * 8 + i));
        }
    }
    EXPECT_EQ(server.peak_in_flight(), 8);
    EXPECT_EQ(server.connections_accepted(), 8) << "the second batch reused the first's";
}

TEST(TransferSet, failures_say_whether_asking_again_may_help) {
    Response dropped = generated(512 * 1024);
    dropped.close_after_bytes = 100 * 1024;
    dropped.reset = true;
    TestServer server(testing::routes({{"/busy", with_status(503)},
                                       {"/missing", with_status(404)},
                                       {"/dropped", dropped},
                                       {"/fine", text("fine")}}));
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/file";
    struct Case {
        std::string url;
        GetResult::Kind kind;
        bool transient;
        long status;
    };
    const std::vector<Case> cases{
        {server.base_url() + "/busy", GetResult::Kind::RequestFailed, true, 503},
        {server.base_url() + "/missing", GetResult::Kind::RequestFailed, false, 404},
        {server.base_url() + "/dropped", GetResult::Kind::BodyFailed, true, 200},
        {refused, GetResult::Kind::RequestFailed, true, 0},
        {"http://nothing.invalid/file", GetResult::Kind::RequestFailed, false, 0},
        {server.base_url() + "/fine", GetResult::Kind::Complete, false, 200},
    };
    std::vector<TransferRequest> requests;
    for (const Case& c : cases) requests.push_back(TransferRequest{c.url, {}, {}, {}});
    TransferSet set;
    const std::vector<Outcome> outcomes = run_all(set, requests);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].url);
        EXPECT_EQ(outcomes[i].result.kind, cases[i].kind) << outcomes[i].result.error;
        EXPECT_EQ(outcomes[i].result.transient, cases[i].transient);
        EXPECT_EQ(outcomes[i].result.status, cases[i].status);
    }
}

TEST(TransferSet, revalidation_asks_caches_to_check_with_the_origin) {
    TestServer server(testing::routes({{"/f", text("f")}}));
    TransferSet set;
    run_all(set, {TransferRequest{server.base_url() + "/f", {}, Freshness::Any, {}},
                  TransferRequest{server.base_url() + "/f", {}, Freshness::Revalidate, {}}});
    std::multiset<std::string> seen;
    for (const testing::Request& request : server.requests()) {
        const auto header = request.headers.find("cache-control");
        seen.insert(header == request.headers.end() ? "-" : header->second);
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"-", "no-cache"}));
}

TEST(RateLimiter, lets_through_no_more_than_the_rate_over_any_span_plus_one_burst) {
    using Clock = RateLimiter::Clock;
    for (const std::uint64_t rate : {std::uint64_t{10 * 1024}, std::uint64_t{1 << 20}}) {
        SCOPED_TRACE(rate);
        const Clock::time_point start{};
        RateLimiter limiter(rate, start);
        // Eight transfers offer pieces as fast as they are allowed, for 20 simulated seconds.
        const std::uint64_t piece = limiter.piece_size(65536);
        std::vector<std::pair<double, std::uint64_t>> taken;  // when, how much
        Clock::time_point now = start;
        while (now - start < 20s) {
            for (int transfer = 0; transfer < 8; ++transfer) {
                if (!limiter.may_take(now)) break;
                limiter.take(piece, now);
                taken.emplace_back(std::chrono::duration<double>(now - start).count(), piece);
            }
            now += std::max<Clock::duration>(limiter.wait(now), 1ms);
        }
        // Over every 10 s window: within 10 % of the rate, and not far under it either.
        for (double from = 0.0; from + 10.0 <= 20.0; from += 0.5) {
            std::uint64_t bytes = 0;
            for (const auto& [when, count] : taken) {
                if (when >= from && when < from + 10.0) bytes += count;
            }
            const double expected = 10.0 * static_cast<double>(rate);
            EXPECT_LE(static_cast<double>(bytes), expected * 1.1) << "from " << from;
            EXPECT_GE(static_cast<double>(bytes), expected * 0.9) << "from " << from;
        }
    }
    RateLimiter unlimited(0);
    EXPECT_TRUE(unlimited.may_take(Clock::now()));
    EXPECT_EQ(unlimited.piece_size(65536), 65536U);
}

}  // namespace
}  // namespace ostrel::net
