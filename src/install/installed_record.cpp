/*
 * Keeps a list of asset names on disk, a header line followed by NUL-ended names, and uses it to
 * delete files that a release has dropped. load gives back the recorded names in normal form,
 * remove_dropped works through those the release lacks, and save writes the next list. The names
 * remove_dropped returns have to go into that list, since it tries only recorded names. save
 * writes names as given, so they should already be normal.
 */
#include "install/installed_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "install/install.h"
#include "install/scratch.h"
#include "log/run_log.h"
#include "settings/file_io.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace ostrel::installed_record {
namespace {

// Names end in NUL, the one byte an asset name cannot hold.
constexpr std::string_view kHeader = "ostrel-installed 1\n";

// Owns one descriptor and closes it once: a move leaves -1 behind, which the destructor skips. The
// result of a failed open may be wrapped too, so callers test get() afterwards.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Splits at each slash, so "a/b/c.txt" gives a, b and c.txt. There is at least one part even
// without a slash, which lets remove_one use parts.back().
std::vector<std::string> components(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        parts.push_back(name.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

enum class Removal { Removed, Absent, Kept };

// Walks down from assets/ one directory at a time, never through a link, so that nothing outside
// assets/ can be reached; a name that turns out to be a directory is not a file the launcher put.
Removal remove_one(int assets_fd, const std::string& name) {
    const std::vector<std::string> parts = components(name);
    std::vector<Fd> dirs;
    int dir = assets_fd;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        Fd next(::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return Removal::Absent;
        // The number stays valid after the move: dirs then owns the descriptor and keeps it open
        // for the next step down and for removing empty parents.
        dir = next.get();
        dirs.push_back(std::move(next));
    }
    struct stat info {};
    // Looks at the entry itself, so a symbolic link is judged and later unlinked as a link, and
    // its target is left alone.
    if (::fstatat(dir, parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return Removal::Absent;
    }
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return Removal::Absent;
    if (::unlinkat(dir, parts.back().c_str(), 0) != 0) {
        // ENOENT means the file vanished after the check above, which is as good as absent; other
        // errors leave it in place.
        return errno == ENOENT ? Removal::Absent : Removal::Kept;
    }
    // Parents that became empty go, deepest first; the first one that still holds something
    // (or was never empty) ends it.
    for (std::size_t i = dirs.size(); i-- > 0;) {
        // dirs[i] is the directory parts[i], so its parent is one entry earlier. For "a/b/c.txt",
        // b is removed through a's descriptor, then a through assets_fd; assets/ itself is never
        // removed.
        const int parent = i == 0 ? assets_fd : dirs[i - 1].get();
        // The system refuses to remove a directory that is not empty, so no separate check is
        // needed.
        if (::unlinkat(parent, parts[i].c_str(), AT_REMOVEDIR) != 0) break;
    }
    return Removal::Removed;
}

}  // namespace

std::optional<std::string> normal_name(std::string_view file) {
    if (!is_valid_asset_path(file)) return std::nullopt;
    // Purely textual, so the file need not exist and links are not resolved. "dir/." becomes
    // "dir/", whose trailing slash is then stripped.
    std::string normal = fs::path(file).lexically_normal().generic_string();
    while (!normal.empty() && normal.back() == '/') normal.pop_back();
    if (normal.empty() || normal == "." || normal.starts_with("./")) return std::nullopt;
    return normal;
}

std::optional<std::set<std::string>> load(const fs::path& root) {
    const fs::path file = root / kFileName;
    // O_NONBLOCK keeps the open from hanging on a FIFO of that name, which the regular-file test
    // then refuses.
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(info.st_size) > kMaxBytes) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Checked again while reading, since the file may have grown after fstat.
        if (bytes.size() > kMaxBytes) return std::nullopt;
    }
    if (!bytes.starts_with(kHeader)) return std::nullopt;
    std::set<std::string> names;
    std::size_t start = kHeader.size();
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos) return std::nullopt;  // cut short: not a whole record
        // A name that is no longer acceptable is skipped without giving up the rest of the record.
        if (std::optional<std::string> name =
                normal_name(std::string_view(bytes).substr(start, end - start))) {
            names.insert(*std::move(name));
        }
        start = end + 1;
    }
    // A record with only the header gives an empty set, which is distinct from nullopt for no
    // usable record.
    return names;
}

bool save(const fs::path& root, const std::set<std::string>& names) {
    std::string bytes(kHeader);
    for (const std::string& name : names) {
        bytes += name;
        bytes += '\0';
    }
    std::error_code ignored;
    const fs::path temp = scratch_dir(root) / "installed.new";
    // An error here needs no handling of its own: without the directory the open below fails.
    fs::create_directories(temp.parent_path(), ignored);
    const fs::path target = root / kFileName;
    bool written = false;
    {
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (fd.get() < 0) return false;
        // Flushed before the rename, so that a power cut cannot leave the record's name on
        // unwritten data.
        written = !write_all(fd.get(), bytes.data(), bytes.size()) && ::fsync(fd.get()) == 0;
    }
    if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // Flushing the directory makes the rename itself durable. A failure is not reported, as the
    // new record is already in place.
    const Fd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return true;
}

std::set<std::string> remove_dropped(const fs::path& root, const std::set<std::string>& recorded,
                                     const std::set<std::string>& release) {
    std::set<std::string> kept;
    const fs::path assets = root / kAssetsDirName;
    const Fd assets_fd(::open(assets.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (assets_fd.get() < 0) return kept;
    for (const std::string& name : recorded) {
        // An exact string comparison: a name spelled differently in the two sets would be taken
        // for dropped and its file removed.
        if (release.contains(name)) continue;
        switch (remove_one(assets_fd.get(), name)) {
            case Removal::Removed:
                runlog::add("removed: assets/" + name + ", no longer in the release");
                break;
            case Removal::Kept:
                kept.insert(name);
                break;
            case Removal::Absent:
                break;
        }
    }
    return kept;
}

void discard(const fs::path& root) {
    ::unlink((root / kFileName).c_str());
}

}  // namespace ostrel::installed_record
