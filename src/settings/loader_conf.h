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
    // The file's update_url: the update server's base URL, which OSTREL_UPDATE_URL overrides.
    std::optional<std::string> update_url;
    // A big file whose compressed form comes faster than it decompresses fetches its rest raw;
    // "no" keeps the compressed form to the end (fewer bytes, more time on a fast line).
    bool raw_on_fast_lines = true;
};

// A byte rate as curl writes one: digits with an optional K, M or G (powers of 1024).
std::optional<std::uint64_t> parse_rate(std::string_view text);
// A whole number from 1 to 32.
std::optional<int> parse_parallel_downloads(std::string_view text);

// Where the settings file is looked for; nothing when neither XDG_CONFIG_HOME (absolute) nor
// HOME is set.
std::optional<std::filesystem::path> loader_conf_path();

// Reads `file` (a missing file is no error) and then OSTREL_MAX_DOWNLOAD_RATE and
// OSTREL_PARALLEL_DOWNLOADS. Every bad value, unknown key or line that is not `key = value` adds
// one line to `warnings`, naming where it stands (file and line, or the variable) and the key,
// and leaves the setting as it was; a file that is there but cannot be read as one (a directory,
// a FIFO, no permission) adds one naming the file.
TransferSettings read_transfer_settings(const std::optional<std::filesystem::path>& file,
                                        std::string& warnings);

struct SettingsReading {
    TransferSettings settings;
    std::string warnings;  // lines as above, each ending in "\n"
};

// This process's settings, read once; the warnings go to stderr then and are kept for the run
// log, which opens later.
const SettingsReading& loader_settings();
const TransferSettings& transfer_settings();

}  // namespace ostrel
