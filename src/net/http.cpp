#include "net/http.h"

#include <curl/curl.h>

#include <mutex>

#include "net/transfers.h"

namespace ostrel::net {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpClient::Impl {
    // The connection cache lives in the set, so every get() of this client can reuse the
    // connection of the one before.
    TransferSet transfers{TransferOptions{1, 0}};
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() = default;

GetResult HttpClient::get(const std::string& url, const Limits& limits, const BodySink& sink,
                          const BodyStart& on_start, Encoding encoding) {
    TransferRequest request;
    request.url = url;
    request.limits = limits;
    request.encoding = encoding;
    TransferSinks sinks;
    sinks.on_chunk = sink;
    if (on_start) sinks.on_answer = [&on_start](const Answer&) { return on_start(); };
    impl_->transfers.start(request, std::move(sinks));
    for (;;) {
        auto ended = impl_->transfers.step(std::chrono::seconds(1));
        if (!ended.empty()) {
            TransferResult& result = ended.front().second;
            return {result.kind, std::move(result.error)};
        }
    }
}

}  // namespace ostrel::net
