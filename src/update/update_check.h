#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hash/verify_files.h"
#include "net/http.h"
#include "state/loader_state.h"
#include "update/manifest.h"
#include "update/signature.h"

namespace ostrel {

enum class AutoInstall { No, Yes };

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

// Copies its inputs and runs run_update_check on a detached thread, with the built-in release key.
void start_update_check(SharedState state, std::string base_url, std::filesystem::path install_root,
                        RepaintHandle repaint, AutoInstall auto_install);

void run_update_check(const SharedState& state, const std::string& base_url,
                      const std::filesystem::path& install_root, AutoInstall auto_install,
                      const RepaintHandle& repaint,
                      const net::Limits& limits = update_check_limits(),
                      const std::optional<PublicKey>& release_key = built_in_release_key(),
                      const VerifyOptions& verify = {});

}  // namespace ostrel
