#include "install/install.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "compress/zstd_frames.h"
#include "desktop/desktop.h"
#include "hash/file_identity.h"
#include "hash/sha256.h"
#include "hash/verified_cache.h"
#include "install/ahead_hasher.h"
#include "install/chunk_rebuild.h"
#include "install/download.h"
#include "install/file_fetch.h"
#include "install/install_run.h"
#include "install/installed_record.h"
#include "install/leftovers.h"
#include "install/pack_fetch.h"
#include "install/pack_index.h"
#include "install/scratch.h"
#include "install/space_check.h"
#include "log/run_log.h"
#include "settings/loader_conf.h"
#include "settings/settings.h"
#include "state/download_rate.h"
#include "update/failure_wording.h"
#include "update/mirrors.h"
#include "update/object_layout.h"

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

void give_up_cancelled(LoaderState& state, const RepaintHandle& repaint) {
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

net::TransferOptions configured_transfers() {
    return transfers_from(transfer_settings());
}

net::TransferOptions transfers_from(const TransferSettings& settings) {
    net::TransferOptions options;
    options.connections_per_host = settings.parallel_downloads;
    options.max_rate = settings.max_download_rate;
    return options;
}

std::string retry_status_text(int seconds) {
    return "Connection lost - retrying in " + std::to_string(seconds) + " s\u2026";
}

void run_install(const SharedState& state, const InstallJob& job, const RepaintHandle& repaint) {
    const Instant started = Clock::now();
    state->set_phase(phase::Installing{started});
    state->set_status("Connecting to " + std::string(arcade_host()) + "\u2026");
    state->progress.set(0.0F);
    repaint.request();

    // What this run verifies spares the next start from reading it again.
    VerifiedCache verified = VerifiedCache::load(job.install_root);
    if (std::optional<std::string> no_room =
            job.check_space ? check_space(job, verified) : std::nullopt) {
        state->install_running.store(false);
        runlog::install_outcome("failed: " + *no_room);
        give_up_failed(*state, repaint, *std::move(no_room));
        return;
    }
    mark_install_running(job.install_root);
    std::set<std::string> release_names;
    for (const Channel& asset : job.assets) {
        if (std::optional<std::string> name = installed_record::normal_name(asset.file)) {
            release_names.insert(*std::move(name));
        }
    }
    // A first run finds no record and removes nothing: it cannot tell its own files from a
    // player's.
    const std::optional<std::set<std::string>> recorded = installed_record::load(job.install_root);
    install_run::InstallRun run(state, job, repaint, started, verified);
    DownloadOutcome outcome = run.run();
    if (outcome.kind == DownloadOutcome::Kind::Success) {
        // Only the release's own files are worth knowing from now on.
        std::set<std::string> keys{std::string(kClientName)};
        for (const std::string& name : release_names) keys.insert("assets/" + name);
        verified.keep_only([&](std::string_view key) { return keys.contains(std::string(key)); });
    }
    // Before the verdict: a link start ends the process soon after it.
    verified.save();
    if (outcome.kind == DownloadOutcome::Kind::Success && recorded) {
        // Every file the release names is in place now; what it no longer names and the launcher
        // put there goes. A file whose removal failed stays on the record for the next run.
        std::set<std::string> still_ours =
            installed_record::remove_dropped(job.install_root, *recorded, release_names);
        still_ours.insert(release_names.begin(), release_names.end());
        installed_record::save(job.install_root, still_ours);
    } else if (outcome.kind == DownloadOutcome::Kind::Success) {
        installed_record::save(job.install_root, release_names);
    } else if (!run.placed().empty()) {
        // A run that ended early claims only the files it put in place or found up to date: a
        // name it never reached may be a player's own file, which a later release that drops the
        // name must leave alone. A run killed on the way records nothing of its own; its files
        // then stay when a later release drops them, which costs room, never a player's file.
        std::set<std::string> known = recorded.value_or(std::set<std::string>{});
        for (const std::string* file : run.placed()) {
            if (std::optional<std::string> name = installed_record::normal_name(*file)) {
                known.insert(*std::move(name));
            }
        }
        installed_record::save(job.install_root, known);
    }
    const fs::path client_path = job.install_root / kClientName;
    // A cancelled run leaves no client at all, also when an older one was there before: what
    // remains would not match the assets that were already brought up to date.
    if (outcome.kind == DownloadOutcome::Kind::Cancelled) ::unlink(client_path.c_str());
    clear_install_running(job.install_root);
    // The files are left alone from here on; the phase that follows may offer a new run at once.
    state->install_running.store(false);

    switch (outcome.kind) {
        case DownloadOutcome::Kind::Success:
            // Before the verdict: a link start launches the client and ends soon after it.
            if (job.register_on_success) register_launcher(job.install_root);
            finish(*state, repaint, started);
            runlog::install_outcome("finished", seconds_since(started).value_or(0.0F));
            break;
        case DownloadOutcome::Kind::Cancelled:
            give_up_cancelled(*state, repaint);
            runlog::install_outcome("cancelled, client removed");
            break;
        case DownloadOutcome::Kind::Failed:
            runlog::install_outcome("failed: " + outcome.message);
            give_up_failed(*state, repaint, std::move(outcome.message));
            break;
    }
}

bool spawn_install(SharedState state, InstallJob job, RepaintHandle repaint) {
    if (state->install_running.exchange(true)) return false;
    std::thread([state = std::move(state), job = std::move(job), repaint = std::move(repaint)] {
        run_install(state, job, repaint);
    }).detach();
    return true;
}

InstallSummary install_summary(const LoaderState& state) {
    return state.manifest.with([](const std::optional<Manifest>& manifest) {
        if (!manifest) return InstallSummary{};
        return InstallSummary{manifest->version, download_size_mib(*manifest)};
    });
}

void take_pack_indexes(InstallJob& job, const Manifest& manifest) {
    job.packs = manifest.packs;
    job.packs_sha256 = manifest.packs_sha256;
    job.zst_packs = manifest.zst_packs;
    job.zst_packs_sha256 = manifest.zst_packs_sha256;
    job.objects = objects_published(manifest);
}

InstallJob make_install_job(const Manifest& manifest, const Channel& build,
                            const std::string& base_url, const fs::path& install_root,
                            const JobSettings& settings) {
    InstallJob job;
    job.base_url = base_url;
    job.build = build;
    job.assets = manifest.assets;
    job.mirrors = manifest.mirrors;
    take_pack_indexes(job, manifest);
    job.install_root = install_root;
    job.transfers = transfers_from(settings.transfers);
    job.form_switch = settings.form_switch;
    job.form_switch.enabled = settings.transfers.raw_on_fast_lines;
    return job;
}

bool start_install(const SharedState& state, const std::string& base_url,
                   const fs::path& install_root, const RepaintHandle& repaint) {
    std::optional<InstallJob> job =
        state->manifest.with([&](const std::optional<Manifest>& manifest) {
            const Channel* build = manifest ? find_platform_build(*manifest) : nullptr;
            if (build == nullptr) return std::optional<InstallJob>();
            return std::optional<InstallJob>(
                make_install_job(*manifest, *build, base_url, install_root));
        });
    if (!job) return false;
    // A run already under way keeps its files; its own cancel request, if any, stays in force.
    if (state->install_running.load()) return false;
    job->register_on_success = true;
    state->cancel_requested.store(false);
    return spawn_install(state, *std::move(job), repaint);
}

void remove_installation(const fs::path& install_root) {
    std::error_code ignored;
    ::unlink((install_root / kClientName).c_str());
    // remove_all takes a symbolic link away as a link and never follows it.
    fs::remove_all(install_root / kAssetsDirName, ignored);
    fs::remove_all(scratch_dir(install_root), ignored);
    forget_install_marks(install_root);
    installed_record::discard(install_root);
    VerifiedCache::discard(install_root);
    const char* home = std::getenv("HOME");
    // An empty HOME would make the path relative to wherever the launcher happens to run.
    if (home != nullptr && home[0] != '\0') {
        ::unlink((fs::path(home) / ".local/share/applications/ostrel.desktop").c_str());
    }
}

}  // namespace ostrel
