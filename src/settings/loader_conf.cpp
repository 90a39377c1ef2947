#include "settings/loader_conf.h"

#include <ini.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace fs = std::filesystem;

namespace ostrel {

namespace {

constexpr const char* kRateKey = "max_download_rate";
constexpr const char* kParallelKey = "parallel_downloads";

struct Reading {
    TransferSettings settings;
    std::string where;  // the file's path
    int line = 0;       // of the line inih is working on
    std::FILE* file = nullptr;
    std::string* warnings = nullptr;
};

void warn(std::string& warnings, const std::string& place, std::string_view key,
          std::string_view value, std::string_view wanted) {
    warnings += "ostrel-loader: " + place + ": bad value '" + std::string(value) + "' for " +
                std::string(key) + " (" + std::string(wanted) + "); using the default\n";
}

// inih reads through this, so the handler knows the line it is called for.
char* read_line(char* buffer, int size, void* stream) {
    auto& reading = *static_cast<Reading*>(stream);
    char* line = std::fgets(buffer, size, reading.file);
    if (line != nullptr) ++reading.line;
    return line;
}

int on_entry(void* user, const char* /*section*/, const char* name, const char* value) {
    auto& reading = *static_cast<Reading*>(user);
    const std::string place = reading.where + ":" + std::to_string(reading.line);
    const std::string_view key(name);
    if (key == kRateKey) {
        const std::optional<std::uint64_t> rate = parse_rate(value);
        if (rate) {
            reading.settings.max_download_rate = *rate;
        } else {
            reading.settings.max_download_rate = TransferSettings{}.max_download_rate;
            warn(*reading.warnings, place, key, value, "bytes a second, K, M or G, 0 for no cap");
        }
    } else if (key == kParallelKey) {
        const std::optional<int> parallel = parse_parallel_downloads(value);
        if (parallel) {
            reading.settings.parallel_downloads = *parallel;
        } else {
            reading.settings.parallel_downloads = TransferSettings{}.parallel_downloads;
            warn(*reading.warnings, place, key, value, "a whole number from 1 to 32");
        }
    } else {
        *reading.warnings +=
            "ostrel-loader: " + place + ": unknown key " + std::string(key) + "; ignored\n";
    }
    return 1;
}

}  // namespace

std::optional<std::uint64_t> parse_rate(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t unit = 1;
    switch (text.back()) {
        case 'k':
        case 'K':
            unit = 1ULL << 10U;
            break;
        case 'm':
        case 'M':
            unit = 1ULL << 20U;
            break;
        case 'g':
        case 'G':
            unit = 1ULL << 30U;
            break;
        default:
            break;
    }
    if (unit != 1) text.remove_suffix(1);
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > UINT64_MAX / unit) return std::nullopt;
    return value * unit;
}

std::optional<int> parse_parallel_downloads(std::string_view text) {
    if (text.empty() || text.size() > 2) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 32) return std::nullopt;
    return value;
}

std::optional<fs::path> loader_conf_path() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return fs::path(config) / "ostrel" / "loader.conf";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return fs::path(home) / ".config" / "ostrel" / "loader.conf";
    }
    return std::nullopt;
}

TransferSettings read_transfer_settings(const std::optional<fs::path>& file,
                                        std::string& warnings) {
    Reading reading;
    reading.warnings = &warnings;
    if (file) {
        reading.where = file->string();
        reading.file = std::fopen(file->c_str(), "re");
        if (reading.file != nullptr) {
            const int error_line = ini_parse_stream(&read_line, &reading, &on_entry, &reading);
            std::fclose(reading.file);
            if (error_line > 0) {
                warnings += "ostrel-loader: " + reading.where + ":" + std::to_string(error_line) +
                            ": not a 'key = value' line; ignored\n";
            }
        } else if (errno != ENOENT && errno != ENOTDIR) {
            warnings += "ostrel-loader: " + reading.where + ": " + std::strerror(errno) +
                        "; using the defaults\n";
        }
    }
    // The environment overrides the file; a bad value there leaves what the file said.
    if (const char* rate = std::getenv("OSTREL_MAX_DOWNLOAD_RATE")) {
        if (const auto parsed = parse_rate(rate)) {
            reading.settings.max_download_rate = *parsed;
        } else {
            warn(warnings, "OSTREL_MAX_DOWNLOAD_RATE", kRateKey, rate,
                 "bytes a second, K, M or G, 0 for no cap");
        }
    }
    if (const char* parallel = std::getenv("OSTREL_PARALLEL_DOWNLOADS")) {
        if (const auto parsed = parse_parallel_downloads(parallel)) {
            reading.settings.parallel_downloads = *parsed;
        } else {
            warn(warnings, "OSTREL_PARALLEL_DOWNLOADS", kParallelKey, parallel,
                 "a whole number from 1 to 32");
        }
    }
    return reading.settings;
}

const TransferSettings& transfer_settings() {
    static std::once_flag once;
    static TransferSettings settings;
    std::call_once(once, [] {
        std::string warnings;
        settings = read_transfer_settings(loader_conf_path(), warnings);
        if (!warnings.empty()) std::fputs(warnings.c_str(), stderr);
    });
    return settings;
}

}  // namespace ostrel
