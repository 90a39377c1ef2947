#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The arcade's web site, fixed at build time ("https://host"), and its host part.
std::string_view arcade_base_url();
std::string_view arcade_host();

bool is_valid_utf8(std::string_view text);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// OSTREL_UPDATE_URL verbatim (even empty), else `settings_file_url` (update_url of the settings
// file), else the arcade.
std::string resolve_base_url(const std::optional<std::string>& settings_file_url = std::nullopt);

// `base` and `path` with exactly one slash between them, however many either brings: a base URL
// is written with or without its trailing slash, and some servers refuse "//" in a path.
std::string join_url(std::string_view base, std::string_view path);

// What --version and --help ask for: a text on standard output and nothing else.
enum class Printout { None, Version, Help };

struct CommandLine {
    bool browse = false;
    Printout printout = Printout::None;
    std::optional<std::string> launch_url;
};

// Only the first argument counts, compared byte for byte.
CommandLine parse_command_line(int argc, const char* const* argv);

// The file this process runs from (/proc/self/exe), when the system tells.
std::optional<std::filesystem::path> running_program_path();

std::filesystem::path resolve_install_root();

// The fixed names under the install root.
struct InstallPaths {
    std::filesystem::path root;
    std::filesystem::path client() const { return root / "ostrel-client"; }
    std::filesystem::path assets() const { return root / "assets"; }
    std::filesystem::path loader_copy() const { return root / "ostrel-loader"; }
    // The highest release sequence accepted, with a release key built in.
    std::filesystem::path release_sequence() const { return root / "release-sequence"; }
};

// Places `<root>/ostrel-loader` and returns the program path the desktop entry should start.
std::filesystem::path install_loader_copy(const std::filesystem::path& root);

// Same as above with the running program given, so tests can pick the source.
std::filesystem::path install_loader_copy_from(const std::optional<std::filesystem::path>& current,
                                               const std::filesystem::path& root);

}  // namespace ostrel
