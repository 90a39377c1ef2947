/*
 * Runs the HTTP client against small local servers and checks what it reports and what it passes
 * on. A GET pushes the body through a sink in chunks and returns a kind: Complete, Stopped by a
 * callback, RequestFailed before a usable answer, or BodyFailed once the body has begun. Failed
 * requests name the URL in their error, and error pages do not reach the sink. One client keeps
 * its connection between requests, so tests that count connections share a client, while the
 * others take a new one for each fetch.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/env.h"
#include "support/test_server.h"

namespace ostrel::net {
namespace {

using namespace std::chrono_literals;
using testing::generated;
using testing::redirect_to;
using testing::Request;
using testing::Response;
using testing::TestServer;
using testing::text;
using testing::with_status;

// What one GET produced: the client's verdict next to everything the sink saw. The body may be
// partly filled when the result is a failure, so kind has to be checked first.
struct Fetched {
    GetResult result;
    std::string body;
    std::size_t chunks = 0;
    std::size_t largest_chunk = 0;
};

// The sink always asks for more, so a result of Stopped cannot come from here; tests of stopping
// call get() themselves.
Fetched fetch(HttpClient& client, const std::string& url, const Limits& limits = {}) {
    Fetched fetched;
    fetched.result = client.get(url, limits, [&](std::span<const std::byte> chunk) {
        fetched.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        ++fetched.chunks;
        fetched.largest_chunk = std::max(fetched.largest_chunk, chunk.size());
        return BodyControl::Continue;
    });
    return fetched;
}

// Uses a client of its own that is gone afterwards, so no connection is carried over from one
// fetch to the next.
Fetched fetch(const std::string& url, const Limits& limits = {}) {
    HttpClient client;
    return fetch(client, url, limits);
}

TEST(HttpClient, streams_whole_body_in_chunks_of_at_most_64_kib) {
    // The odd 12345 bytes keep the size from being a multiple of the chunk limit, so the last
    // chunk is a partial one.
    const std::uint64_t size = 3 * 1024 * 1024 + 12345;
    struct Case {
        const char* name;
        bool chunked;
    };
    for (const Case& c : {Case{"content-length", false}, Case{"chunked", true}}) {
        SCOPED_TRACE(c.name);
        Response response = generated(size);
        response.chunked = c.chunked;
        TestServer server(testing::routes({{"/big", response}}));
        const Fetched fetched = fetch(server.base_url() + "/big");
        ASSERT_EQ(fetched.result.kind, GetResult::Kind::Complete) << fetched.result.error;
        EXPECT_EQ(fetched.body.size(), size);
        // Comparing digests keeps a failure message short where comparing the bodies would print
        // megabytes.
        EXPECT_EQ(testing::sha256_hex(fetched.body), testing::pattern_sha256_hex(size));
        EXPECT_LE(fetched.largest_chunk, kMaxChunk);
        // With chunks of 64 KiB at most, 3158073 bytes need at least 48 full ones and a rest. The
        // division rounds down to 48, so the bound holds however the data is split.
        EXPECT_GE(fetched.chunks, size / kMaxChunk);
    }
}

TEST(HttpClient, empty_body_completes_without_chunks) {
    TestServer server(testing::routes({{"/empty", text("")}}));
    const Fetched fetched = fetch(server.base_url() + "/empty");
    EXPECT_EQ(fetched.result.kind, GetResult::Kind::Complete);
    EXPECT_EQ(fetched.chunks, 0U);
}

TEST(HttpClient, sends_only_the_host_header) {
    TestServer server(testing::routes({{"/plain", text("ok")}}));
    ASSERT_EQ(fetch(server.base_url() + "/plain").result.kind, GetResult::Kind::Complete);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    std::vector<std::string> names;
    for (const auto& [name, value] : requests[0].headers) names.push_back(name);
    // The whole list is compared, so any header a library adds by itself, such as User-Agent or
    // Accept, makes this fail.
    EXPECT_EQ(names, std::vector<std::string>{"host"});
    // The port is part of the value because the server does not listen on the default port of
    // http.
    EXPECT_EQ(requests[0].headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
}

// /hop/{n}/{k} redirects to /hop/{n}/{k+1} until k reaches n.
Response hops(const Request& request) {
    int total = 0;
    int at = 0;
    // Both numbers have to be read; any other target gets a 404 instead of being taken for hop 0
    // of 0.
    if (std::sscanf(request.target.c_str(), "/hop/%d/%d", &total, &at) != 2)
        return with_status(404);
    if (at < total) {
        return redirect_to("/hop/" + std::to_string(total) + "/" + std::to_string(at + 1));
    }
    return text("arrived after " + std::to_string(at));
}

TEST(HttpClient, follows_four_redirects_and_fails_on_the_fifth) {
    TestServer server(hops);
    const std::string base = server.base_url();

    // From 0 to 4 the server sends four redirects, and the fifth request gets the text.
    const Fetched four = fetch(base + "/hop/4/0");
    ASSERT_EQ(four.result.kind, GetResult::Kind::Complete) << four.result.error;
    EXPECT_EQ(four.body, "arrived after 4");

    // The fifth redirect is the answer to /hop/5/4. The client stops there without asking for
    // /hop/5/5, which is why the error names the URL that sent the redirect and the body stays
    // empty.
    const Fetched five = fetch(base + "/hop/5/0");
    EXPECT_EQ(five.result.kind, GetResult::Kind::RequestFailed);
    EXPECT_EQ(five.result.error, base + "/hop/5/4: Too Many Redirects: reached max redirects (5)");
    EXPECT_EQ(five.body, "");
}

TEST(HttpClient, status_from_400_up_fails_the_request_naming_the_url_and_first_url) {
    TestServer server([](const Request& request) -> Response {
        if (request.target == "/moved") return redirect_to("/gone");
        if (request.target == "/broken") return with_status(500);
        Response missing = with_status(404);
        missing.body = "no such file";
        return missing;
    });
    const std::string base = server.base_url();
    struct Case {
        std::string path;
        std::string error;
    };
    // The error names the URL that gave the status. The first URL is added only when a redirect
    // led away from it, as with /moved, which ends at /gone.
    for (const Case& c : {
             Case{"/missing", base + "/missing: status code 404"},
             Case{"/broken", base + "/broken: status code 500"},
             Case{"/moved", base + "/gone: status code 404 (redirected from " + base + "/moved)"},
         }) {
        SCOPED_TRACE(c.path);
        const Fetched fetched = fetch(base + c.path);
        EXPECT_EQ(fetched.result.kind, GetResult::Kind::RequestFailed);
        EXPECT_EQ(fetched.result.error, c.error);
        EXPECT_EQ(fetched.body, "") << "an error page is never handed on as the body";
    }
}

TEST(HttpClient, refuses_redirects_to_other_protocols) {
    testing::TempDir dir;
    // The file exists and can be read, so a client that followed the redirect would return its
    // text and not just fail for another reason.
    testing::write_file(dir.path() + "/secret", "local file");
    TestServer server(testing::routes({
        {"/to-file", redirect_to("file://" + dir.path() + "/secret")},
        {"/to-ftp",
         redirect_to("ftp://127.0.0.1:" + std::to_string(testing::unused_port()) + "/x")},
    }));
    for (const char* path : {"/to-file", "/to-ftp"}) {
        SCOPED_TRACE(path);
        const Fetched fetched = fetch(server.base_url() + path);
        EXPECT_EQ(fetched.result.kind, GetResult::Kind::RequestFailed);
        // The wording tells a refusal from a failed attempt: nothing listens on the ftp port, so
        // trying it would end in an error too, but in a different one.
        EXPECT_NE(fetched.result.error.find(": Bad URL: "), std::string::npos)
            << fetched.result.error;
        EXPECT_EQ(fetched.body, "");
    }
}

TEST(HttpClient, time_limits_fail_before_and_during_the_body_differently) {
    Response slow_headers = text("late");
    slow_headers.delay_before_headers = 2s;
    // 64 pieces of 1 KiB, 50 ms apart, take about 3.2 s. Data keeps coming, so only the limit on
    // the whole exchange can end this transfer.
    Response dripping = generated(64 * 1024);
    dripping.drip_bytes = 1024;
    dripping.drip_interval = 50ms;  // about 3 s for the whole body
    // 100 KiB arrive at once, then nothing for 3 s: long enough for the stall limit while the
    // total of 20 s is far away.
    Response stalling = generated(256 * 1024);
    stalling.stall_at_bytes = 100 * 1024;
    stalling.stall_for = 3s;
    TestServer server(testing::routes(
        {{"/slow-headers", slow_headers}, {"/drip", dripping}, {"/stall", stalling}}));
    const std::string base = server.base_url();

    struct Case {
        const char* name;
        std::string path;
        Limits limits;
        GetResult::Kind kind;
        std::string error_start;
    };
    // The first value limits the whole exchange and the third a silence of the server. Each set
    // makes one of them short and leaves the other far too long to fire, so a case shows which
    // limit ended it.
    const Limits short_total{400ms, 5s, 10s};
    const Limits short_stall{20s, 5s, 400ms};
    for (const Case& c : {
             Case{"deadline before headers", "/slow-headers", short_total,
                  GetResult::Kind::RequestFailed, base + "/slow-headers: Timeout: "},
             Case{"deadline in body", "/drip", short_total, GetResult::Kind::BodyFailed,
                  "timed out reading response"},
             Case{"stall before headers", "/slow-headers", short_stall,
                  GetResult::Kind::RequestFailed, base + "/slow-headers: Timeout: "},
             Case{"stall in body", "/stall", short_stall, GetResult::Kind::BodyFailed,
                  "timed out reading response"},
         }) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        const Fetched fetched = fetch(base + c.path, c.limits);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(fetched.result.kind, c.kind);
        // rfind with position 0 matches only at the start of the text. Before the headers the
        // error begins with the URL; in the body it does not.
        EXPECT_EQ(fetched.result.error.rfind(c.error_start, 0), 0U) << fetched.result.error;
        EXPECT_NE(fetched.result.error.find("timed out"), std::string::npos);
        // Shorter than the 2 s of the slow headers, so the client must have given up by itself and
        // not waited for the server.
        EXPECT_LT(took, 1500ms);
    }
    // The whole-exchange deadline in the body reads exactly so.
    EXPECT_EQ(fetch(base + "/drip", short_total).result.error, "timed out reading response");
}

TEST(HttpClient, slow_consumer_is_not_taken_for_a_stalled_server) {
    // The first piece arrives alone, and the consumer then takes longer than the stall limit.
    Response paused = generated(512 * 1024);
    // The server's own pause of 100 ms is within the stall limit of 300 ms, so only the 500 ms
    // spent in the sink could be mistaken for a stall.
    paused.stall_at_bytes = 1000;
    paused.stall_for = 100ms;
    TestServer server(testing::routes({{"/big", paused}}));
    HttpClient client;
    bool slept = false;
    const GetResult result =
        client.get(server.base_url() + "/big", {10s, 5s, 300ms}, [&](std::span<const std::byte>) {
            if (!slept) std::this_thread::sleep_for(500ms);
            slept = true;
            return BodyControl::Continue;
        });
    EXPECT_EQ(result.kind, GetResult::Kind::Complete) << result.error;
}

TEST(HttpClient, dropped_connection_during_body_is_a_body_failure) {
    Response closed = generated(1024 * 1024);
    closed.close_after_bytes = 200 * 1024;
    Response reset = closed;
    reset.reset = true;
    reset.stall_at_bytes = 200 * 1024;  // let the client drain what came before the reset
    reset.stall_for = 200ms;
    TestServer server(testing::routes({{"/closed", closed}, {"/reset", reset}}));
    for (const char* path : {"/closed", "/reset"}) {
        SCOPED_TRACE(path);
        const Fetched fetched = fetch(server.base_url() + path);
        EXPECT_EQ(fetched.result.kind, GetResult::Kind::BodyFailed);
        EXPECT_EQ(fetched.result.error.rfind("Network Error: ", 0), 0U) << fetched.result.error;
        // An upper bound only: the client may have passed on less than the server sent before the
        // connection broke.
        EXPECT_LE(fetched.body.size(), 200U * 1024U);
    }
}

TEST(HttpClient, transport_failures_carry_the_fragments_the_wording_needs) {
    // The port was free when asked for, so connecting to it is refused at once.
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/manifest.json";
    const Fetched no_server = fetch(refused);
    EXPECT_EQ(no_server.result.kind, GetResult::Kind::RequestFailed);
    EXPECT_EQ(no_server.result.error.rfind(refused + ": Connection Failed: ", 0), 0U)
        << no_server.result.error;

    // The top-level name .invalid is reserved and never resolves. The URL has no port, yet the
    // error shows 80, the default of http.
    const Fetched no_name = fetch("http://nothing.invalid/manifest.json", {5s, 5s, 5s});
    EXPECT_EQ(no_name.result.kind, GetResult::Kind::RequestFailed);
    EXPECT_EQ(no_name.result.error.rfind("http://nothing.invalid/manifest.json: Dns Failed: "
                                         "resolve dns name 'nothing.invalid:80'",
                                         0),
              0U)
        << no_name.result.error;

    const Fetched bad = fetch("not a url at all");
    EXPECT_EQ(bad.result.kind, GetResult::Kind::RequestFailed);
    EXPECT_NE(bad.result.error.find(": Bad URL: "), std::string::npos) << bad.result.error;
}

TEST(HttpClient, connection_is_reused_across_requests_of_one_client) {
    TestServer server(testing::routes(
        {{"/a", text("first")}, {"/b", generated(300 * 1024)}, {"/c", text("third")}}));
    HttpClient client;
    // The second body is larger than one chunk. The connection can serve the next request only
    // when the body before it was read to its end.
    for (const char* path : {"/a", "/b", "/c", "/a"}) {
        ASSERT_EQ(fetch(client, server.base_url() + path).result.kind, GetResult::Kind::Complete);
    }
    EXPECT_EQ(server.connections_accepted(), 1);
    EXPECT_EQ(server.requests().size(), 4U);
}

TEST(HttpClient, sink_can_stop_the_transfer_and_the_client_stays_usable) {
    TestServer server(testing::routes({{"/big", generated(8 * 1024 * 1024)}, {"/a", text("ok")}}));
    HttpClient client;
    std::size_t received = 0;
    // Stop on the very first chunk: the sink must not be called again, so at most one chunk of the
    // 8 MiB is counted below.
    const GetResult stopped =
        client.get(server.base_url() + "/big", {}, [&](std::span<const std::byte> chunk) {
            received += chunk.size();
            return BodyControl::Stop;
        });
    EXPECT_EQ(stopped.kind, GetResult::Kind::Stopped);
    EXPECT_LE(received, kMaxChunk);

    // What was left of the stopped body must not turn up in the next answer of the same client.
    const Fetched after = fetch(client, server.base_url() + "/a");
    EXPECT_EQ(after.result.kind, GetResult::Kind::Complete);
    EXPECT_EQ(after.body, "ok");
}

TEST(HttpClient, body_start_comes_once_before_the_first_chunk_of_a_successful_answer) {
    TestServer server(testing::routes(
        {{"/big", generated(200 * 1024)}, {"/empty", text("")}, {"/moved", redirect_to("/big")}}));
    HttpClient client;
    struct Case {
        std::string path;
        int starts;
        GetResult::Kind kind;
    };
    // The start callback belongs to the final successful answer. /moved counts one start and not
    // two, /empty has a start without any chunk, and a 404 has none.
    for (const Case& c :
         {Case{"/big", 1, GetResult::Kind::Complete}, Case{"/moved", 1, GetResult::Kind::Complete},
          Case{"/empty", 1, GetResult::Kind::Complete},
          Case{"/missing", 0, GetResult::Kind::RequestFailed}}) {
        SCOPED_TRACE(c.path);
        int starts = 0;
        bool chunk_before_start = false;
        const GetResult result = client.get(
            server.base_url() + c.path, {},
            [&](std::span<const std::byte>) {
                // Remembers a chunk that came too early even if the start follows later; starts
                // alone would end at 1 in both cases.
                chunk_before_start = chunk_before_start || starts == 0;
                return BodyControl::Continue;
            },
            [&] {
                ++starts;
                return BodyControl::Continue;
            });
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(starts, c.starts);
        EXPECT_FALSE(chunk_before_start);
    }

    std::size_t chunks = 0;
    // Stopping in the start callback ends the transfer as Stopped before the sink sees anything,
    // which lets a caller refuse an answer without taking any of its body.
    const GetResult refused = client.get(
        server.base_url() + "/big", {},
        [&](std::span<const std::byte>) {
            ++chunks;
            return BodyControl::Continue;
        },
        [] { return BodyControl::Stop; });
    EXPECT_EQ(refused.kind, GetResult::Kind::Stopped);
    EXPECT_EQ(chunks, 0U);
}

// The certificates are made once for the whole suite and shared by its tests, which only read
// them. The members are static because googletest runs the suite's set-up and tear-down without a
// fixture object.
class HttpsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        pki_ = new testing::TestPki(testing::make_test_pki(dir_->path()));
    }
    static void TearDownTestSuite() {
        // Deleted before the directory it was made in, the reverse of the order in set-up.
        delete pki_;
        delete dir_;
    }
    static testing::TempDir* dir_;
    static testing::TestPki* pki_;
};
testing::TempDir* HttpsTest::dir_ = nullptr;
testing::TestPki* HttpsTest::pki_ = nullptr;

TEST_F(HttpsTest, certificates_are_checked_against_the_trusted_roots) {
    struct Case {
        const char* name;
        testing::TlsFiles server;
        bool trust_test_ca;
        std::string fragment;  // empty: the request succeeds
    };
    // The last three cases trust the test CA, so an unknown issuer cannot be what makes the
    // expired and the wrong-host certificates fail. Each fragment is a piece of the message for
    // the one fault the case is about.
    for (const Case& c : {
             Case{"test CA trusted through SSL_CERT_FILE", pki_->server, true, ""},
             Case{"test CA unknown to the system store", pki_->server, false, "local issuer"},
             Case{"self-signed", pki_->self_signed, true, "self-signed"},
             Case{"expired", pki_->expired, true, "expired"},
             Case{"wrong host", pki_->wrong_host, true, "subject name"},
         }) {
        SCOPED_TRACE(c.name);
        // Set before the fetch creates its client, so the client of this case meets the right
        // trust store. The unset branch matters too: a value from outside could change which roots
        // are trusted.
        testing::ScopedEnv bundle;
        if (c.trust_test_ca) {
            bundle.set("SSL_CERT_FILE", pki_->ca_certificate_path);
        } else {
            bundle.unset("SSL_CERT_FILE");
        }
        TestServer server(testing::routes({{"/secure", text("over tls")}}), c.server);
        const Fetched fetched = fetch(server.base_url() + "/secure");
        if (c.fragment.empty()) {
            ASSERT_EQ(fetched.result.kind, GetResult::Kind::Complete) << fetched.result.error;
            EXPECT_EQ(fetched.body, "over tls");
            continue;
        }
        // A refused certificate counts as a failed connection, so it is reported with the URL like
        // other failures before the answer.
        EXPECT_EQ(fetched.result.kind, GetResult::Kind::RequestFailed);
        EXPECT_EQ(fetched.result.error.rfind(server.base_url() + "/secure: Connection Failed: ", 0),
                  0U)
            << fetched.result.error;
        EXPECT_NE(fetched.result.error.find(c.fragment), std::string::npos) << fetched.result.error;
        EXPECT_EQ(fetched.body, "");
        EXPECT_TRUE(server.requests().empty()) << "no request may cross a refused handshake";
    }
}

TEST_F(HttpsTest, reuses_the_tls_connection) {
    testing::ScopedEnv bundle;
    bundle.set("SSL_CERT_FILE", pki_->ca_certificate_path);
    TestServer server(testing::routes({{"/a", text("one")}, {"/b", text("two")}}), pki_->server);
    HttpClient client;
    EXPECT_EQ(fetch(client, server.base_url() + "/a").body, "one");
    EXPECT_EQ(fetch(client, server.base_url() + "/b").body, "two");
    // One accepted connection for two requests also means a single TLS handshake.
    EXPECT_EQ(server.connections_accepted(), 1);
}

}  // namespace
}  // namespace ostrel::net
