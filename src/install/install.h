#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "net/http.h"
#include "state/loader_state.h"
#include "update/manifest.h"

namespace ostrel {

inline constexpr const char* kClientName = "ostrel-client";
inline constexpr const char* kAssetsDirName = "assets";

// Everything an install run owns; the worker never reads the stored manifest while it works.
struct InstallJob {
    std::string base_url;
    Channel build;
    std::vector<Channel> assets;
    std::filesystem::path install_root;
    net::Limits limits{};
};

void run_install(const SharedState& state, const InstallJob& job, const RepaintHandle& repaint);

// Starts run_install on a detached thread, unless a run of this state is still working on the
// files; false then, and nothing is started.
bool spawn_install(SharedState state, InstallJob job, RepaintHandle repaint);

struct InstallSummary {
    std::string version;
    float download_size_mib = 0.0F;
};

InstallSummary install_summary(const LoaderState& state);

// Starts an install run from the stored manifest; false (and nothing started) when there is no
// stored manifest, it has no build for this platform, or a run is still working.
bool start_install(const SharedState& state, const std::string& base_url,
                   const std::filesystem::path& install_root, const RepaintHandle& repaint);

// Removes the client, the assets directory and the desktop entry; every error is ignored.
void remove_installation(const std::filesystem::path& install_root);

}  // namespace ostrel
