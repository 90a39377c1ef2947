#include "net/transfers.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

namespace ostrel::net {

namespace {

using Clock = std::chrono::steady_clock;

// The fifth redirect answer ends a request, so four are followed.
constexpr long kFollowedRedirects = 4;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(prefix[i]);
        if (a != b && !(a >= 'A' && a <= 'Z' && a + 32U == b)) return false;
    }
    return true;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<std::uint64_t> parse_number(std::string_view digits) {
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::string duration_text(std::chrono::milliseconds span) {
    if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
    return std::to_string(span.count()) + " ms";
}

// "host:port" of a URL, for the name-lookup failure text.
std::string host_and_port(const std::string& url) {
    CURLU* parsed = curl_url();
    std::string result;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            result = std::string(host) + ":" + port;
        }
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(parsed);
    return result;
}

std::string transport_failure(CURLcode code, const std::string& url, const char* detail_buffer) {
    std::string detail = detail_buffer[0] != '\0' ? detail_buffer : curl_easy_strerror(code);
    std::string kind;
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            kind = "Bad URL";
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            kind = "Dns Failed";
            detail = "resolve dns name '" + host_and_port(url) + "': " + detail;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            kind = "Timeout";
            if (!contains(detail, "timed out") && !contains(detail, "timeout")) {
                detail = "timed out: " + detail;
            }
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            kind = "Too Many Redirects";
            detail = "reached max redirects (" + std::to_string(kFollowedRedirects + 1) + ")";
            break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
            kind = "Connection Failed";
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            kind = "Network Error";
            break;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            kind = "Bad Response";
            break;
        default:
            kind = "Request Failed";
            break;
    }
    return url + ": " + kind + ": " + detail;
}

std::string body_failure(CURLcode code, const char* detail_buffer) {
    if (code == CURLE_OPERATION_TIMEDOUT) return "timed out reading response";
    const std::string detail = detail_buffer[0] != '\0' ? detail_buffer : curl_easy_strerror(code);
    switch (code) {
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_SSL_CONNECT_ERROR:
            return "Network Error: " + detail;
        default:
            return detail;
    }
}

// Failures that say nothing about the file or the server's will: asking again may succeed.
bool lost_on_the_way(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// One transfer in flight: what its exchange has seen so far.
struct Running {
    RateLimiter* limiter = nullptr;  // the set's, shared by every transfer
    bool* multiplexed = nullptr;     // the set's: some answer came over HTTP/2
    TransferSet::Id id = 0;
    CURL* easy = nullptr;
    TransferRequest request;
    TransferSinks sinks;
    curl_slist* headers = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::vector<std::byte> pending;
    // The headers of the final answer are complete: from here on a failure is a body failure.
    bool in_body = false;
    bool started = false;
    bool location_seen = false;
    long failed_status = 0;
    bool stopped = false;
    bool paused = false;  // waiting for the bandwidth cap
    std::optional<std::string> content_range;
    std::uint64_t body_bytes = 0;
    Clock::time_point last_activity;

    ~Running() {
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }

    Answer answer(long status) const {
        Answer seen;
        seen.status = status;
        if (status != 206 || !content_range) return seen;
        // "bytes first-last/length" or "bytes first-last/*".
        std::string_view value = trimmed(*content_range);
        if (!starts_with_ignoring_case(value, "bytes ")) return seen;
        value.remove_prefix(6);
        const std::size_t dash = value.find('-');
        const std::size_t slash = value.find('/');
        if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
            return seen;
        }
        seen.range_first = parse_number(value.substr(0, dash));
        seen.range_last = parse_number(value.substr(dash + 1, slash - dash - 1));
        seen.full_length = parse_number(value.substr(slash + 1));
        if (request.range && seen.range_first && seen.range_last) {
            seen.range_as_asked =
                *seen.range_first == request.range->first &&
                (!request.range->last || *seen.range_last == *request.range->last);
        }
        return seen;
    }

    // Enters the body phase; false once the consumer wants no body.
    bool begin(long status) {
        in_body = true;
        if (started) return !stopped;
        started = true;
        if (sinks.on_answer && sinks.on_answer(answer(status)) == BodyControl::Stop) {
            stopped = true;
        }
        return !stopped;
    }

    // Hands what has been gathered to the sink; false once the sink wants no more.
    bool flush() {
        if (pending.empty() || stopped) return !stopped;
        const BodyControl control = sinks.on_chunk(std::span<const std::byte>(pending));
        pending.clear();
        // Time the consumer spends (a slow disk, say) is no silence of the server's.
        last_activity = Clock::now();
        if (control == BodyControl::Stop) stopped = true;
        return !stopped;
    }
};

}  // namespace

struct TransferSet::Impl {
    CURLM* multi = nullptr;
    RateLimiter limiter;
    TransferSet::Id next_id = 1;
    std::size_t connections = 1;
    bool multiplexed = false;
    std::map<TransferSet::Id, std::unique_ptr<Running>> running;

    explicit Impl(const TransferOptions& options)
        : limiter(options.max_rate),
          connections(static_cast<std::size_t>(std::max(options.connections_per_host, 1))) {
        global_init();
        multi = curl_multi_init();
        // HTTP/2 streams share one connection; HTTP/1.1 gets a few connections, each reused.
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                          static_cast<long>(std::max(options.connections_per_host, 1)));
        // The default pool shrinks with the number of transfers still attached, so the last
        // ones to finish would close idle connections the next batch could have reused.
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                          static_cast<long>(2 * std::max(options.connections_per_host, 1)));
        // curl's own default is 100 streams a connection; the server's SETTINGS lower it further.
        curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(kMaxStreams));
    }

    // Learns from an answer whether its connection multiplexes: from then on the set keeps many
    // streams in flight instead of one transfer per connection.
    static void note_protocol(Running& transfer) {
        if (*transfer.multiplexed) return;
        long version = 0;
        if (curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
            version >= CURL_HTTP_VERSION_2_0) {
            *transfer.multiplexed = true;
        }
    }
    ~Impl() {
        for (auto& [id, transfer] : running) curl_multi_remove_handle(multi, transfer->easy);
        running.clear();
        curl_multi_cleanup(multi);
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto& transfer = *static_cast<Running*>(user);
        const std::size_t bytes = size * count;
        const std::string_view line(data, bytes);
        transfer.last_activity = Clock::now();
        if (starts_with_ignoring_case(line, "http/")) {
            transfer.location_seen = false;
            transfer.content_range.reset();
        } else if (starts_with_ignoring_case(line, "location:")) {
            transfer.location_seen = !trimmed(line.substr(9)).empty();
        } else if (starts_with_ignoring_case(line, "content-range:")) {
            transfer.content_range = std::string(trimmed(line.substr(14)));
        } else if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
            if (status < 200) return bytes;  // an interim answer; the real one follows
            // curl follows every 3xx that names a Location; only the answer after the chain
            // counts.
            if (status >= 300 && status < 400 && transfer.location_seen) return bytes;
            if (status >= 400) {
                // No point reading an error page: ending here spares a hostile one the whole
                // limit.
                transfer.failed_status = status;
                return 0;
            }
            note_protocol(transfer);
            if (!transfer.begin(status)) return 0;
        }
        return bytes;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto& transfer = *static_cast<Running*>(user);
        const std::size_t bytes = size * count;
        const Clock::time_point now = Clock::now();
        transfer.last_activity = now;
        RateLimiter& limiter = *transfer.limiter;
        if (!limiter.may_take(now)) {
            // curl keeps these bytes and hands them over again once the transfer is resumed.
            transfer.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        limiter.take(bytes, now);
        if (!transfer.started) {
            long status = 0;
            curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
            if (!transfer.begin(status)) return 0;
        }
        if (transfer.stopped) return 0;
        transfer.body_bytes += bytes;
        // curl hands the body over in pieces of at most 16 KiB; gathering them up to a full
        // chunk per round keeps the per-chunk work of the consumer (hash, progress, status) at a
        // quarter.
        const auto* source = reinterpret_cast<const std::byte*>(data);
        std::size_t left = bytes;
        while (left > 0) {
            const std::size_t room = kMaxChunk - transfer.pending.size();
            const std::size_t take = std::min(room, left);
            transfer.pending.insert(transfer.pending.end(), source, source + take);
            source += take;
            left -= take;
            if (transfer.pending.size() == kMaxChunk && !transfer.flush()) return 0;
        }
        return bytes;
    }

    void configure(Running& transfer) {
        CURL* easy = transfer.easy;
        const TransferRequest& request = transfer.request;
        // curl's only default header beyond the necessities; the launcher adds only what a
        // transfer asks for.
        transfer.headers = curl_slist_append(nullptr, "Accept:");
        if (request.range) {
            std::string range = "Range: bytes=" + std::to_string(request.range->first) + "-";
            if (request.range->last) range += std::to_string(*request.range->last);
            transfer.headers = curl_slist_append(transfer.headers, range.c_str());
        }
        if (request.freshness == Freshness::Revalidate) {
            transfer.headers = curl_slist_append(transfer.headers, "Cache-Control: no-cache");
        }
        // "": every encoding this libcurl decodes. Null sends no Accept-Encoding and decodes
        // nothing, so the bytes of a range are the file's own.
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING,
                         request.encoding == Encoding::Any && !request.range ? "" : nullptr);

        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE,
                         static_cast<long>(limiter.piece_size(kMaxChunk)));
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
        // Over TLS, wait for a connection that may carry several streams (HTTP/2, chosen by
        // ALPN) rather than open one per transfer; where the server turns out to speak HTTP/1.1,
        // the others open their own. Plain HTTP is always HTTP/1.1 here: nothing to wait for.
        if (starts_with_ignoring_case(request.url, "https:")) {
            curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
        }

        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kFollowedRedirects);
        // A redirect must never turn a download into a file read or any other protocol.
#if LIBCURL_VERSION_NUM >= 0x075500
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS,
                         static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS,
                         static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif

        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.total.count()));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request.limits.connect.count()));

        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        // The variable OpenSSL programs honour: a company or test root replaces the system
        // store.
        const char* bundle = std::getenv("SSL_CERT_FILE");
        if (bundle != nullptr && bundle[0] != '\0') {
            curl_easy_setopt(easy, CURLOPT_CAINFO, bundle);
            curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        }

        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    }

    // The outcome of a transfer that curl finished (`code`), that stalled, or that its sink
    // stopped; removes it.
    TransferResult conclude(Running& transfer, CURLcode code, bool stalled) {
        char* effective = nullptr;
        curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective);
        const std::string answered = effective != nullptr ? effective : transfer.request.url;
        long redirects = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_COUNT, &redirects);
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        // Removing an unfinished transfer aborts it and drops its connection.
        curl_multi_remove_handle(multi, transfer.easy);

        TransferResult result;
        result.status = status;
        result.body_bytes = transfer.body_bytes;
        const Limits& limits = transfer.request.limits;
        if (transfer.stopped) {
            result.kind = GetResult::Kind::Stopped;
        } else if (transfer.failed_status != 0) {
            result.kind = GetResult::Kind::RequestFailed;
            result.error = answered + ": status code " + std::to_string(transfer.failed_status);
            if (redirects > 0) result.error += " (redirected from " + transfer.request.url + ")";
            result.transient = transfer.failed_status >= 500;
        } else if (stalled) {
            const std::string quiet = duration_text(limits.stall);
            result.transient = true;
            if (transfer.in_body) {
                result.kind = GetResult::Kind::BodyFailed;
                result.error = "timed out reading response: nothing arrived for " + quiet;
            } else {
                result.kind = GetResult::Kind::RequestFailed;
                result.error = answered +
                               ": Timeout: timed out waiting for an answer: nothing arrived for " +
                               quiet;
            }
        } else if (code == CURLE_OK) {
            result.kind = GetResult::Kind::Complete;
        } else if (transfer.in_body) {
            result.kind = GetResult::Kind::BodyFailed;
            result.error = body_failure(code, transfer.error_buffer);
            result.transient = lost_on_the_way(code) || code == CURLE_SSL_CONNECT_ERROR;
        } else {
            result.kind = GetResult::Kind::RequestFailed;
            result.error = transport_failure(code, answered, transfer.error_buffer);
            result.transient = lost_on_the_way(code);
        }
        return result;
    }
};

TransferSet::TransferSet(const TransferOptions& options) : impl_(std::make_unique<Impl>(options)) {}

TransferSet::~TransferSet() = default;

TransferSet::Id TransferSet::start(const TransferRequest& request, TransferSinks sinks) {
    auto transfer = std::make_unique<Running>();
    transfer->limiter = &impl_->limiter;
    transfer->multiplexed = &impl_->multiplexed;
    transfer->id = impl_->next_id++;
    transfer->easy = curl_easy_init();
    transfer->request = request;
    transfer->sinks = std::move(sinks);
    transfer->pending.reserve(kMaxChunk);
    transfer->last_activity = Clock::now();
    impl_->configure(*transfer);
    curl_multi_add_handle(impl_->multi, transfer->easy);
    const Id id = transfer->id;
    impl_->running.emplace(id, std::move(transfer));
    return id;
}

void TransferSet::abort(Id id) {
    const auto found = impl_->running.find(id);
    if (found == impl_->running.end()) return;
    curl_multi_remove_handle(impl_->multi, found->second->easy);
    impl_->running.erase(found);
}

std::size_t TransferSet::running() const {
    return impl_->running.size();
}

std::size_t TransferSet::capacity() const {
    return impl_->multiplexed ? kMaxStreams : impl_->connections;
}

bool TransferSet::multiplexed() const {
    return impl_->multiplexed;
}

void TransferSet::wake() {
    curl_multi_wakeup(impl_->multi);
}

std::vector<std::pair<TransferSet::Id, TransferResult>> TransferSet::step(
    std::chrono::milliseconds wait) {
    Impl& impl = *impl_;
    std::vector<std::pair<Id, TransferResult>> ended;
    Clock::time_point now = Clock::now();

    // Transfers held back by the cap go on once the bucket has room again.
    bool any_paused = false;
    if (impl.limiter.may_take(now)) {
        for (auto& [id, transfer] : impl.running) {
            if (!transfer->paused) continue;
            transfer->paused = false;
            transfer->last_activity = now;
            curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
        }
    }
    for (auto& [id, transfer] : impl.running) {
        if (transfer->paused) {
            any_paused = true;
            continue;
        }
        // Sleep no longer than the quietest transfer may stay silent.
        const std::chrono::milliseconds stall = transfer->request.limits.stall;
        if (stall.count() > 0) {
            const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
                now - transfer->last_activity);
            wait = std::min(wait, std::max(stall - quiet, std::chrono::milliseconds(0)));
        }
    }
    if (any_paused) {
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  impl.limiter.wait(now) + std::chrono::microseconds(999)));
    }
    curl_multi_poll(impl.multi, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 0)),
                    nullptr);

    int still_running = 0;
    const CURLMcode round = curl_multi_perform(impl.multi, &still_running);
    for (auto& [id, transfer] : impl.running) transfer->flush();

    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(impl.multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Running* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        if (transfer == nullptr) continue;
        const CURLcode code = message->data.result;
        const Id id = transfer->id;
        if (code == CURLE_OK) transfer->flush();
        ended.emplace_back(id, impl.conclude(*transfer, code, false));
        impl.running.erase(id);
    }

    now = Clock::now();
    for (auto it = impl.running.begin(); it != impl.running.end();) {
        Running& transfer = *it->second;
        const std::chrono::milliseconds stall = transfer.request.limits.stall;
        const bool stalled =
            !transfer.paused && stall.count() > 0 && now - transfer.last_activity >= stall;
        if (transfer.stopped || stalled || round != CURLM_OK) {
            if (round != CURLM_OK && !transfer.stopped && !stalled) {
                std::snprintf(transfer.error_buffer, CURL_ERROR_SIZE, "%s",
                              curl_multi_strerror(round));
            }
            ended.emplace_back(
                transfer.id,
                impl.conclude(transfer, round != CURLM_OK ? CURLE_FAILED_INIT : CURLE_OK, stalled));
            it = impl.running.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

}  // namespace ostrel::net
