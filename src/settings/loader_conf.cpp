#include "settings/loader_conf.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "settings/settings.h"

namespace fs = std::filesystem;

namespace ostrel {

namespace {

constexpr const char* kRateKey = "max_download_rate";
constexpr const char* kParallelKey = "parallel_downloads";
constexpr const char* kUpdateUrlKey = "update_url";
constexpr const char* kRawOnFastLinesKey = "raw_on_fast_lines";
// A settings file is a few lines; anything this big is not one.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

struct Reading {
    TransferSettings settings;
    std::string where;  // the file's path
    std::vector<std::string_view> lines;
    std::size_t next = 0;  // the line inih asks for next
    int line = 0;          // the line inih is working on, counted from 1
    std::string* warnings = nullptr;

    void warn_here(const std::string& what) {
        *warnings += "ostrel-loader: " + where + ":" + std::to_string(line) + ": " + what + "\n";
    }
};

void warn(std::string& warnings, const std::string& place, std::string_view key,
          std::string_view value, std::string_view wanted) {
    warnings += "ostrel-loader: " + place + ": bad value '" + std::string(value) + "' for " +
                std::string(key) + " (" + std::string(wanted) + "); using the default\n";
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// What inih is to see of a line: no leading blanks (so no line continues another), no comment
// (`#` or `;` at the start, or after a blank anywhere), no trailing blanks.
std::string_view meaningful_part(std::string_view line) {
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    for (std::size_t at = 0; at < line.size(); ++at) {
        if ((line[at] == '#' || line[at] == ';') && (at == 0 || is_blank(line[at - 1]))) {
            line = line.substr(0, at);
            break;
        }
    }
    while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    return line;
}

// inih reads through this, one line of the file per call, so the line numbers it and the handler
// go by are the file's own. A line inih could not take whole (its buffer is `size` bytes) is
// refused here whole rather than handed over in pieces, and so is one that is no setting at all.
char* read_line(char* buffer, int size, void* stream) {
    auto& reading = *static_cast<Reading*>(stream);
    if (reading.next >= reading.lines.size() || size < 2) return nullptr;
    ++reading.line;
    const std::string_view raw = reading.lines[reading.next++];
    std::string_view text = meaningful_part(raw);
    const std::size_t room = static_cast<std::size_t>(size) - 2;  // the line feed and the NUL
    const bool section = text.starts_with('[') && text.ends_with(']');
    if (text.size() > room) {
        reading.warn_here("line too long (" + std::to_string(text.size()) + " bytes, at most " +
                          std::to_string(room) + " without a comment); ignored");
        text = {};
    } else if (!text.empty() && !section &&
               (text.find_first_of("=:") == std::string_view::npos ||
                text.find('\0') != std::string_view::npos)) {
        reading.warn_here("not a 'key = value' line; ignored");
        text = {};
    }
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\n';
    buffer[text.size() + 1] = '\0';
    return buffer;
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
    } else if (key == kUpdateUrlKey) {
        // Checked as OSTREL_UPDATE_URL is, and taken as it is written; an empty value here is a
        // slip rather than a wish for no server at all.
        const std::string_view url(value);
        if (!url.empty() && is_valid_utf8(url)) {
            reading.settings.update_url = std::string(url);
        } else {
            reading.settings.update_url.reset();
            warn(*reading.warnings, place, key, value, "the update server's base URL, in UTF-8");
        }
    } else if (key == kRawOnFastLinesKey) {
        const std::string_view answer(value);
        if (answer == "yes" || answer == "no") {
            reading.settings.raw_on_fast_lines = answer == "yes";
        } else {
            reading.settings.raw_on_fast_lines = TransferSettings{}.raw_on_fast_lines;
            warn(*reading.warnings, place, key, value, "yes or no");
        }
    } else {
        reading.warn_here("unknown key " + std::string(key) + "; ignored");
    }
    return 1;
}

// The file's text when it is a regular file that can be read; otherwise nullopt, with a warning
// unless there is simply no file. Opened without blocking: a FIFO or a device in its place must
// not hold the start up.
std::optional<std::string> read_settings_text(const fs::path& file, std::string& warnings) {
    const auto give_up = [&](const std::string& why) {
        warnings += "ostrel-loader: " + file.string() + ": " + why + "; using the defaults\n";
        return std::nullopt;
    };
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return give_up(std::strerror(errno));
    }
    struct stat info {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) != 0) {
        give_up(std::strerror(errno));
    } else if (S_ISDIR(info.st_mode)) {
        give_up(std::strerror(EISDIR));
    } else if (!S_ISREG(info.st_mode)) {
        give_up("not a regular file");
    } else {
        text.emplace();
        char buffer[8192];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                text.reset();
                give_up(std::strerror(errno));
                break;
            }
            if (got == 0) break;
            text->append(buffer, static_cast<std::size_t>(got));
            if (text->size() > kMaxFileBytes) {
                text.reset();
                give_up("larger than " + std::to_string(kMaxFileBytes / 1024) + " KiB");
                break;
            }
        }
    }
    ::close(fd);
    return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);  // a byte order mark
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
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
        if (const std::optional<std::string> text = read_settings_text(*file, warnings)) {
            reading.lines = split_lines(*text);
            const int error_line = ini_parse_stream(&read_line, &reading, &on_entry, &reading);
            // What the reader let through and inih still could not read: a broken section line.
            if (error_line > 0) {
                warnings += "ostrel-loader: " + reading.where + ":" + std::to_string(error_line) +
                            ": not a 'key = value' line; ignored\n";
            }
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

const SettingsReading& loader_settings() {
    static std::once_flag once;
    static SettingsReading reading;
    std::call_once(once, [] {
        reading.settings = read_transfer_settings(loader_conf_path(), reading.warnings);
        if (!reading.warnings.empty()) std::fputs(reading.warnings.c_str(), stderr);
    });
    return reading;
}

const TransferSettings& transfer_settings() {
    return loader_settings().settings;
}

}  // namespace ostrel
