#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hash/verify_files.h"
#include "net/http.h"
#include "state/loader_state.h"
#include "update/manifest.h"
#include "update/signature.h"

namespace ostrel {

inline net::Limits update_check_limits() {
    net::Limits limits;
    limits.total = std::chrono::seconds(5);
    return limits;
}

enum class CacheUse { Trust, Ignore };

// How the installed files are compared with the manifest: whether digests verified before are taken
// from `<root>/.ostrel/verified` (and new ones kept there), and on how many threads the files that
// must be read are hashed.
struct VerifyOptions {
    CacheUse cache = CacheUse::Trust;
    unsigned threads = hashing_threads();
};

// Whether the client and every asset under `install_root` have the manifest's digests. An asset
// name that could leave the assets directory never matches.
bool installation_matches(const std::filesystem::path& install_root, const Channel& build,
                          const std::vector<Channel>& assets, const VerifyOptions& verify = {});

// What a check that found this platform's build hands on to the layers that act on it; either
// may be empty.
struct CheckFollowUp {
    // The installed files were compared with `manifest`: it is not stored yet and no phase offers
    // a run, so nothing else works on the files now.
    std::function<void(const Manifest& manifest, const Channel& build, bool matches)>
        files_compared;
    // The verdict is in the state.
    std::function<void(bool matches)> verdict_given;
};

// Fetches and checks the release, compares the installed files with it and puts the verdict in
// `state`, telling `follow_up` on the way.
void check_for_update(const SharedState& state, const std::string& base_url,
                      const std::filesystem::path& install_root, const CheckFollowUp& follow_up,
                      const RepaintHandle& repaint,
                      const net::Limits& limits = update_check_limits(),
                      const std::optional<PublicKey>& release_key = built_in_release_key(),
                      const VerifyOptions& verify = {});

}  // namespace ostrel
