// check_update [--threads N] [--no-cache] BASE_URL ROOT: one whole update check of the
// installation under ROOT, as the launcher runs it at start, timed as a process. Exits 0 only when
// the check found the installation up to date (so every file was hashed or vouched for by the
// verified-digest cache), 3 when it offers an install or update, and 1 when it failed or fell back
// offline, so a benchmark never times a short cut. --threads sets the hashing threads (default: one
// per core); --no-cache neither reads nor writes the cache, so every file is hashed.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <variant>

#include "install/check_and_install.h"
#include "net/http.h"
#include "outcome.h"

int main(int argc, char** argv) {
    ostrel::VerifyOptions verify;
    int arg = 1;
    for (; arg < argc && std::strncmp(argv[arg], "--", 2) == 0; ++arg) {
        if (std::strcmp(argv[arg], "--no-cache") == 0) {
            verify.cache = ostrel::CacheUse::Ignore;
        } else if (std::strcmp(argv[arg], "--threads") == 0 && arg + 1 < argc) {
            verify.threads = static_cast<unsigned>(std::strtoul(argv[++arg], nullptr, 10));
        } else {
            break;
        }
    }
    if (argc - arg != 2 || verify.threads == 0) {
        std::fprintf(stderr, "usage: check_update [--threads N] [--no-cache] BASE_URL ROOT\n");
        return 2;
    }
    ostrel::net::global_init();
    const ostrel::SharedState state = ostrel::make_loader_state();
    const auto repainter = std::make_shared<ostrel::bench::CountingRepainter>();
    ostrel::run_update_check(state, argv[arg], argv[arg + 1], ostrel::AutoInstall::No,
                             ostrel::RepaintHandle(repainter), ostrel::update_check_limits(),
                             ostrel::built_in_release_key(), verify);
    ostrel::bench::print_outcome("check_update", *state);

    const ostrel::Phase verdict = state->phase.get();
    if (const auto* ready = std::get_if<ostrel::phase::Ready>(&verdict)) {
        return ready->offline ? 1 : 0;
    }
    if (std::holds_alternative<ostrel::phase::ReadyToInstall>(verdict) ||
        std::holds_alternative<ostrel::phase::UpdateAvailable>(verdict)) {
        return 3;
    }
    return 1;
}
