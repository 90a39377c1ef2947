#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hash/file_identity.h"

namespace ostrel {

// The digests of the files under an install root that were verified before, each with the file's
// identity at that moment, kept in `<root>/.ostrel/verified`. A digest is handed out again only
// while the file's identity is exactly the one it was taken with, and it is kept only when the
// file's times were safely older than the moment it was hashed, so that a later change in the same
// tick of the file system's clock cannot slip by. A cache file that is missing, unreadable,
// corrupted, of another format or written for another root is ignored, and rewritten at the next
// save; it never stops anything.
class VerifiedCache {
  public:
    static constexpr std::string_view kFileName = ".ostrel/verified";
    static constexpr std::uint32_t kFormatVersion = 1;
    // How close to the moment of hashing a file's times may be before it counts as racy: a few
    // ticks of the kernel's coarse clock, or two seconds where times are whole seconds (FAT keeps
    // two-second times; ext3 and some network file systems whole ones).
    static constexpr std::int64_t kFineMarginNs = 100'000'000;
    static constexpr std::int64_t kCoarseMarginNs = 2'000'000'000;

    // An empty cache for `root`; nothing is read.
    explicit VerifiedCache(std::filesystem::path root);

    // Removes the cache file of `root` (and its directory, when nothing else is kept there).
    static void discard(const std::filesystem::path& root);

    // The cache kept under `root`, or an empty one when there is none usable.
    static VerifiedCache load(const std::filesystem::path& root);

    // The digest verified before for the file at `path`, when its identity is still `identity`.
    std::optional<std::string> digest_for(const std::filesystem::path& path,
                                          const FileIdentity& identity) const;

    // The same by the file's key (see key_for), without a copy: the view lives as long as the
    // entry, until the next change of the cache.
    std::optional<std::string_view> digest_for_key(std::string_view key,
                                                   const FileIdentity& identity) const;

    // The name a file is kept under: its path below the root, in generic form. Nothing for a path
    // outside the root, the root itself, or one too long to keep.
    std::optional<std::string> key_for(const std::filesystem::path& path) const;

    // Keeps what hashing the file at `path` found, if the file held still while it was read and
    // its times are safely older than the reading; otherwise forgets whatever was kept for it.
    void remember(const std::filesystem::path& path, const HashedFile& hashed);

    // A file this process has just written and verified (`sha256` in lower case). It is kept at
    // the next save, once its times are safely in the past and only if it has not changed since.
    void remember_written(const std::filesystem::path& path, std::string sha256);

    // Writes the cache through a temporary file and a rename when anything changed. Waits up to a
    // fine margin for files written just before to settle. False when it could not be written.
    bool save();

    std::size_t size() const { return entries_.size(); }

    // Whether a change made after `observed_at_ns` would surely move one of the file's times.
    static bool settled(const FileIdentity& identity, std::int64_t observed_at_ns);

  private:
    struct Entry {
        FileIdentity identity;
        std::array<char, 64> sha256;  // lower-case hexadecimal
    };
    // Looked up by string_view, so that a check of thousands of files builds no key strings.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept {
            return std::hash<std::string_view>{}(key);
        }
    };
    struct Written {
        std::filesystem::path path;
        std::string sha256;
        FileIdentity identity;
    };

    void keep(const std::string& key, const std::string& sha256, const FileIdentity& identity,
              std::int64_t observed_at_ns);
    void forget(const std::string& key);
    bool parse(std::string_view bytes);
    std::string serialize() const;

    std::filesystem::path root_;
    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries_;
    std::vector<Written> written_;
    bool changed_ = false;
};

}  // namespace ostrel
