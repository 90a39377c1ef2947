#include "update/release_sequence.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "settings/file_io.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace ostrel {

namespace {

// Far more than the digits of any 64-bit number and a newline.
constexpr std::size_t kMaxRecordBytes = 64;

}  // namespace

std::optional<std::uint64_t> stored_release_sequence(const fs::path& install_root) {
    const fs::path path = InstallPaths{install_root}.release_sequence();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[kMaxRecordBytes];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(got));
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool store_release_sequence(const fs::path& install_root, std::uint64_t sequence) {
    const fs::path path = InstallPaths{install_root}.release_sequence();
    fs::path temporary = path;
    temporary += ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string text = std::to_string(sequence) + "\n";
    bool ok = !write_all(fd, text.data(), text.size());
    // On disk before the rename: a crash must not leave an empty record under the real name.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

std::optional<std::string_view> release_refusal(const Manifest& manifest,
                                                std::optional<std::uint64_t> stored,
                                                std::int64_t now) {
    if (stored && manifest.sequence.value_or(0) < *stored) {
        return "this release is older than the installed one";
    }
    if (manifest.expires && *manifest.expires <= now) return "the release has expired";
    return std::nullopt;
}

}  // namespace ostrel
