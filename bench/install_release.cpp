// install_release BASE_URL ROOT: reads the release manifest from BASE_URL and makes one whole
// install run into ROOT, as the Download button does. Exits 0 only when the run finished.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "install/install.h"
#include "log/run_log.h"
#include "net/http.h"
#include "outcome.h"
#include "settings/loader_conf.h"
#include "update/manifest.h"

namespace {

std::optional<ostrel::Manifest> fetch_manifest(const std::string& base_url) {
    ostrel::net::HttpClient http;
    std::string body;
    const ostrel::net::GetResult result = http.get(
        base_url + "/downloads/manifest.json", ostrel::net::Limits{},
        [&body](std::span<const std::byte> chunk) {
            if (chunk.size() > ostrel::kMaxManifestBytes - body.size()) {
                return ostrel::net::BodyControl::Stop;
            }
            body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return ostrel::net::BodyControl::Continue;
        },
        {}, ostrel::net::Encoding::Any);  // as the launcher's update check asks
    if (result.kind != ostrel::net::GetResult::Kind::Complete) {
        std::fprintf(stderr, "install_release: no manifest: %s\n", result.error.c_str());
        return std::nullopt;
    }
    std::optional<ostrel::Manifest> manifest = ostrel::read_manifest(body);
    if (!manifest) std::fprintf(stderr, "install_release: the manifest is unreadable\n");
    return manifest;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: install_release BASE_URL ROOT\n");
        return 2;
    }
    ostrel::net::global_init();
    // The run log, when asked for: where each file came from, the failovers.
    if (const char* log = std::getenv("BENCH_RUN_LOG"); log != nullptr && log[0] != '\0') {
        ostrel::runlog::open(log);
    }
    std::optional<ostrel::Manifest> manifest = fetch_manifest(argv[1]);
    if (!manifest) return 1;
    const ostrel::Channel* build = ostrel::find_platform_build(*manifest);
    if (build == nullptr) {
        std::fprintf(stderr, "install_release: no build for this platform\n");
        return 1;
    }

    ostrel::InstallJob job;
    job.base_url = argv[1];
    job.build = *build;
    job.assets = manifest->assets;
    job.mirrors = manifest->mirrors;
    ostrel::take_pack_indexes(job, *manifest);
    // As the launcher reads it: a benchmark compares both ways through the settings file.
    job.form_switch.enabled = ostrel::transfer_settings().raw_on_fast_lines;
    job.install_root = argv[2];
    // As in the launcher: the state holds the manifest, the job its own copy of the file list.
    const ostrel::SharedState state = ostrel::make_loader_state();
    state->manifest.set(std::move(manifest));
    const auto repainter = std::make_shared<ostrel::bench::CountingRepainter>();
    ostrel::run_install(state, job, ostrel::RepaintHandle(repainter));
    ostrel::bench::print_outcome("install_release", *state);
    ostrel::runlog::flush(std::chrono::seconds(5));
    return std::holds_alternative<ostrel::phase::Finished>(state->phase.get()) ? 0 : 1;
}
