#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "state/loader_state.h"

namespace ostrel {

struct WindowInputs {
    std::string base_url;
    std::filesystem::path install_root;
    std::optional<std::string> launch_url;
    SharedState state;
    // Blocks until this launcher owns the install root and has done what only the owner does;
    // empty when it already does. The window shows that it waits and checks for updates after.
    std::function<void()> until_owner;
};

// Opens the launcher window and runs its event loop on the calling thread until the window
// closes. nullopt on a normal close, else the toolkit's description of its failure.
std::optional<std::string> run_window(WindowInputs inputs);

}  // namespace ostrel
