/*
 * Runs a small HTTP/1.1 server on loopback, plain or over TLS, whose replies can be delayed,
 * dripped, stalled, cut short or reset as a Response asks; certificates, temporary files and
 * digests for tests are here too. One thread accepts connections, and each connection gets a
 * thread that reads a request, calls the handler and sends the reply until the connection ends.
 * These threads share their records with the accessors under one mutex. Handlers run outside that
 * mutex and may run concurrently, so a handler with state must guard it itself, as gathered()
 * does.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace ostrel::testing {

namespace {

constexpr std::size_t kMaxRequestHead = 64 * 1024;
// Largest part of a body sent in one write when nothing is dripped, and the block size for hashing
// the pattern.
constexpr std::size_t kPiece = 64 * 1024;

// ASCII only and independent of the locale. Header names are stored in this form, so lookups must
// use lower-case literals.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 206:
            return "Partial Content";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        // Clients go by the number, so a code not listed above still gets a well-formed status
        // line.
        default:
            return "Status";
    }
}

// One accepted connection, plain or TLS.
class Connection {
  public:
    // Borrows both handles: serve() creates and releases them, so passing a Connection by value
    // into converse() duplicates no ownership. A null `ssl` means plain TCP.
    Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

    // Bytes read, 0 on end of stream or any error.
    std::size_t read_some(char* buffer, std::size_t size) {
        for (;;) {
            if (ssl_ != nullptr) {
                const int got = SSL_read(ssl_, buffer, static_cast<int>(size));
                return got > 0 ? static_cast<std::size_t>(got) : 0;
            }
            const ssize_t got = ::recv(fd_, buffer, size, 0);
            // A signal that interrupts the call is not the end of the stream, so the read is tried
            // again.
            if (got < 0 && errno == EINTR) continue;
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        }
    }

    // Loops because one call may take only part of the data. False means the connection is of no
    // further use, though some bytes may already have gone out.
    bool write_all(const char* data, std::size_t size) {
        while (size > 0) {
            if (ssl_ != nullptr) {
                const int put = SSL_write(ssl_, data, static_cast<int>(size));
                if (put <= 0) return false;
                data += put;
                size -= static_cast<std::size_t>(put);
                continue;
            }
            // The flag turns a write to a closed peer into an error instead of SIGPIPE. SSL_write
            // offers no such flag, so the TLS path depends on the constructor ignoring the signal.
            const ssize_t put = ::send(fd_, data, size, MSG_NOSIGNAL);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            data += put;
            size -= static_cast<std::size_t>(put);
        }
        return true;
    }
    bool write_all(std::string_view text) { return write_all(text.data(), text.size()); }

  private:
    int fd_;
    SSL* ssl_;
};

// How a reply leaves its connection: KeepAlive lets converse() read another request, Close ends it
// in the ordinary way, and Reset makes serve() end it with a RST.
enum class After { KeepAlive, Close, Reset };

// Digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_offset(std::string_view digits) {
    // Nineteen nines are still below 2^64 (about 1.8e19), so the sum below cannot wrap. Any
    // twenty-digit value is refused, even one that would fit.
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// `first` and `last` carry meaning only when the kind is Slice.
struct RangeAsked {
    enum class Kind { None, Slice, Unsatisfiable };
    Kind kind = Kind::None;
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// One range of a body of `size` bytes. Anything this server does not serve as a slice (several
// ranges, other units, a malformed value) is None: the whole body, as RFC 9110 allows.
RangeAsked parse_range(std::string_view value, std::uint64_t size) {
    using Kind = RangeAsked::Kind;
    constexpr std::string_view kUnit = "bytes=";
    if (value.substr(0, kUnit.size()) != kUnit) return {};
    value.remove_prefix(kUnit.size());
    const std::size_t dash = value.find('-');
    if (dash == std::string_view::npos || value.find(',') != std::string_view::npos) return {};
    const std::string_view from = value.substr(0, dash);
    const std::string_view to = value.substr(dash + 1);
    // A suffix range counts from the end: "bytes=-500" of 1200 bytes gives 700 to 1199. A suffix
    // longer than the body is clamped and yields all of it.
    if (from.empty()) {
        const auto suffix = parse_offset(to);
        if (!suffix) return {};
        if (*suffix == 0 || size == 0) return {Kind::Unsatisfiable};
        return {Kind::Slice, size - std::min(*suffix, size), size - 1};
    }
    const auto first = parse_offset(from);
    // An open end such as "bytes=100-" becomes the largest value and is clamped to the last byte
    // below.
    const auto last = to.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : parse_offset(to);
    // A reversed range such as 9-3 counts as malformed, so it gets the whole body rather than a
    // 416.
    if (!first || !last || *last < *first) return {};
    // This also catches an empty body, which keeps `size - 1` on the next line from wrapping.
    if (*first >= size) return {Kind::Unsatisfiable};
    return {Kind::Slice, *first, std::min(*last, size - 1)};
}

}  // namespace

// State and threads of one server. The handler, TLS context, listening socket and port are set
// before the acceptor thread starts and are only read by the threads afterwards, so they need no
// lock.
struct TestServer::Impl {
    Handler handler;
    SSL_CTX* tls = nullptr;
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::thread acceptor;

    // Guards the fields from `stopping` to `peak_in_flight`. It is not held while a handler runs
    // or while a socket is read or written.
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    // Set once stop() has taken over the connection threads, so that a later stop(), such as the
    // destructor's, returns at once.
    bool joined = false;
    // Sockets of live connections, kept so that stop() can shut them down under threads blocked on
    // them.
    std::set<int> open_fds;
    std::vector<std::thread> workers;
    std::vector<Request> requests;
    std::vector<Served> served;
    int accepted = 0;
    // Requests read but not yet fully answered, including the time spent in the handler and in
    // pauses.
    int in_flight = 0;
    int peak_in_flight = 0;

    // Sleeps that stop() can cut short; false when the server is stopping.
    bool pause(std::chrono::milliseconds span) {
        std::unique_lock lock(mutex);
        // wait_for() returns the predicate's value, so a full sleep gives false here and pause()
        // returns true. A spurious wake-up does not shorten the sleep.
        return !wake.wait_for(lock, span, [this] { return stopping; });
    }
    bool is_stopping() const {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void accept_loop() {
        for (;;) {
            // Close-on-exec keeps the socket out of programs the test starts; an inherited copy
            // would hold the connection open after the server closed its own.
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // A client that gave up before being accepted must not end the loop for the
                // others.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // shut down by stop()
            }
            std::lock_guard lock(mutex);
            // stop() may already have gone through `open_fds`, so nothing would ever unblock a
            // connection added now.
            if (stopping) {
                ::close(fd);
                return;
            }
            // Connections are numbered from 1. The number is copied into each Request, which shows
            // which requests shared a connection.
            const int index = ++accepted;
            open_fds.insert(fd);
            // Finished threads stay in the list until stop() joins them. The new thread may need
            // the mutex before this block ends, and then simply waits for it.
            workers.emplace_back([this, fd, index] { serve(fd, index); });
        }
    }

    void serve(int fd, int index) {
        // Without Nagle's delay small pieces leave as they are written, so drips and stalls reach
        // the client with the timing asked for.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = nullptr;
        After after = After::Close;
        // A failed handshake leaves `after` at Close and skips converse(), so the connection is
        // counted but no request is recorded.
        bool handshake_ok = true;
        if (tls != nullptr) {
            ssl = SSL_new(tls);
            SSL_set_fd(ssl, fd);
            handshake_ok = SSL_accept(ssl) == 1;
        }
        if (handshake_ok) after = converse(Connection(fd, ssl), index);
        if (after == After::Reset) {
            // A zero linger turns the close into a RST: the peer sees a reset connection.
            const linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        if (ssl != nullptr) {
            if (after == After::KeepAlive) SSL_shutdown(ssl);
            // SSL_set_fd() does not hand over the descriptor, so freeing the session leaves it
            // open for the close below.
            SSL_free(ssl);
        }
        ERR_clear_error();
        // Erasing and closing under one lock matters: the system may reuse the number at once, and
        // stop() must not shut down a stranger's descriptor.
        std::lock_guard lock(mutex);
        open_fds.erase(fd);
        ::close(fd);
    }

    // Serves requests one after another until the connection has to end. `buffered` outlives each
    // round, so bytes of a following request that arrived early are kept and used next.
    After converse(Connection connection, int index) {
        std::string buffered;
        std::array<char, 16 * 1024> scratch{};
        for (;;) {
            std::size_t head_end;
            while ((head_end = buffered.find("\r\n\r\n")) == std::string::npos) {
                // Checked before each read, so an unfinished head may pass the limit by up to one
                // scratch buffer before the connection is dropped.
                if (buffered.size() > kMaxRequestHead) return After::Close;
                const std::size_t got = connection.read_some(scratch.data(), scratch.size());
                if (got == 0) return After::Close;
                buffered.append(scratch.data(), got);
            }
            // The Request holds copies of its strings, so the head can be erased from the buffer
            // right after parsing.
            Request request = parse_head(std::string_view(buffered).substr(0, head_end));
            buffered.erase(0, head_end + 4);
            request.connection = index;
            // GET carries no body, but a stray one must not be read as the next request.
            if (auto length = request.headers.find("content-length");
                length != request.headers.end()) {
                const std::size_t want = std::stoul(length->second);
                while (buffered.size() < want) {
                    const std::size_t got = connection.read_some(scratch.data(), scratch.size());
                    if (got == 0) return After::Close;
                    buffered.append(scratch.data(), got);
                }
                buffered.erase(0, want);
            }
            {
                // Recorded before the handler runs, so requests() already lists a request whose
                // handler is still waiting.
                std::lock_guard lock(mutex);
                requests.push_back(request);
                peak_in_flight = std::max(peak_in_flight, ++in_flight);
            }
            Served record;
            record.request = request;
            After after = After::Reset;
            // An exception from the handler, or while replying, becomes a reset connection. The
            // record is still filed below with whatever had been filled in by then.
            try {
                after = respond(connection, handler(request), record);
            } catch (...) {
                after = After::Reset;
            }
            {
                // Filed only after the last write, so a client can have the complete reply in hand
                // shortly before it appears in served().
                std::lock_guard lock(mutex);
                --in_flight;
                served.push_back(std::move(record));
            }
            if (after != After::KeepAlive) return after;
            // The client's own wish to close is honoured only after the reply has been sent in
            // full.
            auto wants_close = request.headers.find("connection");
            if (wants_close != request.headers.end() && lower(wants_close->second) == "close") {
                return After::Close;
            }
        }
    }

    // Takes the head without its closing blank line. "GET /a HTTP/1.1" gives the method GET and
    // the target /a; the version is ignored. If a header name is repeated, the last value wins.
    static Request parse_head(std::string_view head) {
        Request request;
        std::size_t line_end = head.find("\r\n");
        const std::string_view first = head.substr(0, line_end);
        const std::size_t space1 = first.find(' ');
        const std::size_t space2 = first.find(' ', space1 + 1);
        request.method = std::string(first.substr(0, space1));
        request.target = std::string(first.substr(space1 + 1, space2 - space1 - 1));
        while (line_end != std::string_view::npos) {
            const std::size_t start = line_end + 2;
            // The last line has no line break after it, so this gives npos; substr() then clamps
            // the length, and the loop ends after that line.
            line_end = head.find("\r\n", start);
            const std::string_view line = head.substr(start, line_end - start);
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            request.headers[lower(std::string(line.substr(0, colon)))] =
                trim(line.substr(colon + 1));
        }
        return request;
    }

    // Sends one reply in a fixed order: pause, choice of range, head, body, ending. `record` is
    // filled in along the way, so it stays truthful when the reply breaks off. Each pause that
    // stop() interrupts ends the connection.
    After respond(Connection& connection, const Response& response, Served& record) {
        if (response.delay_before_headers.count() > 0 && !pause(response.delay_before_headers)) {
            return After::Close;
        }
        // A generated body is never held in memory, so its size comes from the response and its
        // bytes are computed piece by piece below.
        const std::uint64_t full_size =
            response.generated_size ? *response.generated_size : response.body.size();
        // The answer is the part [origin, origin + size) of the whole body.
        std::uint64_t origin = 0;
        std::uint64_t size = full_size;
        int status = response.status;
        const auto asked = record.request.headers.find("range");
        // Only a plain 200 can turn into a slice; an error or redirect is sent unchanged whatever
        // range was asked for.
        if (status == 200 && response.ranges == Response::Ranges::Honour &&
            asked != record.request.headers.end()) {
            RangeAsked range = parse_range(asked->second, full_size);
            // Answers with another slice than the one asked for. With 1000 bytes, a request for
            // 200-299 and a forced start of 500, the reply is a 206 for 500-999. A start at or
            // past the end gives a 416.
            if (range.kind == RangeAsked::Kind::Slice && response.range_served_from) {
                if (*response.range_served_from < full_size) {
                    range.first = *response.range_served_from;
                    range.last = full_size - 1;
                } else {
                    range.kind = RangeAsked::Kind::Unsatisfiable;
                }
            }
            const std::string total = std::to_string(full_size);
            if (range.kind == RangeAsked::Kind::Slice) {
                status = 206;
                origin = range.first;
                // Both ends are inclusive, so 500-999 is 500 bytes.
                size = range.last - range.first + 1;
                record.content_range = "bytes " + std::to_string(range.first) + "-" +
                                       std::to_string(range.last) + "/" + total;
            } else if (range.kind == RangeAsked::Kind::Unsatisfiable) {
                status = 416;
                size = 0;
                record.content_range = "bytes */" + total;
            }
        }
        record.status = status;
        std::string head =
            "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
        if (!record.content_range.empty())
            head += "Content-Range: " + record.content_range + "\r\n";
        bool closes = false;
        for (const auto& [name, value] : response.headers) {
            head += name + ": " + value + "\r\n";
            // A handler that announces the close in its headers gets it: the connection ends after
            // this reply.
            if (lower(name) == "connection" && lower(value) == "close") closes = true;
        }
        if (response.chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        } else {
            // An explicit length replaces the true one only in the header. The number of bytes
            // sent does not change, so the two can disagree on purpose.
            head += "Content-Length: " + std::to_string(response.content_length.value_or(size)) +
                    "\r\n";
        }
        head += "\r\n";
        if (!connection.write_all(head)) return After::Close;

        // Both the cut and the stall are counted from the start of the slice, not from the start
        // of the whole body.
        const std::uint64_t limit = std::min(size, response.close_after_bytes.value_or(size));
        // At least one byte a step, or a drip of zero bytes would never advance the loop.
        const std::size_t piece_size = response.drip_interval.count() > 0
                                           ? std::max<std::size_t>(response.drip_bytes, 1)
                                           : kPiece;
        std::string piece;
        bool stalled = false;
        std::uint64_t offset = 0;
        while (offset < limit) {
            // Happens once per reply. A stall at 0 comes after the head and before the first body
            // byte; one at or past the limit never comes.
            if (response.stall_at_bytes && !stalled && offset >= *response.stall_at_bytes) {
                stalled = true;
                if (!pause(response.stall_for)) return After::Close;
            }
            std::uint64_t end = std::min<std::uint64_t>(limit, offset + piece_size);
            // Ends the piece exactly at the stall. With a stall at 100000 and 64 KiB pieces, a
            // longer body is sent up to 65536, then up to 100000, and only then pauses.
            if (response.stall_at_bytes && !stalled && *response.stall_at_bytes > offset) {
                end = std::min(end, *response.stall_at_bytes);
            }
            const auto count = static_cast<std::size_t>(end - offset);
            if (response.generated_size) {
                piece.resize(count);
                for (std::size_t i = 0; i < count; ++i) {
                    // The pattern follows the position in the whole body, so a slice carries the
                    // same bytes as that part of a full download.
                    piece[i] = static_cast<char>(pattern_byte(origin + offset + i));
                }
            } else {
                piece.assign(response.body, static_cast<std::size_t>(origin + offset), count);
            }
            if (response.chunked) {
                std::ostringstream size_line;
                // The size line is in hexadecimal and counts the data alone: 255 bytes go out as
                // "ff", the data and a line break.
                size_line << std::hex << count << "\r\n";
                piece = size_line.str() + piece + "\r\n";
            }
            if (!connection.write_all(piece)) return After::Close;
            // Counts body bytes without chunk framing, and only once the whole piece was written.
            // The socket took them; the client may not have read them.
            record.body_bytes_sent += count;
            offset = end;
            if (response.drip_interval.count() > 0 && offset < limit &&
                !pause(response.drip_interval)) {
                return After::Close;
            }
        }
        // A reply cut short leaves `whole` false and omits the final chunk, so the client can
        // notice the truncation. A cut at or beyond the size is no cut.
        if (response.close_after_bytes && *response.close_after_bytes < size) {
            return response.reset ? After::Reset : After::Close;
        }
        if (response.chunked && !connection.write_all("0\r\n\r\n")) return After::Close;
        // Set before the reset is considered: a reply that was written to its end and then reset
        // still counts as whole.
        record.whole = true;
        if (response.reset) return After::Reset;
        return closes ? After::Close : After::KeepAlive;
    }

    // Ends all threads and may be called again afterwards. It must not be called from a handler,
    // since it joins the thread the handler runs on. Pauses and socket calls are cut short, but a
    // handler that is itself waiting is waited for.
    void stop() {
        {
            std::lock_guard lock(mutex);
            if (joined) return;
            stopping = true;
            // Unblocks every read and write; each connection thread closes its own descriptor.
            for (const int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
        }
        wake.notify_all();
        ::shutdown(listen_fd, SHUT_RDWR);
        // The shutdown above makes accept4() fail and the loop return. Once the acceptor is
        // joined, no new connection thread can be added to the list taken below.
        if (acceptor.joinable()) acceptor.join();
        ::close(listen_fd);
        std::vector<std::thread> finishing;
        {
            std::lock_guard lock(mutex);
            finishing.swap(workers);
            joined = true;
        }
        // Joined without the mutex, because each thread needs it to remove its own descriptor
        // before it can end.
        for (auto& worker : finishing) worker.join();
    }
};

// Once this returns the socket is listening, so a client may connect at once, even before the
// acceptor thread gets to run. Any failure to load the certificate or to listen is thrown.
TestServer::TestServer(Handler handler, std::optional<TlsFiles> tls)
    : impl_(std::make_unique<Impl>()) {
    // A client that hangs up mid-body must end a write with an error, not the test process.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->handler = std::move(handler);
    if (tls) {
        impl_->tls = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(impl_->tls, tls->certificate_pem_path.c_str()) !=
                1 ||
            SSL_CTX_use_PrivateKey_file(impl_->tls, tls->private_key_pem_path.c_str(),
                                        SSL_FILETYPE_PEM) != 1) {
            // The destructor does not run when a constructor throws, so the context has to be
            // freed here.
            SSL_CTX_free(impl_->tls);
            throw std::runtime_error("test server: cannot load " + tls->certificate_pem_path);
        }
    }
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, which lets the system pick a free one; getsockname() reads it back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listen_fd, 64) != 0 ||
        ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(impl_->listen_fd);
        if (impl_->tls != nullptr) SSL_CTX_free(impl_->tls);
        throw std::runtime_error("test server: cannot listen on loopback");
    }
    impl_->port = ntohs(address.sin_port);
    // Started last, when everything the loop reads is in place.
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

TestServer::~TestServer() {
    impl_->stop();
    // Only after stop() has joined the threads, as each one creates its session from this context.
    if (impl_->tls != nullptr) SSL_CTX_free(impl_->tls);
}

std::uint16_t TestServer::port() const {
    return impl_->port;
}

std::string TestServer::base_url() const {
    // Over TLS the URL uses the host name that the certificates from make_test_pki() carry, apart
    // from the one meant not to match.
    if (impl_->tls != nullptr) return "https://localhost:" + std::to_string(impl_->port);
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

int TestServer::connections_accepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

// Returns a copy taken under the lock, in the order the requests were read across all connections.
// It stays available after stop().
std::vector<Request> TestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::vector<Served> TestServer::served() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->served;
}

int TestServer::peak_in_flight() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->peak_in_flight;
}

void TestServer::stop() {
    impl_->stop();
}

Response text(std::string body) {
    Response response;
    response.body = std::move(body);
    return response;
}

Response with_status(int status) {
    Response response;
    response.status = status;
    return response;
}

Response redirect_to(std::string location) {
    Response response;
    response.status = 302;
    response.headers = {{"Location", std::move(location)}};
    return response;
}

Response generated(std::uint64_t size) {
    Response response;
    response.generated_size = size;
    return response;
}

Handler delayed(Handler inner, std::chrono::milliseconds delay) {
    return [inner = std::move(inner), delay](const Request& request) {
        Response response = inner(request);
        // Added to any delay the inner handler chose. The wait itself happens in respond(), where
        // stop() can interrupt it, which a sleep here would not allow.
        response.delay_before_headers += delay;
        return response;
    };
}

// Holds each request until `count` have arrived or `patience` runs out, and then answers it either
// way. With a count of 3 the first two wait and the third releases them. The tally never goes
// down, so later requests pass straight through.
Handler gathered(Handler inner, int count, std::chrono::milliseconds patience) {
    struct Meeting {
        std::mutex mutex;
        std::condition_variable all_here;
        int arrived = 0;
    };
    // Shared, because copies of the handler must meet in the same place and a mutex cannot be
    // copied.
    auto meeting = std::make_shared<Meeting>();
    return [inner = std::move(inner), meeting, count, patience](const Request& request) {
        {
            std::unique_lock lock(meeting->mutex);
            ++meeting->arrived;
            meeting->all_here.notify_all();
            meeting->all_here.wait_for(lock, patience, [&] { return meeting->arrived >= count; });
        }
        return inner(request);
    };
}

Handler routes(std::map<std::string, Response> table) {
    return [table = std::move(table)](const Request& request) {
        // The target must match exactly, query string included.
        const auto found = table.find(request.target);
        if (found != table.end()) return found->second;
        Response missing;
        missing.status = 404;
        missing.body = "not found";
        return missing;
    };
}

// ---- certificates -------------------------------------------------------------------------------

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("test pki: key generation failed");
    return key;
}

void add_extension(X509* cert, X509V3_CTX& context, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) throw std::runtime_error("test pki: bad extension");
    // X509_add_ext() stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Validity is given in seconds from now, with negative values in the past; by default it runs from
// an hour ago to a week ahead. make_test_pki() fills the fields by position, so their order
// matters.
struct CertSpec {
    std::string common_name;
    std::string subject_alt_names;  // empty for the CA
    long valid_from_seconds = -3600;
    long valid_until_seconds = 7L * 24 * 3600;
    bool authority = false;
};

// Signs with `issuer`/`issuer_key`, or self-signs when they are null.
Cert make_certificate(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
    Cert cert(X509_new());
    // The stored value is one less than the version: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    std::array<unsigned char, 8> serial{};
    RAND_bytes(serial.data(), static_cast<int>(serial.size()));
    // With the top bit clear, the serial fits into eight bytes as a positive DER integer.
    serial[0] &= 0x7FU;
    BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.valid_from_seconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.valid_until_seconds);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);

    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr,
                   0);
    // The identifier is a hash of the public key, so the key must have been set before this.
    add_extension(cert.get(), context, NID_subject_key_identifier, "hash");
    if (issuer != nullptr)
        add_extension(cert.get(), context, NID_authority_key_identifier, "keyid");
    // Only an authority may sign other certificates. The others are limited to server use and
    // carry the names that clients check, so a self-signed one is not an authority either.
    if (spec.authority) {
        add_extension(cert.get(), context, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), context, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), context, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), context, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), context, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), context, NID_subject_alt_name, spec.subject_alt_names.c_str());
    }
    // Signing comes last because the signature covers all the fields above; a change after it
    // would make the certificate invalid.
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
        throw std::runtime_error("test pki: signing failed");
    }
    return cert;
}

void write_pem(const std::string& path, X509* cert) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr || PEM_write_X509(file, cert) != 1) {
        throw std::runtime_error("test pki: cannot write " + path);
    }
    std::fclose(file);
}

// No cipher is given, so the key is written unencrypted and the server can load it without a
// passphrase.
void write_pem(const std::string& path, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr ||
        PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("test pki: cannot write " + path);
    }
    std::fclose(file);
}

TlsFiles write_pair(const std::string& dir, const std::string& stem, X509* cert, EVP_PKEY* key) {
    TlsFiles files{dir + "/" + stem + ".crt", dir + "/" + stem + ".key"};
    write_pem(files.certificate_pem_path, cert);
    write_pem(files.private_key_pem_path, key);
    return files;
}

}  // namespace

// Creates an authority and four server pairs, one to be accepted and three to be refused, each for
// a different reason. Clients are meant to trust only the authority's certificate.
TestPki make_test_pki(const std::string& dir) {
    std::filesystem::create_directories(dir);
    constexpr const char* kLocal = "DNS:localhost,IP:127.0.0.1";
    constexpr long kDay = 24L * 3600;

    const Key ca_key = new_key();
    const Cert ca = make_certificate({"Ostrel Test CA", "", -kDay, 30 * kDay, true}, ca_key.get(),
                                     nullptr, nullptr);
    TestPki pki;
    pki.ca_certificate_path = dir + "/ca.crt";
    write_pem(pki.ca_certificate_path, ca.get());

    const Key server_key = new_key();
    const Cert server =
        make_certificate({"localhost", kLocal}, server_key.get(), ca.get(), ca_key.get());
    pki.server = write_pair(dir, "server", server.get(), server_key.get());

    const Key lone_key = new_key();
    // Correct name and dates, but signed with its own key, so no chain leads to the authority.
    const Cert lone = make_certificate({"localhost", kLocal}, lone_key.get(), nullptr, nullptr);
    pki.self_signed = write_pair(dir, "self-signed", lone.get(), lone_key.get());

    const Key old_key = new_key();
    // Correct name and issuer, but valid only from three days ago until one day ago.
    const Cert old = make_certificate({"localhost", kLocal, -3 * kDay, -kDay}, old_key.get(),
                                      ca.get(), ca_key.get());
    pki.expired = write_pair(dir, "expired", old.get(), old_key.get());

    const Key other_key = new_key();
    const Cert other = make_certificate({"elsewhere.example", "DNS:elsewhere.example"},
                                        other_key.get(), ca.get(), ca_key.get());
    pki.wrong_host = write_pair(dir, "wrong-host", other.get(), other_key.get());
    return pki;
}

// ---- files --------------------------------------------------------------------------------------

TempDir::TempDir() {
    // An empty TMPDIR is treated like an unset one, or the directory would be created in the root.
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/ostrel-test-XXXXXX";
    // mkdtemp() writes the chosen name over the six X characters, so the path is stored only after
    // the call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create temp dir");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code, a failed deletion is ignored instead of being thrown from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// A file that is missing or cannot be opened gives an empty string, just like an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string& path, const std::string& content) {
    const std::filesystem::path target(path);
    // A bare file name has no parent directory to create.
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {

// Finishes the digest and frees the context, so the caller must not use it again.
std::string hex_digest(EVP_MD_CTX* context) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest.data(), &length);
    EVP_MD_CTX_free(context);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: 0xA7 becomes "a7".
        hex.push_back(kHex[digest[i] >> 4U]);
        hex.push_back(kHex[digest[i] & 0x0FU]);
    }
    return hex;
}

}  // namespace

std::string sha256_hex(const std::string& data) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    EVP_DigestUpdate(context, data.data(), data.size());
    return hex_digest(context);
}

// Gives the digest of the body that generated() describes without holding it in memory. For 100000
// bytes it hashes blocks of 65536 and 34464.
std::string pattern_sha256_hex(std::uint64_t size) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::array<unsigned char, kPiece> block{};
    for (std::uint64_t offset = 0; offset < size;) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - offset));
        for (std::size_t i = 0; i < count; ++i) block[i] = pattern_byte(offset + i);
        EVP_DigestUpdate(context, block.data(), count);
        offset += count;
    }
    return hex_digest(context);
}

// Lets the system pick a port and releases it at once. Nothing listens there, so a connection is
// refused as long as no other program takes the port.
std::uint16_t unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace ostrel::testing
