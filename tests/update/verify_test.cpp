// How an installation is compared with the manifest: the verified-digest cache on real files, and
// hashing on several threads, against the same verdicts as hashing every file on one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hash/file_identity.h"
#include "hash/verified_cache.h"
#include "support/proc_io.h"
#include "support/test_server.h"
#include "update/update_check.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ostrel {
namespace {

std::string filler(char seed, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(static_cast<unsigned char>(seed) + i * 7U + (i >> 9U));
    }
    return bytes;
}

// Lets the files just written become old enough for the cache to keep them.
void let_files_settle() {
    std::this_thread::sleep_for(std::chrono::nanoseconds(VerifiedCache::kFineMarginNs) + 30ms);
}

void put_mtime(const fs::path& path, const timespec& mtime) {
    const timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec mtime_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mtim;
}

struct Checked {
    bool matches;
    std::uint64_t bytes_read;
};

// Public, so that the cases of a table can reach the installation.
class InstalledFiles : public ::testing::Test {
  public:
    void SetUp() override { root_ = fs::path(dir_.path()) / "install"; }

    fs::path client() const { return root_ / "ostrel-client"; }
    fs::path asset(const std::string& name) const { return root_ / "assets" / name; }

    // Writes the client and the assets as published and returns what the manifest says of them.
    void install(const std::string& client_bytes,
                 const std::vector<std::pair<std::string, std::string>>& assets) {
        fs::remove_all(root_);
        testing::write_file(client().string(), client_bytes);
        build_ = {"client", testing::sha256_hex(client_bytes), client_bytes.size()};
        assets_.clear();
        for (const auto& [name, bytes] : assets) {
            testing::write_file(asset(name).string(), bytes);
            assets_.push_back({name, testing::sha256_hex(bytes), bytes.size()});
        }
    }

    Checked check(const VerifyOptions& verify = {}) const {
        const std::uint64_t before = testing::bytes_read_so_far();
        const bool matches = installation_matches(root_, build_, assets_, verify);
        return {matches, testing::bytes_read_so_far() - before};
    }

    testing::TempDir dir_;
    fs::path root_;
    Channel build_;
    std::vector<Channel> assets_;
};

constexpr std::size_t kBig = std::size_t{1} << 20U;

// The cache answers for a file only while nothing about it changed; every change in the table
// makes the check read the file again and give the verdict of its bytes.
TEST_F(InstalledFiles, cached_digest_is_used_until_the_file_changes) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool matches;
        bool read_again;
    };
    const std::string published = filler('p', kBig);
    const std::string other = filler('o', kBig);
    const Case cases[] = {
        {"left alone", [](const fs::path&) {}, true, false},
        {"rewritten with the same bytes",
         [&](const fs::path& p) { testing::write_file(p.string(), published); }, true, true},
        {"same size rewritten, mtime put back",
         [&](const fs::path& p) {
             const timespec mtime = mtime_of(p);
             testing::write_file(p.string(), other);
             put_mtime(p, mtime);
         },
         false, true},
        {"touched",
         [](const fs::path& p) {
             put_mtime(p, {0, UTIME_NOW});
         },
         true, true},
        {"mode changed", [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read); }, true,
         true},
        {"replaced by a same-size file, mtime put back",
         [&](const fs::path& p) {
             const timespec mtime = mtime_of(p);
             const fs::path replacement = p.string() + ".new";
             testing::write_file(replacement.string(), other);
             put_mtime(replacement, mtime);
             fs::rename(replacement, p);
         },
         false, true},
        {"truncated, mtime put back",
         [&](const fs::path& p) {
             const timespec mtime = mtime_of(p);
             fs::resize_file(p, kBig / 2);
             put_mtime(p, mtime);
         },
         false, true},
        {"removed", [](const fs::path& p) { fs::remove(p); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install("client", {{"big.pak", published}, {"small.pak", "small"}});
        let_files_settle();
        const Checked cold = check();
        EXPECT_TRUE(cold.matches);
        EXPECT_GE(cold.bytes_read, kBig);

        c.change(asset("big.pak"));
        const Checked warm = check();
        EXPECT_EQ(warm.matches, c.matches);
        if (c.read_again) {
            EXPECT_GE(warm.bytes_read, fs::file_size(asset("big.pak")));
        } else {
            // The cache file itself is all that is read.
            EXPECT_LT(warm.bytes_read, 4096U);
        }
    }
}

TEST_F(InstalledFiles, racy_files_are_read_again_until_they_have_settled) {
    const std::string published = filler('r', kBig);
    install("client", {{"big.pak", published}});

    // A modification time not safely older than the check, however long the check is delayed:
    // a change within the same clock tick could not be told apart.
    const timespec ahead{::time(nullptr) + 3600, 0};
    put_mtime(asset("big.pak"), ahead);
    EXPECT_GE(check().bytes_read, kBig);
    EXPECT_GE(check().bytes_read, kBig);

    put_mtime(asset("big.pak"), timespec{::time(nullptr) - 60, 0});
    let_files_settle();
    EXPECT_GE(check().bytes_read, kBig);
    const Checked warm = check();
    EXPECT_TRUE(warm.matches);
    EXPECT_LT(warm.bytes_read, 4096U);
}

TEST_F(InstalledFiles, installation_copied_with_its_cache_is_read_afresh) {
    install("client", {{"big.pak", filler('c', kBig)}});
    let_files_settle();
    check();
    ASSERT_LT(check().bytes_read, 4096U);

    const fs::path original = root_;
    root_ = fs::path(dir_.path()) / "copy";
    fs::copy(original, root_, fs::copy_options::recursive);
    ASSERT_TRUE(fs::exists(root_ / VerifiedCache::kFileName));
    let_files_settle();
    const Checked copied = check();
    EXPECT_TRUE(copied.matches);
    EXPECT_GE(copied.bytes_read, kBig);
    EXPECT_LT(check().bytes_read, 4096U);
}

TEST_F(InstalledFiles, cache_that_cannot_be_read_never_changes_the_verdict) {
    install("client", {{"big.pak", filler('u', kBig)}});
    let_files_settle();
    check();
    // A directory where the cache file belongs can neither be read nor replaced.
    fs::remove(root_ / VerifiedCache::kFileName);
    fs::create_directories(root_ / VerifiedCache::kFileName);
    const Checked blocked = check();
    EXPECT_TRUE(blocked.matches);
    EXPECT_GE(blocked.bytes_read, kBig);

    testing::write_file(asset("big.pak").string(), "stale");
    EXPECT_FALSE(check().matches);
}

// The check finds a file in the cache under the name that hashing it gave, whatever the spelling
// of its name in the manifest, and takes the published digest in either case.
TEST_F(InstalledFiles, cache_answers_for_every_spelling_of_an_asset_name) {
    for (const char* name : {"dir/plain.pak", "a//b.pak", "./c.pak", "d/./e.pak"}) {
        SCOPED_TRACE(name);
        install("client", {{name, filler('n', kBig)}});
        for (char& c : assets_[0].sha256) c = static_cast<char>(std::toupper(c));
        let_files_settle();
        EXPECT_GE(check().bytes_read, kBig);
        const Checked warm = check();
        EXPECT_TRUE(warm.matches);
        EXPECT_LT(warm.bytes_read, 4096U);
    }
}

// Hashing on several threads gives one thread's verdict, with and without a cache to fill.
TEST_F(InstalledFiles, verdicts_are_the_same_on_any_number_of_threads) {
    const std::vector<std::pair<std::string, std::string>> published = {
        {"a.pak", filler('a', 300'000)},
        {"b/b.pak", filler('b', 70'000)},
        {"c.pak", "c"},
        {"empty.pak", ""},
        {"d.pak", filler('d', 700'000)},
    };
    struct Case {
        const char* name;
        std::function<void(InstalledFiles&)> damage;
        bool matches;
    };
    const Case cases[] = {
        {"up to date", [](InstalledFiles&) {}, true},
        {"first asset wrong",
         [](InstalledFiles& t) { testing::write_file(t.asset("a.pak").string(), "A"); }, false},
        {"last asset wrong",
         [](InstalledFiles& t) { testing::write_file(t.asset("d.pak").string(), "D"); }, false},
        {"empty asset not empty",
         [](InstalledFiles& t) { testing::write_file(t.asset("empty.pak").string(), "?"); }, false},
        {"client wrong",
         [](InstalledFiles& t) { testing::write_file(t.client().string(), "old client"); }, false},
        {"asset missing", [](InstalledFiles& t) { fs::remove(t.asset("b/b.pak")); }, false},
        {"client missing", [](InstalledFiles& t) { fs::remove(t.client()); }, false},
        {"asset is a directory",
         [](InstalledFiles& t) {
             fs::remove(t.asset("c.pak"));
             fs::create_directories(t.asset("c.pak"));
         },
         false},
        {"asset is a pipe without a writer",
         [](InstalledFiles& t) {
             fs::remove(t.asset("c.pak"));
             ASSERT_EQ(::mkfifo(t.asset("c.pak").c_str(), 0644), 0);
         },
         false},
        {"asset name leaving the assets directory",
         [](InstalledFiles& t) {
             t.assets_.push_back({"../ostrel-client", t.build_.sha256, 1});
         },
         false},
        {"no assets", [](InstalledFiles& t) { t.assets_.clear(); }, true},
    };
    for (const Case& c : cases) {
        for (const CacheUse cache : {CacheUse::Ignore, CacheUse::Trust}) {
            for (const unsigned threads : {1U, 2U, 5U}) {
                SCOPED_TRACE(std::string(c.name) + (cache == CacheUse::Trust ? ", cache" : "") +
                             ", threads " + std::to_string(threads));
                install("client", published);
                c.damage(*this);
                EXPECT_EQ(check({.cache = cache, .threads = threads}).matches, c.matches);
            }
        }
    }
}

TEST_F(InstalledFiles, mismatch_stops_the_files_still_being_hashed) {
    // A sparse file costs no disk but takes seconds to hash; it is the biggest, so it goes first.
    constexpr std::uintmax_t kHuge = std::uintmax_t{4} << 30U;
    install("client", {{"huge.pak", ""}, {"stale.pak", "published"}});
    fs::resize_file(asset("huge.pak"), kHuge);
    testing::write_file(asset("stale.pak").string(), "installed");

    const Checked checked = check({.cache = CacheUse::Ignore, .threads = 2});
    EXPECT_FALSE(checked.matches);
    EXPECT_LT(checked.bytes_read, kHuge / 2);
}

}  // namespace
}  // namespace ostrel
