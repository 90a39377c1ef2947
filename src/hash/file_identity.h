#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// What the file system says about a file without reading it. Any write, truncation, rename over it
// or metadata change moves at least one of these, unless it lands within the same tick of the
// file system's clock as the previous change: the racy case that VerifiedCache guards against.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;  // since the epoch
    std::int64_t ctime_ns = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at `path` (links followed); nothing when there is none or the
// entry is a directory, a pipe, a socket or a device.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// The same for `name` relative to the open directory `directory` (a descriptor, or AT_FDCWD).
std::optional<FileIdentity> identity_at(int directory, const char* name);

// Identities of files named by their paths below one root, with descriptors of the root and of the
// directory last looked into, so that each file costs one lookup of its own name instead of a walk
// along its whole path: installations keep the files of one directory together.
class RootedLookup {
  public:
    explicit RootedLookup(const std::filesystem::path& root);
    ~RootedLookup();
    RootedLookup(const RootedLookup&) = delete;
    RootedLookup& operator=(const RootedLookup&) = delete;

    // The identity of the regular file at `relative` below the root (links followed).
    std::optional<FileIdentity> identity(std::string_view relative);

  private:
    int root_;
    int last_ = -1;
    std::string last_name_;
    std::string name_;
};

// Nanoseconds since the epoch on the real-time clock, the clock that file times are taken from.
std::int64_t wall_clock_ns();

struct HashedFile {
    std::string sha256;  // 64 lower-case hexadecimal digits
    FileIdentity identity;
    // A moment before the first byte was read. The digest is that of the bytes the identity
    // describes only when the identity was the same before and after reading (`steady`).
    std::int64_t observed_at_ns = 0;
    bool steady = false;
};

// SHA-256 of a regular file read in 64 KiB blocks, with its identity. Nothing when the file cannot
// be opened or read, when it is not a regular file (a pipe or a device could block or never end),
// or when `stop` was set while it was being read.
std::optional<HashedFile> hash_file_with_identity(const std::filesystem::path& path,
                                                  const std::atomic<bool>* stop = nullptr);

}  // namespace ostrel
