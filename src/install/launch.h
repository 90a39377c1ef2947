#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ostrel {

// Starts `<root>/ostrel-client` with the link as its one argument (none when absent), inheriting
// stdio, environment and working directory, and does not wait. nullopt on success, else the
// system error text.
std::optional<std::string> start_client_process(const std::filesystem::path& install_root,
                                                const std::optional<std::string>& launch_url);

}  // namespace ostrel
