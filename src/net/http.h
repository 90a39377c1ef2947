#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace ostrel::net {

// Must run on the main thread before any worker starts.
void global_init();

struct Limits {
    // The whole exchange: connecting, the response and the last byte of the body.
    std::chrono::milliseconds total{std::chrono::seconds(600)};
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    // A transfer that delivers no byte for this long fails as timed out, so a stalled server
    // cannot hold an install for the whole of `total`.
    std::chrono::milliseconds stall{std::chrono::seconds(30)};
};

enum class BodyControl { Continue, Stop };

// Receives the body in chunks of at most kMaxChunk bytes, in order.
using BodySink = std::function<BodyControl(std::span<const std::byte>)>;

inline constexpr std::size_t kMaxChunk = 65536;

// Whether an answer may come compressed for the wire (Accept-Encoding): libcurl decodes it, so the
// sinks, and every size limit they keep, see the decoded bytes. Only for whole texts such as the
// manifest and the pack index; never for ranges or files whose bytes are counted on the wire.
enum class Encoding { Identity, Any };

// Called once when the headers of the final, successful answer are in, before the first chunk (also
// for an empty body). A consumer prepares its output here; Stop ends the transfer as Stopped.
using BodyStart = std::function<BodyControl()>;

struct GetResult {
    enum class Kind {
        Complete,       // the whole body was delivered
        RequestFailed,  // no usable response: transport failure or a status of 400 and up
        BodyFailed,     // the response arrived but reading its body failed
        Stopped,        // the sink asked to stop
    };
    Kind kind = Kind::Complete;
    // For RequestFailed: "{url}: {kind}: {detail}" or "{url}: status code {n}[ (redirected from
    // {first})]". For BodyFailed: the reader's text, "timed out reading response" on the deadline.
    std::string error;
};

// One per worker thread. Consecutive requests reuse the connection where the server allows it.
class HttpClient {
  public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    GetResult get(const std::string& url, const Limits& limits, const BodySink& sink,
                  const BodyStart& on_start = {}, Encoding encoding = Encoding::Identity);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::net
