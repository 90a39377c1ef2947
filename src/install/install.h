#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "install/file_fetch.h"
#include "net/http.h"
#include "net/source_pool.h"
#include "net/transfers.h"
#include "settings/loader_conf.h"
#include "state/loader_state.h"
#include "update/manifest.h"

namespace ostrel {

inline constexpr const char* kClientName = "ostrel-client";
inline constexpr const char* kAssetsDirName = "assets";

// What became of one file of a run, for whoever keeps a log of runs.
struct FileReport {
    enum class Outcome { Installed, UpToDate, Failed, Interrupted };
    std::string file;  // as the manifest names it
    Outcome outcome = Outcome::Installed;
    std::uint64_t network_bytes = 0;  // body bytes received, every attempt together
    float seconds = 0.0F;             // from its first request to its end
    bool resumed = false;             // some attempt continued bytes left by an earlier one
    bool rebuilt = false;             // built from the older file and ranges of the new one
    int attempts = 0;
};

// Everything an install run owns; the worker never reads the stored manifest while it works.
struct InstallJob {
    std::string base_url;
    Channel build;
    std::vector<Channel> assets;
    // The release's pack index (relative to downloads/) and its SHA-256; without both every asset
    // is fetched on its own.
    std::optional<std::string> packs;
    std::optional<std::string> packs_sha256;
    std::optional<std::string> zst_packs;
    std::optional<std::string> zst_packs_sha256;
    // The manifest publishes every file under its content-addressed name (update/object_layout.h).
    bool objects = false;
    std::filesystem::path install_root;
    net::Limits limits{};
    // Files fetched at once and the bandwidth cap.
    net::TransferOptions transfers{};
    // The mirrors the release's manifest names: with the update server, one pool of sources
    // (source_bases), which moves transfers between them as `sources` says (its `transfers` are
    // the ones above).
    std::vector<std::string> mirrors;
    net::PoolOptions sources{};
    // The pauses before asking again after a transfer was lost on the way; one retry each.
    std::vector<std::chrono::milliseconds> retry_delays{
        std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
    // When a big file's compressed form gives way to its raw bytes on a line faster than the
    // decoding threads; `enabled` false keeps every form to the end.
    FormSwitch form_switch{};
    // Told about every file once it is settled (optional; runs on the worker thread).
    std::function<void(const FileReport&)> on_file_done;
    // A run that succeeds writes the desktop entry and registers the ostrel:// scheme again, as
    // start-up does: a Delete earlier in the same window took the entry away. Off for runs that
    // are not the owning launcher's own (tests, tools).
    bool register_on_success = false;
    // A run that cannot fit on the root's disk is refused before it fetches anything. Off where
    // the disk's own error is wanted instead: room taken by another program after the check.
    bool check_space = true;
};

// The transfer settings of this launcher (settings file and environment), for a job.
net::TransferOptions configured_transfers();
net::TransferOptions transfers_from(const TransferSettings& settings);

// What every install job takes from the launcher's settings. They are read once a process, so a
// caller that must differ (a test) hands its own.
struct JobSettings {
    TransferSettings transfers = transfer_settings();
    // The thresholds of the switch between forms; whether it may happen at all is the settings'
    // raw_on_fast_lines.
    FormSwitch form_switch{};
};

// The one place an install job of the release is made: a run started by a click, a link or the
// check itself differs from another only in what the caller sets afterwards
// (register_on_success, on_file_done).
InstallJob make_install_job(const Manifest& manifest, const Channel& build,
                            const std::string& base_url, const std::filesystem::path& install_root,
                            const JobSettings& settings = {});

// The pack indexes the release's manifest names and whether it publishes objects, into `job`: every
// run that starts from a manifest takes them here, so that none misses a key.
void take_pack_indexes(InstallJob& job, const Manifest& manifest);

// "Connection lost - retrying in {n} s…".
std::string retry_status_text(int seconds);

void run_install(const SharedState& state, const InstallJob& job, const RepaintHandle& repaint);

// Starts run_install on a detached thread, unless a run of this state is still working on the
// files; false then, and nothing is started.
bool spawn_install(SharedState state, InstallJob job, RepaintHandle repaint);

struct InstallSummary {
    std::string version;
    float download_size_mib = 0.0F;
};

InstallSummary install_summary(const LoaderState& state);

// Starts an install run from the stored manifest, one that registers the launcher when it
// succeeds; false (and nothing started) when there is no
// stored manifest, it has no build for this platform, or a run is still working.
bool start_install(const SharedState& state, const std::string& base_url,
                   const std::filesystem::path& install_root, const RepaintHandle& repaint);

// Removes the client, the assets directory and the desktop entry; every error is ignored.
void remove_installation(const std::filesystem::path& install_root);

}  // namespace ostrel
