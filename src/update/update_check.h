#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "net/http.h"
#include "state/loader_state.h"
#include "update/signature.h"

namespace ostrel {

enum class AutoInstall { No, Yes };

inline net::Limits update_check_limits() {
    net::Limits limits;
    limits.total = std::chrono::seconds(5);
    return limits;
}

// Copies its inputs and runs run_update_check on a detached thread, with the built-in release key.
void start_update_check(SharedState state, std::string base_url, std::filesystem::path install_root,
                        RepaintHandle repaint, AutoInstall auto_install);

void run_update_check(const SharedState& state, const std::string& base_url,
                      const std::filesystem::path& install_root, AutoInstall auto_install,
                      const RepaintHandle& repaint,
                      const net::Limits& limits = update_check_limits(),
                      const std::optional<PublicKey>& release_key = built_in_release_key());

}  // namespace ostrel
