// The verified-digest cache on real files: what it hands back, what it refuses to keep, and what it
// does with a cache file it cannot trust.

#include "hash/verified_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "hash/file_identity.h"
#include "support/test_server.h"

namespace fs = std::filesystem;

namespace ostrel {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1'000 * kMs;

class VerifiedCacheFile : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::path(dir_.path()) / "root";
        file_ = root_ / "assets/levels.pak";
        fs::create_directories(file_.parent_path());
        testing::write_file(file_.string(), "levels");
    }

    // What hashing the file found, as if it had been hashed well after its last change.
    HashedFile hashed_long_after(const fs::path& path) const {
        std::optional<HashedFile> hashed = hash_file_with_identity(path);
        EXPECT_TRUE(hashed.has_value());
        hashed->observed_at_ns =
            std::max(hashed->identity.mtime_ns, hashed->identity.ctime_ns) + 10 * kSecond;
        return *hashed;
    }

    // A cache under `root` that holds the file's digest, saved.
    void save_warm_cache(const fs::path& root, const fs::path& file) const {
        VerifiedCache cache(root);
        cache.remember(file, hashed_long_after(file));
        ASSERT_TRUE(cache.save());
    }

    fs::path cache_path(const fs::path& root) const { return root / VerifiedCache::kFileName; }

    testing::TempDir dir_;
    fs::path root_;
    fs::path file_;
};

// Each of the five fields alone turns a hit into a miss, also after a round trip through the file.
TEST_F(VerifiedCacheFile, digest_is_handed_back_only_for_the_identity_it_was_taken_with) {
    const HashedFile hashed = hashed_long_after(file_);
    save_warm_cache(root_, file_);
    const VerifiedCache loaded = VerifiedCache::load(root_);
    const FileIdentity same = hashed.identity;
    EXPECT_EQ(loaded.digest_for(file_, same), testing::sha256_hex("levels"));

    const std::vector<std::pair<const char*, std::function<void(FileIdentity&)>>> changes = {
        {"device", [](FileIdentity& id) { id.device += 1; }},
        {"inode", [](FileIdentity& id) { id.inode += 1; }},
        {"size", [](FileIdentity& id) { id.size += 1; }},
        {"mtime", [](FileIdentity& id) { id.mtime_ns += 1; }},
        {"ctime", [](FileIdentity& id) { id.ctime_ns += 1; }},
    };
    for (const auto& [field, change] : changes) {
        SCOPED_TRACE(field);
        FileIdentity other = same;
        change(other);
        EXPECT_EQ(loaded.digest_for(file_, other), std::nullopt);
    }
    EXPECT_EQ(loaded.digest_for(root_ / "assets/other.pak", same), std::nullopt);
}

TEST_F(VerifiedCacheFile, files_changed_within_the_clock_granularity_of_hashing_are_racy) {
    constexpr std::int64_t kNow = 1'700'000'000 * kSecond + 123'456'789;
    struct Case {
        const char* name;
        std::int64_t mtime_ns;
        std::int64_t ctime_ns;
        bool settled;
    };
    const Case cases[] = {
        {"both well before", kNow - 5 * kSecond + 17, kNow - 3 * kSecond + 5, true},
        {"just outside the fine margin", kNow - 101 * kMs, kNow - 101 * kMs, true},
        {"mtime within the fine margin", kNow - 50 * kMs, kNow - 5 * kSecond + 1, false},
        {"ctime within the fine margin", kNow - 5 * kSecond + 1, kNow - 50 * kMs, false},
        {"changed after hashing began", kNow + 1, kNow + 1, false},
        {"whole seconds, 1.5 s before", kNow / kSecond * kSecond - kSecond,
         kNow / kSecond * kSecond - kSecond, false},
        {"whole seconds, 3 s before", kNow / kSecond * kSecond - 3 * kSecond,
         kNow / kSecond * kSecond - 3 * kSecond, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileIdentity identity{1, 2, 3, c.mtime_ns, c.ctime_ns};
        EXPECT_EQ(VerifiedCache::settled(identity, kNow), c.settled);

        // And a racy file is not kept, while a settled one is.
        VerifiedCache cache(root_);
        cache.remember(file_, HashedFile{testing::sha256_hex("levels"), identity, kNow, true});
        EXPECT_EQ(cache.digest_for(file_, identity).has_value(), c.settled);
    }
}

TEST_F(VerifiedCacheFile, file_that_changed_while_it_was_read_is_not_kept) {
    HashedFile hashed = hashed_long_after(file_);
    hashed.steady = false;
    VerifiedCache cache(root_);
    cache.remember(file_, hashed);
    EXPECT_EQ(cache.digest_for(file_, hashed.identity), std::nullopt);
}

// Every unusable cache file reads as an empty cache and is replaced by a good one at the next save.
TEST_F(VerifiedCacheFile, unusable_cache_files_are_ignored_and_rewritten) {
    save_warm_cache(root_, file_);
    const std::string good = testing::read_file(cache_path(root_).string());
    ASSERT_EQ(VerifiedCache::load(root_).size(), 1U);

    // The same layout with the checksum made right again, so only the reader's other rules stand.
    const auto resealed = [](std::string bytes) {
        bytes.resize(bytes.size() - VerifiedCache::kChecksumBytes);
        const std::uint64_t sum = VerifiedCache::checksum(bytes);
        for (std::size_t i = 0; i < VerifiedCache::kChecksumBytes; ++i) {
            bytes.push_back(static_cast<char>((sum >> (8 * i)) & 0xFFU));
        }
        return bytes;
    };
    std::string older = good;
    older[8] = 0;  // format version 0
    std::string corrupted = good;
    corrupted[corrupted.size() / 2] ^= 0x20;

    const fs::path other_root = fs::path(dir_.path()) / "other";
    testing::write_file((other_root / "assets/levels.pak").string(), "levels");
    save_warm_cache(other_root, other_root / "assets/levels.pak");
    const std::string foreign = testing::read_file(cache_path(other_root).string());

    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() / 2)},
        {"one bit flipped", corrupted},
        {"older format", resealed(older)},
        {"written for another root", foreign},
        {"entry count beyond the data",
         [&] {
             std::string bytes = good;
             const std::size_t count_at = bytes.find(root_.string()) + root_.string().size();
             EXPECT_EQ(bytes.substr(count_at, 4), std::string("\x01\0\0\0", 4));
             bytes[count_at] = 9;  // little-endian count, 1 -> 9
             return resealed(bytes);
         }()},
        {"not a cache at all", std::string(300, 'x')},
    };
    for (const auto& [name, bytes] : damaged) {
        SCOPED_TRACE(name);
        testing::write_file(cache_path(root_).string(), bytes);
        VerifiedCache cache = VerifiedCache::load(root_);
        EXPECT_EQ(cache.size(), 0U);
        ASSERT_TRUE(cache.save());
        EXPECT_NE(testing::read_file(cache_path(root_).string()), bytes);
        cache.remember(file_, hashed_long_after(file_));
        ASSERT_TRUE(cache.save());
        EXPECT_EQ(VerifiedCache::load(root_).size(), 1U);
    }
}

// Enough files for the lookups to be split across threads: each part must confirm exactly the
// files of its own range that still have the identity they were kept with.
TEST_F(VerifiedCacheFile, identities_are_confirmed_only_for_unchanged_files) {
    constexpr int kFiles = 5000;
    const auto name = [](int i) {
        return "assets/d" + std::to_string(i / 100) + "/f" + std::to_string(i);
    };
    VerifiedCache cache(root_);
    for (int i = 0; i < kFiles; ++i) {
        const fs::path path = root_ / name(i);
        if (i % 100 == 0) fs::create_directories(path.parent_path());
        testing::write_file(path.string(), std::to_string(i));
        const FileIdentity identity = *identity_of(path);
        cache.remember(path, HashedFile{testing::sha256_hex(std::to_string(i)), identity,
                                        identity.ctime_ns + 10 * kSecond, true});
    }
    ASSERT_TRUE(cache.save());

    const int touched[] = {0, 2499, 2500, 4999};
    const int removed = 3700;
    for (const int i : touched) {
        const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / name(i)).c_str(), times, 0), 0);
    }
    fs::remove(root_ / name(removed));

    for (const unsigned threads : {1U, 2U, 3U}) {
        SCOPED_TRACE(threads);
        VerifiedCache loaded = VerifiedCache::load(root_);
        ASSERT_EQ(loaded.size(), static_cast<std::size_t>(kFiles));
        EXPECT_EQ(loaded.confirmed_digest(name(1)), std::nullopt);  // not looked up yet
        loaded.check_identities(threads);
        int confirmed = 0;
        for (int i = 0; i < kFiles; ++i) {
            const auto digest = loaded.confirmed_digest(name(i));
            if (digest) {
                ++confirmed;
                EXPECT_EQ(*digest, testing::sha256_hex(std::to_string(i)));
            }
        }
        EXPECT_EQ(confirmed, kFiles - 5);
        for (const int i : touched) EXPECT_EQ(loaded.confirmed_digest(name(i)), std::nullopt) << i;
        EXPECT_EQ(loaded.confirmed_digest(name(removed)), std::nullopt);
        EXPECT_EQ(loaded.confirmed_digest("assets/unknown"), std::nullopt);

        // A file forgotten after the lookups is no longer vouched for.
        HashedFile unsteady{testing::sha256_hex("1"), *identity_of(root_ / name(1)), 0, false};
        loaded.remember(root_ / name(1), unsteady);
        EXPECT_EQ(loaded.confirmed_digest(name(1)), std::nullopt);
    }
}

TEST_F(VerifiedCacheFile, moved_root_is_foreign) {
    save_warm_cache(root_, file_);
    const fs::path moved = fs::path(dir_.path()) / "moved";
    fs::rename(root_, moved);
    // Moving a directory leaves the times of the files in it alone: only the root tells.
    EXPECT_EQ(VerifiedCache::load(moved).size(), 0U);
    fs::rename(moved, root_);
    EXPECT_EQ(VerifiedCache::load(root_).size(), 1U);
    // The same root spelt another way is the same root.
    EXPECT_EQ(VerifiedCache::load(root_ / "assets" / "..").size(), 1U);
}

TEST_F(VerifiedCacheFile, written_file_is_kept_once_settled_unless_it_changed_meanwhile) {
    const fs::path kept = root_ / "assets/kept.pak";
    const fs::path changed = root_ / "assets/changed.pak";
    testing::write_file(kept.string(), "kept");
    testing::write_file(changed.string(), "changed");

    VerifiedCache cache(root_);
    cache.remember_written(kept, testing::sha256_hex("kept"));
    cache.remember_written(changed, testing::sha256_hex("changed"));
    testing::write_file(changed.string(), "CHANGED");
    ASSERT_TRUE(cache.save());

    const VerifiedCache loaded = VerifiedCache::load(root_);
    EXPECT_EQ(loaded.digest_for(kept, *identity_of(kept)), testing::sha256_hex("kept"));
    EXPECT_EQ(loaded.digest_for(changed, *identity_of(changed)), std::nullopt);
    EXPECT_EQ(loaded.size(), 1U);
}

}  // namespace
}  // namespace ostrel
