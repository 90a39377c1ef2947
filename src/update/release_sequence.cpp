#include "update/release_sequence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <string>

#include "install/os_error.h"
#include "log/run_log.h"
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
    // O_NONBLOCK: a FIFO in the record's place must not hold the check up; only a regular file
    // is read at all.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) runlog::failure("release sequence", os_error_text(errno));
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        runlog::failure("release sequence", path.string() + ": not a regular file");
        return std::nullopt;
    }
    char buffer[kMaxRecordBytes];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    std::string_view text(buffer, got > 0 ? static_cast<std::size_t>(got) : 0U);
    // A record edited by hand may end in a Windows line break.
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        // Failing open: a damaged record must not lock the player out of every future release.
        runlog::failure("release sequence", path.string() + ": damaged record, none assumed");
        return std::nullopt;
    }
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
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk too: a power cut must not bring back the lower record.
    const int dir = ::open(install_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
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
