#pragma once

// Many HTTP transfers on one thread: plain GETs or GETs of one byte range, each with its own
// sinks, sharing connections (HTTP/2 streams over one TLS connection where the server offers it,
// otherwise a few reused HTTP/1.1 connections) and one bandwidth cap.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http.h"
#include "net/rate_limiter.h"

namespace ostrel::net {

// "bytes=first-last", or "bytes=first-" without a last.
struct ByteRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
};

enum class Freshness {
    Any,
    // "Cache-Control: no-cache": a cache in between must ask the origin before answering.
    Revalidate,
};

struct TransferRequest {
    std::string url;
    std::optional<ByteRange> range;
    Freshness freshness = Freshness::Any;
    Limits limits{};
    Encoding encoding = Encoding::Identity;  // never with a range
};

// The answer's headers, handed to the transfer before its first body byte.
struct Answer {
    long status = 0;  // 200 or 206; failing statuses never get this far
    // For a request with a range: true only for a 206 whose Content-Range is exactly the range
    // asked for (with an open end, only its first byte counts). A 200 is the whole body.
    bool range_as_asked = false;
    // The Content-Range of a 206: first and last byte and the whole length when given.
    std::optional<std::uint64_t> range_first;
    std::optional<std::uint64_t> range_last;
    std::optional<std::uint64_t> full_length;

    // A 200 with the whole body.
    static Answer whole() {
        Answer answer;
        answer.status = 200;
        return answer;
    }
};

using AnswerSink = std::function<BodyControl(const Answer&)>;

struct TransferSinks {
    AnswerSink on_answer;  // optional
    BodySink on_chunk;     // required
};

struct TransferResult {
    GetResult::Kind kind = GetResult::Kind::Complete;
    std::string error;  // as GetResult::error
    // Asking again may well succeed: the connection could not be made or was lost, time ran out,
    // or the server answered with a 5xx.
    bool transient = false;
    long status = 0;               // the final answer's status, 0 when there was none
    std::uint64_t body_bytes = 0;  // body bytes that came over the network
};

// Streams kept in flight on one HTTP/2 connection at most, whatever more the server allows.
inline constexpr std::size_t kMaxStreams = 128;

struct TransferOptions {
    // Connections to one host at a time, and so the transfers in flight over HTTP/1.1; a
    // multiplexing server gets one connection carrying up to kMaxStreams of them.
    int connections_per_host = 8;
    // Bytes a second for every transfer together; 0 for no cap.
    std::uint64_t max_rate = 0;
};

class TransferSet {
  public:
    using Id = std::uint64_t;

    explicit TransferSet(const TransferOptions& options = {});
    ~TransferSet();
    TransferSet(const TransferSet&) = delete;
    TransferSet& operator=(const TransferSet&) = delete;

    // Starts a transfer; its sinks are called on the thread that calls step(), inside it.
    Id start(const TransferRequest& request, TransferSinks sinks);

    // Moves every transfer along, waiting at most `wait` for something to happen. Returns the
    // transfers that ended in this round, in the order they ended; an ended transfer is gone.
    std::vector<std::pair<Id, TransferResult>> step(std::chrono::milliseconds wait);

    // Ends a transfer at once, without a result.
    void abort(Id id);

    std::size_t running() const;

    // How many transfers are worth keeping in flight: connections_per_host until a transfer came
    // back over HTTP/2, then kMaxStreams (curl itself holds each connection to the streams its
    // server's SETTINGS allow, and opens another one for the rest).
    std::size_t capacity() const;
    // A transfer of this set came back over HTTP/2 or later.
    bool multiplexed() const;

    // Ends a wait of step() at once, or the next one if none is under way. Unlike the rest, it
    // may be called from any thread while the set lives.
    void wake();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::net
