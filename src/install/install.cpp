#include "install/install.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "hash/file_identity.h"
#include "hash/verified_cache.h"
#include "install/download.h"
#include "log/run_log.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace ostrel {

namespace {

void finish(LoaderState& state, const RepaintHandle& repaint, Instant started) {
    state.set_status("Verifying files\u2026");
    repaint.request();
    state.progress.set(1.0F);
    const float seconds = seconds_since(started).value_or(0.0F);
    state.set_status("Ready.");
    state.set_phase(phase::Finished{seconds});
    repaint.request();
}

void give_up_cancelled(LoaderState& state, const RepaintHandle& repaint,
                       const fs::path& client_path) {
    // A cancelled run leaves no client at all, also when an older one was there before: what
    // remains would not match the assets that were already brought up to date.
    ::unlink(client_path.c_str());
    state.progress.set(-1.0F);
    state.set_status("Installation cancelled - files removed.");
    InstallSummary summary = install_summary(state);
    state.set_phase(phase::ReadyToInstall{std::move(summary.version), summary.download_size_mib});
    state.cancel_requested.store(false);
    repaint.request();
}

void give_up_failed(LoaderState& state, const RepaintHandle& repaint, std::string message) {
    state.progress.set(-1.0F);
    state.set_status("Something went wrong.");
    state.set_phase(phase::Failed{std::move(message)});
    repaint.request();
}

}  // namespace

void run_install(const SharedState& state, const InstallJob& job, const RepaintHandle& repaint) {
    const Instant started = Clock::now();
    state->set_phase(phase::Installing{started});
    state->set_status("Connecting to " + std::string(arcade_host()) + "\u2026");
    state->progress.set(0.0F);
    repaint.request();

    // One client for the whole run, so the client and every asset travel over one connection.
    net::HttpClient http;
    const fs::path client_path = job.install_root / kClientName;
    std::uint64_t total = job.build.size;
    for (const Channel& asset : job.assets) total += asset.size;

    // What this run verifies spares the next start from reading it again.
    VerifiedCache verified = VerifiedCache::load(job.install_root);

    DownloadOutcome outcome = download_file(
        http, state, job.base_url + "/downloads/" + job.build.file, client_path, job.build.sha256,
        total, 0, started, repaint, job.limits, Durability::Flushed);
    if (outcome.kind == DownloadOutcome::Kind::Success) {
        verified.remember_written(client_path, to_lower_ascii(job.build.sha256));
    }

    std::uint64_t offset = job.build.size;
    for (const Channel& asset : job.assets) {
        if (outcome.kind != DownloadOutcome::Kind::Success) break;
        // A name that could leave the assets directory is never joined to it, let alone fetched.
        if (!is_valid_asset_path(asset.file)) {
            outcome = DownloadOutcome::failed("refusing asset path '" + asset.file + "'");
            runlog::failure("install", outcome.message);
            break;
        }
        const fs::path path = job.install_root / kAssetsDirName / asset.file;
        // Every asset is read, whatever the cache holds: that is what makes Repair a full check.
        const std::optional<HashedFile> have = hash_file_with_identity(path);
        if (have) verified.remember(path, *have);
        if (!have || have->sha256 != to_lower_ascii(asset.sha256)) {
            outcome =
                download_file(http, state, job.base_url + "/downloads/assets/" + asset.file, path,
                              asset.sha256, total, offset, started, repaint, job.limits);
            if (outcome.kind == DownloadOutcome::Kind::Success) {
                verified.remember_written(path, to_lower_ascii(asset.sha256));
            }
        }
        offset += asset.size;
    }

    // Before the verdict: a link start ends the process soon after it.
    verified.save();
    switch (outcome.kind) {
        case DownloadOutcome::Kind::Success:
            finish(*state, repaint, started);
            runlog::install_outcome("finished", seconds_since(started).value_or(0.0F));
            break;
        case DownloadOutcome::Kind::Cancelled:
            give_up_cancelled(*state, repaint, client_path);
            runlog::install_outcome("cancelled, client removed");
            break;
        case DownloadOutcome::Kind::Failed:
            runlog::install_outcome("failed: " + outcome.message);
            give_up_failed(*state, repaint, std::move(outcome.message));
            break;
    }
}

void spawn_install(SharedState state, InstallJob job, RepaintHandle repaint) {
    std::thread([state = std::move(state), job = std::move(job), repaint = std::move(repaint)] {
        run_install(state, job, repaint);
    }).detach();
}

InstallSummary install_summary(const LoaderState& state) {
    return state.manifest.with([](const std::optional<Manifest>& manifest) {
        if (!manifest) return InstallSummary{};
        return InstallSummary{manifest->version, download_size_mib(*manifest)};
    });
}

bool start_install(const SharedState& state, const std::string& base_url,
                   const fs::path& install_root, const RepaintHandle& repaint) {
    InstallJob job;
    const bool found = state->manifest.with([&job](const std::optional<Manifest>& manifest) {
        if (!manifest) return false;
        const Channel* build = find_platform_build(*manifest);
        if (build == nullptr) return false;
        job.build = *build;
        job.assets = manifest->assets;
        return true;
    });
    if (!found) return false;
    job.base_url = base_url;
    job.install_root = install_root;
    state->cancel_requested.store(false);
    spawn_install(state, std::move(job), repaint);
    return true;
}

void remove_installation(const fs::path& install_root) {
    std::error_code ignored;
    ::unlink((install_root / kClientName).c_str());
    // remove_all takes a symbolic link away as a link and never follows it.
    fs::remove_all(install_root / kAssetsDirName, ignored);
    VerifiedCache::discard(install_root);
    const char* home = std::getenv("HOME");
    // An empty HOME would make the path relative to wherever the launcher happens to run.
    if (home != nullptr && home[0] != '\0') {
        ::unlink((fs::path(home) / ".local/share/applications/ostrel.desktop").c_str());
    }
}

}  // namespace ostrel
