/*
 * Orders the base URLs an install fetches from, and keeps the mirrors among them in a small text
 * file under the install root. source_bases works in memory only; remember_mirrors writes the
 * record that remembered_mirrors reads back. Mirrors pass is_mirror_url on both ways, so a record
 * edited by hand is held to the same rule as a manifest.
 */
#include "update/mirrors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "log/run_log.h"
#include "settings/file_io.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace ostrel {

namespace {

// Used for comparison only: a base ending in "/dl//" counts as one ending in "/dl". The slashes of
// a bare scheme stay.
std::string_view trimmed(std::string_view base) {
    while (base.ends_with('/') && !base.ends_with("://")) base.remove_suffix(1);
    return base;
}

fs::path record_path(const fs::path& root) {
    return root / ".ostrel" / "mirrors";
}

// A record is a few base URLs; anything larger is not ours.
constexpr std::streamsize kMaxRecordBytes = 64 * 1024;

}  // namespace

std::vector<std::string> source_bases(std::string_view update_server,
                                      const std::vector<std::string>& mirrors) {
    std::vector<std::string> bases{std::string(update_server)};
    for (const std::string& mirror : mirrors) {
        if (!is_mirror_url(mirror)) {
            runlog::add("mirror refused: not an http or https base URL: " + mirror);
            continue;
        }
        // Looks through the list built so far, so it catches repeats of the update server and of
        // earlier mirrors alike. The first spelling is kept as written.
        const bool named = std::any_of(bases.begin(), bases.end(), [&](const std::string& base) {
            return trimmed(base) == trimmed(mirror);
        });
        if (!named) bases.push_back(mirror);
    }
    return bases;
}

void remember_mirrors(const fs::path& install_root, const std::vector<std::string>& mirrors) {
    const fs::path path = record_path(install_root);
    std::string text;
    for (const std::string& mirror : mirrors) {
        if (is_mirror_url(mirror)) text += mirror + "\n";
    }
    // With no usable mirror the old record must go, or a later fallback would ask mirrors the
    // release no longer names.
    if (text.empty()) {
        ::unlink(path.c_str());
        return;
    }
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    fs::path temporary = path;
    temporary += ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // write_all gives a false value on success, hence the negation.
    bool ok = fd >= 0 && !write_all(fd, text.data(), text.size());
    // close() stands first so that the descriptor is released even after a failed write.
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        runlog::failure("mirrors", path.string() + ": could not be written");
    }
}

std::vector<std::string> remembered_mirrors(const fs::path& install_root) {
    std::ifstream in(record_path(install_root), std::ios::binary);
    std::vector<std::string> mirrors;
    if (!in) return mirrors;
    std::string text(static_cast<std::size_t>(kMaxRecordBytes), '\0');
    in.read(text.data(), kMaxRecordBytes);
    // A file shorter than the buffer leaves the stream in a failed state, so the byte count tells
    // what was read.
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.ends_with('\r')) line.pop_back();
        if (is_mirror_url(line)) mirrors.push_back(line);
    }
    return mirrors;
}

}  // namespace ostrel
