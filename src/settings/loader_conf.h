#pragma once

// The launcher's settings file, $XDG_CONFIG_HOME/ostrel/loader.conf (else
// ~/.config/ostrel/loader.conf): `key = value` lines. Environment variables override it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

struct TransferSettings {
    // Bytes a second for all downloads together; 0 for no cap.
    std::uint64_t max_download_rate = 0;
    // Files downloaded at once, 1 to 32.
    int parallel_downloads = 8;
};

// A byte rate as curl writes one: digits with an optional K, M or G (powers of 1024).
std::optional<std::uint64_t> parse_rate(std::string_view text);
// A whole number from 1 to 32.
std::optional<int> parse_parallel_downloads(std::string_view text);

// Where the settings file is looked for; nothing when neither XDG_CONFIG_HOME (absolute) nor
// HOME is set.
std::optional<std::filesystem::path> loader_conf_path();

// Reads `file` (a missing file is no error) and then OSTREL_MAX_DOWNLOAD_RATE and
// OSTREL_PARALLEL_DOWNLOADS. Every bad value adds one line to `warnings`, naming where it stands
// (file and line, or the variable) and the key, and leaves the setting as it was.
TransferSettings read_transfer_settings(const std::optional<std::filesystem::path>& file,
                                        std::string& warnings);

// This process's settings, read once (warnings go to stderr then).
const TransferSettings& transfer_settings();

}  // namespace ostrel
