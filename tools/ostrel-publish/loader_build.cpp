#include "loader_build.h"

#include "install/self_update.h"
#include "update/manifest.h"

namespace ostrel::publish {

std::optional<LoaderSource> read_loader_source(const std::filesystem::path& path,
                                               std::string& problem) {
    if (!std::filesystem::is_regular_file(path)) {
        problem = "--loader " + path.string() + " is not a file";
        return std::nullopt;
    }
    // A relative name would be looked up nowhere but here; the path as given is what runs.
    const VersionProbe probe = probe_loader_version(std::filesystem::absolute(path));
    if (!probe.version) {
        problem = "--loader " + path.string() + ": " + probe.problem;
        return std::nullopt;
    }
    // The name goes into download URLs verbatim: a version that could change its meaning there
    // is refused rather than escaped.
    for (const char c : *probe.version) {
        if (c == '/' || c == '#' || c == '?' || c == '%') {
            problem = "--loader " + path.string() + ": version \"" + *probe.version +
                      "\" cannot be part of a file name in a URL";
            return std::nullopt;
        }
    }
    return LoaderSource{path, *probe.version,
                        "ostrel-loader-" + *probe.version + "-" + std::string(kPlatform)};
}

}  // namespace ostrel::publish
