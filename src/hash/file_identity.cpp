/*
 * Describes regular files by their file system metadata and computes SHA-256 digests tied to that
 * description. The lookups by path, by directory descriptor and by open file all pass through
 * identity_from, so they agree on which files count and how times are expressed. RootedLookup
 * speeds up many lookups below one root by keeping directories open between calls.
 * hash_file_with_identity takes the identity before and after reading, to tell whether the file
 * held still.
 */
#include "hash/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <span>

#include "hash/sha256.h"

namespace ostrel {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// One second and 500 nanoseconds become 1,000,000,500. The seconds are widened before the
// multiplication so that it is done in 64 bits.
std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * kNanosPerSecond + time.tv_nsec;
}

std::optional<FileIdentity> identity_from(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    return FileIdentity{
        .device = static_cast<std::uint64_t>(info.st_dev),
        .inode = static_cast<std::uint64_t>(info.st_ino),
        .size = static_cast<std::uint64_t>(info.st_size),
        .mtime_ns = nanoseconds(info.st_mtim),
        .ctime_ns = nanoseconds(info.st_ctim),
    };
}

// Asks about the open file itself, so the answer stays with the bytes being read even if the path
// is renamed or replaced meanwhile.
std::optional<FileIdentity> identity_of_descriptor(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return identity_from(info);
}

// Closes the descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return identity_from(info);
}

std::optional<FileIdentity> identity_at(int directory, const char* name) {
    struct stat info {};
    if (::fstatat(directory, name, &info, 0) != 0) return std::nullopt;
    return identity_from(info);
}

// O_PATH yields a descriptor that serves only as a starting point for lookups and needs no read
// permission on the directory. If the open fails, root_ stays negative and each later lookup
// returns nothing.
RootedLookup::RootedLookup(const std::filesystem::path& root)
    : root_(::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

RootedLookup::~RootedLookup() {
    if (last_ >= 0) ::close(last_);
    if (root_ >= 0) ::close(root_);
}

// Splits the path at its last slash: "a/b/c.bin" opens "a/b/" and looks up "c.bin" there, and a
// following "a/b/d.bin" reuses the open directory. Calls change last_, last_name_ and name_, so
// one object must not be used from several threads at once.
std::optional<FileIdentity> RootedLookup::identity(std::string_view relative) {
    if (root_ < 0) return std::nullopt;
    const std::size_t slash = relative.rfind('/');
    int directory = root_;
    if (slash != std::string_view::npos) {
        const std::string_view parent = relative.substr(0, slash + 1);
        // After a failed open last_name_ already holds the new parent, so the test of last_ is
        // what makes the next call try again instead of using a bad descriptor.
        if (last_ < 0 || parent != last_name_) {
            if (last_ >= 0) ::close(last_);
            last_name_.assign(parent);
            last_ = ::openat(root_, last_name_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (last_ < 0) return std::nullopt;
        }
        directory = last_;
    }
    // The copy supplies the terminating null that fstatat needs, and name_ is a member so that its
    // storage can be reused between calls.
    name_.assign(relative.substr(slash == std::string_view::npos ? 0 : slash + 1));
    return identity_at(directory, name_.c_str());
}

std::int64_t wall_clock_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

std::optional<HashedFile> hash_file_with_identity(const std::filesystem::path& path,
                                                  const std::atomic<bool>* stop) {
    const std::int64_t observed_at = wall_clock_ns();
    // Without O_NONBLOCK, opening a pipe that has no writer would wait for one.
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return std::nullopt;
    // Pipes and devices are turned away here, before the first read could block on them.
    const std::optional<FileIdentity> before = identity_of_descriptor(file.fd);
    if (!before) return std::nullopt;
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    Sha256 hash;
    std::array<std::byte, 65536> block{};
    for (;;) {
        // Checked once per block, so a stop request takes effect after at most one more read of 64
        // KiB. Relaxed order is enough because no other data is read on the strength of the flag.
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return std::nullopt;
        const ssize_t got = ::read(file.fd, block.data(), block.size());
        if (got == 0) break;
        if (got < 0) return std::nullopt;  // an interrupted read counts as a failed one
        hash.update(std::span(block.data(), static_cast<std::size_t>(got)));
    }
    const std::optional<FileIdentity> after = identity_of_descriptor(file.fd);
    // If the second fstat fails, `after` is empty and differs from `before`, so the digest is
    // still returned but with `steady` false. Callers have to look at that field before relying on
    // the pair.
    return HashedFile{
        .sha256 = hash.finish_hex(),
        .identity = *before,
        .observed_at_ns = observed_at,
        .steady = after == before,
    };
}

}  // namespace ostrel
