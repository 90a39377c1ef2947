#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
    static constexpr std::uint32_t kFormatVersion = 2;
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

    // Forgets every file whose key (see key_for) `keep` turns down. Files a release no longer
    // names are never asked for again; kept, they would grow the cache with every release.
    void keep_only(const std::function<bool(std::string_view key)>& keep);

    // Writes the cache through a temporary file and a rename when anything changed. Waits up to a
    // fine margin for files written just before to settle. False when it could not be written.
    bool save();

    // Looks up every file the cache holds, on up to `threads` threads (this one included), and
    // notes which still have the identity they were kept with: confirmed_digest then answers for
    // those without another look at the file. Returns early, leaving the rest unconfirmed, once
    // `stop` is set.
    void check_identities(unsigned threads = 1, const std::atomic<bool>* stop = nullptr);

    // The same, sharing the files with every other thread that runs it with the same `next`
    // (which counts the blocks of files taken so far, from 0): a thread that comes later takes
    // its part of what is left. Every run must have returned before the answers are read.
    void check_identities(unsigned threads, std::atomic<std::size_t>& next,
                          const std::atomic<bool>* stop = nullptr);

    // The digest of the file kept under `key` (see key_for), when check_identities found the file
    // unchanged. The view lives as long as the entry, until the next change of the cache.
    std::optional<std::string_view> confirmed_digest(std::string_view key) const;

    // The same, trying first the entry after the one `hint` found last (and moving it on): files
    // asked for in the cache's own order, sorted by path, cost no hashing and no search.
    std::optional<std::string_view> confirmed_digest(std::string_view key, std::size_t& hint) const;

    std::size_t size() const { return live_; }

    // The checksum that ends the cache file, of every byte before it.
    static std::uint64_t checksum(std::string_view bytes);
    static constexpr std::size_t kChecksumBytes = 8;

    // Whether a change made after `observed_at_ns` would surely move one of the file's times.
    static bool settled(const FileIdentity& identity, std::int64_t observed_at_ns);

  private:
    // Forgotten entries stay where they are, dead, until the next save, so that the index never
    // has holes to step over.
    struct Entry {
        FileIdentity identity;
        std::array<char, 64> sha256;  // lower-case hexadecimal
        std::uint64_t key_hash;
        std::uint32_t key_at;  // in keys_
        std::uint32_t key_size;
        bool live;
        bool confirmed;  // check_identities found the file with this identity
    };
    struct Written {
        std::filesystem::path path;
        std::string sha256;
        FileIdentity identity;
    };

    std::string_view key_of(const Entry& entry) const {
        return std::string_view(keys_).substr(entry.key_at, entry.key_size);
    }
    // The entry kept under `key`, live or dead.
    const Entry* find(std::string_view key) const;
    Entry* find(std::string_view key);
    Entry& add(std::string_view key);
    void index(std::uint32_t entry);
    void confirm_blocks(std::atomic<std::size_t>& next, const std::atomic<bool>* stop);

    void keep(const std::string& key, const std::string& sha256, const FileIdentity& identity,
              std::int64_t observed_at_ns);
    void forget(const std::string& key);
    bool parse(std::string_view bytes);
    std::string serialize() const;

    std::filesystem::path root_;
    // The entries in the order they were read or added, their names one after another in keys_,
    // and an open-addressing index of entry numbers plus one (0 for a free slot) by name hash:
    // loading thousands of entries takes no allocation per entry.
    std::vector<Entry> entries_;
    std::string keys_;
    std::vector<std::uint32_t> slots_;
    std::size_t live_ = 0;
    std::vector<Written> written_;
    bool changed_ = false;
};

}  // namespace ostrel
