// fetch_file [--flushed] URL DEST SHA256 [TOTAL_BYTES]: one download_file, exactly as an install
// run makes it (streamed, hashed on the fly, progress and status after every chunk, verified,
// swapped into place). --flushed swaps it in as the client is, its data flushed to the disk
// first; without it, as an asset is. Exits 0 only when the file arrived and matched.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "install/download.h"
#include "net/http.h"
#include "outcome.h"

int main(int argc, char** argv) {
    const bool flushed = argc > 1 && std::strcmp(argv[1], "--flushed") == 0;
    if (flushed) {
        --argc;
        ++argv;
    }
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: fetch_file [--flushed] URL DEST SHA256 [TOTAL_BYTES]\n");
        return 2;
    }
    const unsigned long long total = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 0;
    ostrel::net::global_init();
    const ostrel::SharedState state = ostrel::make_loader_state();
    const auto repainter = std::make_shared<ostrel::bench::CountingRepainter>();
    ostrel::net::HttpClient http;
    const ostrel::DownloadOutcome outcome =
        // The destination's directory stands for the install root: the scratch files go below it.
        ostrel::download_file(http, state, argv[1], std::filesystem::path(argv[2]).parent_path(),
                              argv[2], argv[3], total, 0, ostrel::Clock::now(),
                              ostrel::RepaintHandle(repainter), {},
                              flushed ? ostrel::Durability::Flushed : ostrel::Durability::Cached);
    switch (outcome.kind) {
        case ostrel::DownloadOutcome::Kind::Success:
            std::printf("fetch_file: done after %lu progress updates | %s\n", repainter->count(),
                        state->status.get().c_str());
            return 0;
        case ostrel::DownloadOutcome::Kind::Cancelled:
            std::fprintf(stderr, "fetch_file: cancelled\n");
            return 1;
        case ostrel::DownloadOutcome::Kind::Failed:
            break;
    }
    std::fprintf(stderr, "fetch_file: %s\n", outcome.message.c_str());
    return 1;
}
