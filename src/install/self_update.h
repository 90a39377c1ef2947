#pragma once

// The launcher's own update: the build a release names in its manifest is fetched like any file
// of the installation, run once with --version to see that it starts on this machine, and only
// then swapped into `<root>/ostrel-loader`, the copy the desktop entry starts. The running
// process keeps its image: the copy is replaced by a rename, never written in place.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "net/transfers.h"
#include "state/loader_state.h"
#include "update/manifest.h"

namespace ostrel {

// How long a candidate may take to answer --version.
inline constexpr std::chrono::milliseconds kVersionProbeLimit{5000};

// The version that a launcher's --version output names. Its first line must be exactly
// "ostrel-loader {version}", or "ostrel-loader {version} (commit {hex})" for a build from a git
// checkout; anything else names none.
std::optional<std::string> loader_version_of_output(std::string_view output);

struct VersionProbe {
    std::optional<std::string> version;
    std::string problem;  // why there is no version: it did not start, failed, timed out, …
};

// Runs `program --version` without a shell, standard input from /dev/null and standard error
// discarded, and reads the version it prints. A program that has not ended within `limit` is
// killed; one that ends with a status other than 0 names no version.
VersionProbe probe_loader_version(const std::filesystem::path& program,
                                  std::chrono::milliseconds limit = kVersionProbeLimit);

struct SelfUpdateJob {
    std::string base_url;
    // The manifest publishes its objects: the build comes from its content-addressed name.
    bool objects = false;
    LoaderBuild loader;
    std::filesystem::path install_root;
    net::Limits limits{};
    net::TransferOptions transfers{};
    std::vector<std::chrono::milliseconds> retry_delays{
        std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
    std::chrono::milliseconds probe_limit = kVersionProbeLimit;
};

struct SelfUpdateOutcome {
    enum class Kind {
        UpToDate,   // the copy already holds the named build
        Installed,  // the named build took the copy's place
        Refused,    // the build was fetched but failed a check: the copy is left as it was
        Failed,     // the build could not be fetched or placed: the copy is left as it was
    };
    Kind kind = Kind::UpToDate;
    std::string message;  // for Refused and Failed: why
};

// Brings `<root>/ostrel-loader` to the job's build. Every outcome leaves a copy that starts: the
// previous one stays in place until one rename puts a verified build there.
SelfUpdateOutcome run_self_update(const SelfUpdateJob& job);

// Whether this release names a launcher build for this launcher to install: one is named, this
// build is not the package manager's, and the name is one that may be joined to downloads/.
bool wants_self_update(const Manifest& manifest);

// Runs run_self_update on a detached thread once no install run of `state` is working, writing
// its outcome to the run log; the state's background work counts it until it ends, so that the
// process can wait for it before it exits.
void start_self_update(const SharedState& state, SelfUpdateJob job);

}  // namespace ostrel
