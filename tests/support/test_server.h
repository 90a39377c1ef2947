#pragma once

// An HTTP/1.1 server on loopback for tests, in-process, that can misbehave on purpose: slow
// headers, dripping bodies, truncated bodies, connection resets, redirects, ranges ignored or
// answered from the wrong offset, and TLS with a certificate made for the test. Keep-alive is
// honoured so connection reuse can be observed, and the server keeps a log of what it served and
// of how many requests it was answering at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::testing {

struct Request {
    std::string method;
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // names lower-cased
    int connection = 0;  // 1-based index of the accepted connection that carried it
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A body produced on demand instead of `body`, for sizes that should not sit in memory:
    // `generated_size` bytes, byte i being pattern_byte(i).
    std::optional<std::uint64_t> generated_size;
    // Content-Length announced; defaults to the real body size. Ignored with `chunked`.
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    // Misbehaviour.
    std::chrono::milliseconds delay_before_headers{0};
    std::optional<std::uint64_t>
        close_after_bytes;                       // end the connection after this many body bytes
    bool reset = false;                          // ...with a RST instead of a FIN
    std::chrono::milliseconds drip_interval{0};  // pause after every body piece of `drip_bytes`
    std::size_t drip_bytes = 1;
    std::optional<std::uint64_t> stall_at_bytes;  // stop sending at this offset for `stall_for`
    std::chrono::milliseconds stall_for{0};
    // A 200 answer to a request with one range "bytes=a-b", "bytes=a-" or "bytes=-n" becomes a
    // 206 with that slice and its Content-Range (416 when it starts past the end), as a static
    // file server answers. `Ignore` answers 200 with the whole body, as a server without range
    // support does. The misbehaviour options above count bytes of the body actually sent.
    enum class Ranges { Honour, Ignore };
    Ranges ranges = Ranges::Honour;
    // Answers a range from this offset instead of the one asked for (and says so in
    // Content-Range), as a broken cache in front of the origin might.
    std::optional<std::uint64_t> range_served_from;
};

// The byte at `offset` of a generated body: deterministic, so tests can hash it independently.
inline unsigned char pattern_byte(std::uint64_t offset) {
    return static_cast<unsigned char>((offset * 131U + (offset >> 12U)) & 0xFFU);
}

// Small responses that many tests serve.
Response text(std::string body);             // 200 with `body`
Response with_status(int status);            // empty body
Response redirect_to(std::string location);  // 302 to `location`
Response generated(std::uint64_t size);      // 200 with a generated body of `size` bytes

using Handler = std::function<Response(const Request&)>;

// `inner` with every answer held back `delay` before its headers, like a server far away.
Handler delayed(Handler inner, std::chrono::milliseconds delay);

// `inner` with the first `count` answers held until `count` requests are waiting together (or
// `patience` has passed), so a client that asks for several things at once shows it in
// peak_in_flight() whatever the machine's load; later answers go out at once.
Handler gathered(Handler inner, int count,
                 std::chrono::milliseconds patience = std::chrono::seconds(10));

// One answer as it went out.
struct Served {
    Request request;            // its headers include "range" when the client asked for one
    int status = 0;             // 0 when the handler failed and the connection was reset
    std::string content_range;  // the Content-Range header sent, empty without one
    std::uint64_t body_bytes_sent = 0;
    bool whole = false;  // every byte of the announced body went out
};

struct TlsFiles {
    std::string certificate_pem_path;  // server certificate (chain)
    std::string private_key_pem_path;
};

class TestServer {
  public:
    // Without `tls` it speaks plain HTTP.
    explicit TestServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:{port}" or "https://localhost:{port}" with TLS.
    std::string base_url() const;
    int connections_accepted() const;
    std::vector<Request> requests() const;
    // Answers in the order they were finished (a request still being answered is not there yet).
    std::vector<Served> served() const;
    // The most requests that were being answered at the same moment, from the end of a request's
    // head to the last byte of its answer; 1 for a client that asks one thing at a time.
    int peak_in_flight() const;
    // Stops accepting and closes every connection; the port then refuses.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A handler serving fixed responses by target; anything else is a 404.
Handler routes(std::map<std::string, Response> table);

// A test CA and a server certificate signed by it, made with OpenSSL in `dir`.
struct TestPki {
    std::string ca_certificate_path;  // trust this through SSL_CERT_FILE
    TlsFiles server;                  // for localhost and 127.0.0.1
    TlsFiles self_signed;             // not signed by the CA
    TlsFiles expired;                 // signed by the CA, validity in the past
    TlsFiles wrong_host;              // signed by the CA, for another host name
};
TestPki make_test_pki(const std::string& dir);

// A fresh directory under the system temp dir, removed by the destructor.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Small file helpers for fixtures.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
std::string sha256_hex(const std::string& data);
// The digest of a generated body of `size` bytes, computed without holding it.
std::string pattern_sha256_hex(std::uint64_t size);
// A loopback port that nothing listens on (it was bound and released again).
std::uint16_t unused_port();

}  // namespace ostrel::testing
