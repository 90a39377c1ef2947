// check_update BASE_URL ROOT: one whole update check of the installation under ROOT, as the
// launcher runs it at start, timed as a process. Exits 0 only when the check found the
// installation up to date (so every file was hashed), 3 when it offers an install or update, and 1
// when it failed or fell back offline, so a benchmark never times a short cut.

#include <cstdio>
#include <memory>
#include <variant>

#include "net/http.h"
#include "outcome.h"
#include "update/update_check.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: check_update BASE_URL ROOT\n");
        return 2;
    }
    ostrel::net::global_init();
    const ostrel::SharedState state = ostrel::make_loader_state();
    const auto repainter = std::make_shared<ostrel::bench::CountingRepainter>();
    ostrel::run_update_check(state, argv[1], argv[2], ostrel::AutoInstall::No,
                             ostrel::RepaintHandle(repainter));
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
