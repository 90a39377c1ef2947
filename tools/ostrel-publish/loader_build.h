#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ostrel::publish {

// A launcher build to publish beside the client: the version it names itself with, and where it
// is served below downloads/.
struct LoaderSource {
    std::filesystem::path path;
    std::string version;
    std::string name;  // ostrel-loader-{version}-linux-x64
};

// Runs `path --version` as a launcher does before it installs a build, and takes the version from
// it. Nothing, and `problem` says why, when the build does not answer as a launcher must.
std::optional<LoaderSource> read_loader_source(const std::filesystem::path& path,
                                               std::string& problem);

}  // namespace ostrel::publish
