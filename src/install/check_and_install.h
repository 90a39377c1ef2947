#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "install/install.h"
#include "net/http.h"
#include "state/loader_state.h"
#include "update/signature.h"
#include "update/update_check.h"

namespace ostrel {

enum class AutoInstall { No, Yes };

// Copies its inputs and runs run_update_check on a detached thread, with the built-in release key.
void start_update_check(SharedState state, std::string base_url, std::filesystem::path install_root,
                        RepaintHandle repaint, AutoInstall auto_install);

// The update check and what follows its verdict: the leftovers of an interrupted run are swept,
// an install starts by itself when `auto_install` says so (its job made from `jobs` like every
// other), and the launcher's own build is updated when the release offers a newer one.
void run_update_check(const SharedState& state, const std::string& base_url,
                      const std::filesystem::path& install_root, AutoInstall auto_install,
                      const RepaintHandle& repaint,
                      const net::Limits& limits = update_check_limits(),
                      const std::optional<PublicKey>& release_key = built_in_release_key(),
                      const VerifyOptions& verify = {}, const JobSettings& jobs = {});

}  // namespace ostrel
