#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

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

// What one exchange has seen so far; reset for every get().
struct Transfer {
    const BodySink* sink = nullptr;
    const BodyStart* on_start = nullptr;
    std::vector<std::byte> pending;
    CURL* easy = nullptr;
    // The headers of the final answer are complete: from here on a failure is a body failure.
    bool in_body = false;
    bool started = false;
    bool location_seen = false;
    long failed_status = 0;
    bool stopped = false;
    Clock::time_point last_activity;

    // Enters the body phase; false once the consumer wants no body.
    bool begin() {
        in_body = true;
        if (started) return !stopped;
        started = true;
        if (*on_start && (*on_start)() == BodyControl::Stop) stopped = true;
        return !stopped;
    }

    // Hands what has been gathered to the sink; false once the sink wants no more.
    bool flush() {
        if (pending.empty() || stopped) return !stopped;
        const BodyControl control = (*sink)(std::span<const std::byte>(pending));
        pending.clear();
        // Time the consumer spends (a slow disk, say) is no silence of the server's.
        last_activity = Clock::now();
        if (control == BodyControl::Stop) stopped = true;
        return !stopped;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    transfer.last_activity = Clock::now();
    if (starts_with_ignoring_case(line, "http/")) {
        transfer.location_seen = false;
    } else if (starts_with_ignoring_case(line, "location:")) {
        std::string_view value = line.substr(9);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        transfer.location_seen = !(value.empty() || value == "\r\n" || value == "\n");
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return bytes;  // an interim answer; the real one follows
        // curl follows every 3xx that names a Location; only the answer after the chain counts.
        if (status >= 300 && status < 400 && transfer.location_seen) return bytes;
        if (status >= 400) {
            // No point reading an error page: ending here spares a hostile one the whole limit.
            transfer.failed_status = status;
            return 0;
        }
        if (!transfer.begin()) return 0;
    }
    return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    transfer.last_activity = Clock::now();
    if (!transfer.begin()) return 0;
    // curl hands the body over in pieces of at most 16 KiB; gathering them up to a full chunk
    // per round keeps the per-chunk work of the consumer (hash, progress, status) at a quarter.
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

void set_common_options(CURL* easy, const std::string& url, const Limits& limits,
                        curl_slist* headers, char* error_buffer, Transfer& transfer) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kMaxChunk));

    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kFollowedRedirects);
    // A redirect must never turn a download into a file read or any other protocol.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS,
                     static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif

    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));

    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The variable OpenSSL programs honour: a company or test root replaces the system store.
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

}  // namespace

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpClient::Impl {
    // The connection cache lives in the multi handle, so every get() of this client can reuse
    // the connection of the one before.
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // curl's only default header beyond the necessities; the launcher sends none of its own.
    curl_slist* headers = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};

    Impl() {
        global_init();
        multi = curl_multi_init();
        easy = curl_easy_init();
        headers = curl_slist_append(nullptr, "Accept:");
    }
    ~Impl() {
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
    }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() = default;

GetResult HttpClient::get(const std::string& url, const Limits& limits, const BodySink& sink,
                          const BodyStart& on_start) {
    CURL* easy = impl_->easy;
    Transfer transfer;
    transfer.sink = &sink;
    transfer.on_start = &on_start;
    transfer.easy = easy;
    transfer.pending.reserve(kMaxChunk);
    transfer.last_activity = Clock::now();

    // A reset keeps the connections; it only forgets the options of the previous request.
    curl_easy_reset(easy);
    impl_->error_buffer[0] = '\0';
    set_common_options(easy, url, limits, impl_->headers, impl_->error_buffer, transfer);

    // The transfer runs through our own loop rather than curl_easy_perform so that the stall
    // guard can look at the clock between rounds without waiting for curl's once-a-second
    // progress tick.
    curl_multi_add_handle(impl_->multi, easy);
    CURLcode code = CURLE_OK;
    bool finished = false;
    bool stalled = false;
    for (;;) {
        int running = 0;
        const CURLMcode round = curl_multi_perform(impl_->multi, &running);
        transfer.flush();
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(impl_->multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                code = message->data.result;
                finished = true;
            }
        }
        if (finished || transfer.stopped) break;
        if (round != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            std::snprintf(impl_->error_buffer, CURL_ERROR_SIZE, "%s", curl_multi_strerror(round));
            break;
        }
        auto wait = std::chrono::milliseconds(1000);
        if (limits.stall.count() > 0) {
            const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
                Clock::now() - transfer.last_activity);
            if (quiet >= limits.stall) {
                stalled = true;
                break;
            }
            wait = std::min(wait, limits.stall - quiet);
        }
        curl_multi_poll(impl_->multi, nullptr, 0,
                        static_cast<int>(std::max<long long>(wait.count(), 1)), nullptr);
    }

    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string answered = effective != nullptr ? effective : url;
    long redirects = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
    // Removing an unfinished transfer aborts it and drops its connection.
    curl_multi_remove_handle(impl_->multi, easy);

    if (transfer.stopped) return {GetResult::Kind::Stopped, {}};
    if (transfer.failed_status != 0) {
        std::string text = answered + ": status code " + std::to_string(transfer.failed_status);
        if (redirects > 0) text += " (redirected from " + url + ")";
        return {GetResult::Kind::RequestFailed, std::move(text)};
    }
    if (stalled) {
        const std::string quiet = duration_text(limits.stall);
        if (transfer.in_body) {
            return {GetResult::Kind::BodyFailed,
                    "timed out reading response: nothing arrived for " + quiet};
        }
        return {
            GetResult::Kind::RequestFailed,
            answered + ": Timeout: timed out waiting for an answer: nothing arrived for " + quiet};
    }
    if (code == CURLE_OK) return {GetResult::Kind::Complete, {}};
    if (transfer.in_body) {
        return {GetResult::Kind::BodyFailed, body_failure(code, impl_->error_buffer)};
    }
    return {GetResult::Kind::RequestFailed, transport_failure(code, answered, impl_->error_buffer)};
}

}  // namespace ostrel::net
