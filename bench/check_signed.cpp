// check_signed BASE_URL ROOT PUBLIC_KEY ROUNDS: what checking the release signature adds to an
// update check, in ms. First the added work alone, ROUNDS times: the request for the .minisig and
// its verification over the manifest's bytes (the medians; "added by the signature" is their
// sum). Then, as a cross-check, whole update checks without and with the key in turns: their
// difference is the same cost, but buried in the noise of a check that reads the whole manifest.
// ROOT holds no client, so a check ends after the manifest. Exits 1 unless every signature
// verified and every check offered the install (a refusal would time a short cut).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>
#include <vector>

#include <span>
#include <string>

#include "install/check_and_install.h"
#include "net/http.h"
#include "outcome.h"
#include "update/signature.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::optional<std::string> fetch(ostrel::net::HttpClient& client, const std::string& url) {
    std::string body;
    const auto result =
        client.get(url, ostrel::update_check_limits(), [&body](std::span<const std::byte> chunk) {
            body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return ostrel::net::BodyControl::Continue;
        });
    if (result.kind != ostrel::net::GetResult::Kind::Complete) return std::nullopt;
    return body;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: check_signed BASE_URL ROOT PUBLIC_KEY ROUNDS\n");
        return 2;
    }
    const std::optional<ostrel::PublicKey> key = ostrel::parse_public_key(argv[3]);
    const int rounds = std::atoi(argv[4]);
    if (!key || rounds < 1) {
        std::fprintf(stderr, "check_signed: bad public key or round count\n");
        return 2;
    }
    ostrel::net::global_init();
    const auto repainter = std::make_shared<ostrel::bench::CountingRepainter>();

    const std::string manifest_url = std::string(argv[1]) + "/downloads/manifest.json";
    ostrel::net::HttpClient client;
    const std::optional<std::string> manifest = fetch(client, manifest_url);
    if (!manifest) {
        std::fprintf(stderr, "check_signed: cannot fetch %s\n", manifest_url.c_str());
        return 1;
    }
    std::vector<double> requests;
    std::vector<double> verifications;
    bool all_offered = true;
    for (int i = 0; i < rounds; ++i) {
        // The launcher asks for the signature on the connection that brought the manifest.
        if (!fetch(client, manifest_url)) return 1;
        auto start = Clock::now();
        const std::optional<std::string> signature = fetch(client, manifest_url + ".minisig");
        requests.push_back(ms_since(start));
        start = Clock::now();
        const bool valid = signature && ostrel::verify_signature(*key, *manifest, *signature) ==
                                            ostrel::SignatureCheck::Valid;
        verifications.push_back(ms_since(start));
        all_offered = all_offered && valid;
    }

    std::vector<double> plain;
    std::vector<double> verified;
    for (int i = 0; i < rounds; ++i) {
        for (const bool with_key : {false, true}) {
            const ostrel::SharedState state = ostrel::make_loader_state();
            const auto start = Clock::now();
            ostrel::run_update_check(state, argv[1], argv[2], ostrel::AutoInstall::No,
                                     ostrel::RepaintHandle(repainter),
                                     ostrel::update_check_limits(), with_key ? key : std::nullopt);
            (with_key ? verified : plain).push_back(ms_since(start));
            if (!std::holds_alternative<ostrel::phase::ReadyToInstall>(state->phase.get())) {
                std::fprintf(stderr, "check_signed: %s\n", state->status.get().c_str());
                all_offered = false;
            }
        }
    }
    const double request = median(requests);
    const double verification = median(verifications);
    std::printf("manifest: %zu bytes\n", manifest->size());
    std::printf("signature request: %.3f ms\nsignature verification: %.3f ms\n", request,
                verification);
    std::printf("added by the signature: %.3f ms\n", request + verification);
    const double without = median(plain);
    const double with = median(verified);
    std::printf("check without key: %.2f ms\ncheck with key: %.2f ms (difference %.2f ms)\n",
                without, with, with - without);
    return all_offered ? 0 : 1;
}
