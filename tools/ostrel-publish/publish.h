#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::publish {

struct Options {
    std::string version;
    // Platform name and the build to publish for it, in the order given.
    std::vector<std::pair<std::string, std::filesystem::path>> clients;
    std::optional<std::filesystem::path> assets;
    std::filesystem::path out;
};

struct Outcome {
    bool ok = false;
    std::string message;  // what went wrong, or a one-line summary of what was published
};

// Why a file name could not be published as it stands, or nullopt when it can. The launcher puts
// names into download URLs verbatim and refuses asset paths that could leave its assets directory.
std::optional<std::string> unpublishable_asset_name(std::string_view relative_path);

// Lays out <out>/downloads: each build, assets/<path> for each asset, and manifest.json last.
Outcome publish_release(const Options& options);

}  // namespace ostrel::publish
