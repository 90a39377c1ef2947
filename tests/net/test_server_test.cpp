// The loopback test server's range answers and its log, checked with the curl command-line tool so
// that the server is held to what a real client sees rather than to our own HTTP client.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child.h"
#include "support/test_server.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCurl = "/usr/bin/curl";

std::string pattern_slice(std::uint64_t first, std::uint64_t count) {
    std::string bytes;
    for (std::uint64_t i = 0; i < count; ++i)
        bytes.push_back(static_cast<char>(pattern_byte(first + i)));
    return bytes;
}

struct Answer {
    std::string status_and_range;  // "206 bytes 10-19/1000"
    std::string body;
};

Answer curl_get(const TempDir& dir, const std::string& url, const std::vector<std::string>& extra) {
    const std::string out = dir.path() + "/body";
    std::vector<std::string> args{"-s", "-o", out, "-w", "%{http_code} %header{content-range}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    const ChildResult result = run_child(kCurl, args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return {result.out, read_file(out)};
}

TEST(TestServer, answers_one_range_as_a_static_file_server_does_and_logs_it) {
    constexpr std::uint64_t kSize = 1000;
    Response ignoring = generated(kSize);
    ignoring.ranges = Response::Ranges::Ignore;
    Response elsewhere = generated(kSize);
    elsewhere.range_served_from = 0;
    TestServer server(routes({{"/file", generated(kSize)},
                              {"/ignoring", ignoring},
                              {"/elsewhere", elsewhere},
                              {"/missing-range", with_status(404)}}));
    struct Case {
        const char* path;
        const char* range;
        const char* expected;  // status and Content-Range
        std::uint64_t first;
        std::uint64_t count;
    };
    const Case cases[] = {
        {"/file", "bytes=10-19", "206 bytes 10-19/1000", 10, 10},
        {"/file", "bytes=990-", "206 bytes 990-999/1000", 990, 10},
        {"/file", "bytes=995-5000", "206 bytes 995-999/1000", 995, 5},
        {"/file", "bytes=-5", "206 bytes 995-999/1000", 995, 5},
        {"/file", "bytes=1000-", "416 bytes */1000", 0, 0},
        {"/file", "bytes=0-1,5-6", "200 ", 0, kSize},  // several ranges: the whole body
        {"/file", "bytes=9-3", "200 ", 0, kSize},      // malformed: the whole body
        {"/ignoring", "bytes=10-19", "200 ", 0, kSize},
        {"/elsewhere", "bytes=500-", "206 bytes 0-999/1000", 0, kSize},
        {"/missing-range", "bytes=0-", "404 ", 0, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.range);
        const Answer answer =
            curl_get(dir, server.base_url() + c.path, {"-H", std::string("Range: ") + c.range});
        EXPECT_EQ(answer.status_and_range, c.expected);
        if (std::string(c.path) != "/missing-range") {
            EXPECT_EQ(answer.body, pattern_slice(c.first, c.count));
        }
    }

    const std::vector<Served> served = server.served();
    ASSERT_EQ(served.size(), std::size(cases));
    for (std::size_t i = 0; i < served.size(); ++i) {
        SCOPED_TRACE(cases[i].range);
        EXPECT_EQ(served[i].request.headers.at("range"), cases[i].range);
        EXPECT_EQ(std::to_string(served[i].status) + " " + served[i].content_range,
                  cases[i].expected);
        EXPECT_EQ(served[i].body_bytes_sent, cases[i].count);
        EXPECT_TRUE(served[i].whole);
    }
}

TEST(TestServer, misbehaviour_counts_the_bytes_of_the_slice_and_the_log_shows_it_cut_short) {
    Response dropping = generated(1000);
    dropping.close_after_bytes = 50;
    dropping.reset = true;
    TestServer server(routes({{"/file", dropping}}));
    TempDir dir;
    const std::string out = dir.path() + "/body";
    const ChildResult result =
        run_child(kCurl, {"-s", "-o", out, "-r", "100-", server.base_url() + "/file"});
    EXPECT_NE(result.exit_code, 0) << "curl saw the whole answer";
    EXPECT_EQ(read_file(out), pattern_slice(100, 50));
    const std::vector<Served> served = server.served();
    ASSERT_EQ(served.size(), 1U);
    EXPECT_EQ(served[0].content_range, "bytes 100-999/1000");
    EXPECT_EQ(served[0].body_bytes_sent, 50U);
    EXPECT_FALSE(served[0].whole);
}

TEST(TestServer, counts_the_requests_it_answers_at_the_same_time) {
    const Handler files =
        routes({{"/a", text("a")}, {"/b", text("b")}, {"/c", text("c")}, {"/d", text("d")}});
    TempDir dir;
    const std::string out = dir.path() + "/out";
    {
        // One after another over one connection: never more than one at a time, however slow.
        TestServer server(delayed(files, 50ms));
        const std::string base = server.base_url();
        ASSERT_EQ(
            run_child(kCurl, {"-s", "-o", out, base + "/a", "-o", out, base + "/b"}).exit_code, 0);
        EXPECT_EQ(server.peak_in_flight(), 1);
        EXPECT_EQ(server.served().size(), 2U);
    }
    // Four at once: the server holds the answers until all four are waiting.
    TestServer server(gathered(files, 4));
    const std::string base = server.base_url();
    std::vector<std::string> args{"-s", "--parallel", "--parallel-immediate", "--parallel-max",
                                  "4"};
    for (const char* name : {"a", "b", "c", "d"}) {
        args.insert(args.end(), {"-o", out + name, base + "/" + name});
    }
    ASSERT_EQ(run_child(kCurl, args).exit_code, 0);
    EXPECT_EQ(server.peak_in_flight(), 4);
    EXPECT_EQ(read_file(out + "d"), "d");
}

}  // namespace
}  // namespace ostrel::testing
