// The publishing tool's content-addressed objects: every file a release names is also published
// under the SHA-256 of its own bytes, once, kept while a kept release names it, and checked by
// verify against its name. The publisher's own state lies outside the directory a web server
// serves.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/random_bytes.h"
#include "support/test_server.h"
#include "update/manifest.h"
#include "update/object_layout.h"

namespace fs = std::filesystem;
using ostrel::testing::run_child;

namespace ostrel {
namespace {

const std::string kPublish = OSTREL_BINARY_DIR "/tools/ostrel-publish";

using testing::read_file;
using testing::write_file;

class PublishObjects : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("ostrel-objects-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path www() const { return dir_ / "www"; }

    // Publishes `assets` (name -> bytes, replacing the whole assets folder) as `version`.
    void publish(const std::string& version, const std::map<std::string, std::string>& assets) {
        fs::remove_all(dir_ / "assets");
        for (const auto& [name, bytes] : assets) write_file(dir_ / "assets" / name, bytes);
        write_file(dir_ / "client", "client " + version);
        const auto result = run_child(
            kPublish, {"--version", version, "--client", "linux-x64=" + (dir_ / "client").string(),
                       "--assets", (dir_ / "assets").string(), "--out", www().string()});
        ASSERT_EQ(result.exit_code, 0) << result.err;
    }

    Manifest live() const {
        const std::optional<Manifest> manifest =
            read_manifest(read_file(www() / "downloads/manifest.json"));
        EXPECT_TRUE(manifest.has_value());
        return manifest.value_or(Manifest{});
    }

    // Every digest the live manifest names for its files, forms and indexes, with the kind its
    // object is named by.
    std::vector<std::pair<std::string, ObjectKind>> named_objects() const {
        const Manifest manifest = live();
        std::vector<std::pair<std::string, ObjectKind>> named;
        std::vector<Channel> records = manifest.assets;
        records.push_back(*find_platform_build(manifest));
        for (const Channel& record : records) {
            named.emplace_back(record.sha256, ObjectKind::Raw);
            if (record.zst_sha256) named.emplace_back(*record.zst_sha256, ObjectKind::Compressed);
            if (record.zst_frames_sha256) {
                named.emplace_back(*record.zst_frames_sha256, ObjectKind::Frames);
            }
            if (record.chunks_sha256) named.emplace_back(*record.chunks_sha256, ObjectKind::Chunks);
        }
        if (manifest.packs_sha256)
            named.emplace_back(*manifest.packs_sha256, ObjectKind::PackIndex);
        if (manifest.zst_packs_sha256) {
            named.emplace_back(*manifest.zst_packs_sha256, ObjectKind::PackIndex);
        }
        return named;
    }

    fs::path served(const std::string& digest, ObjectKind kind) const {
        return www() / object_path(digest, kind).value();
    }

    fs::path dir_;
};

// Big enough for a chunk index and a compressed form; small files land in packs.
std::map<std::string, std::string> first_assets() {
    return {{"big.pak", ostrel::testing::random_bytes(1500000, 3) + std::string(600000, 'z')},
            {"small.txt", std::string(20000, 's')},
            {"level.pak", "level one"}};
}

TEST_F(PublishObjects, every_named_object_is_written_once_and_outlives_the_release) {
    ASSERT_NO_FATAL_FAILURE(publish("1", first_assets()));
    EXPECT_EQ(live().objects, "objects");
    const auto first = named_objects();
    // Files, the big one's index, form and frame table, and both pack indexes.
    std::set<ObjectKind> kinds;
    for (const auto& named : first) kinds.insert(named.second);
    EXPECT_EQ(kinds,
              (std::set<ObjectKind>{ObjectKind::Raw, ObjectKind::Compressed, ObjectKind::Frames,
                                    ObjectKind::Chunks, ObjectKind::PackIndex}));
    std::map<fs::path, std::pair<ino_t, std::int64_t>> written;
    for (const auto& [digest, kind] : first) {
        const fs::path object = served(digest, kind);
        const std::string bytes = read_file(object);
        EXPECT_EQ(testing::sha256_hex(bytes), digest) << object;
        struct stat seen {};
        ASSERT_EQ(::stat(object.c_str(), &seen), 0) << object;
        written[object] = {seen.st_ino, seen.st_mtim.tv_nsec + seen.st_mtim.tv_sec * 1000000000LL};
    }

    // The web root holds nothing but the served tree: no lock, history or store.
    std::vector<std::string> in_root;
    for (const auto& entry : fs::directory_iterator(www())) {
        in_root.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(in_root, std::vector<std::string>{"downloads"});

    auto second = first_assets();
    second["level.pak"] = "level two";
    ASSERT_NO_FATAL_FAILURE(publish("2", second));
    // What both releases name was not written again, and what only the first named is still
    // served under its name.
    for (const auto& [object, identity] : written) {
        struct stat seen {};
        ASSERT_EQ(::stat(object.c_str(), &seen), 0) << object;
        EXPECT_EQ(seen.st_ino, identity.first) << object;
        EXPECT_EQ(seen.st_mtim.tv_nsec + seen.st_mtim.tv_sec * 1000000000LL, identity.second);
    }
    for (const auto& [digest, kind] : named_objects()) {
        EXPECT_EQ(testing::sha256_hex(read_file(served(digest, kind))), digest);
    }
    EXPECT_EQ(read_file(served(testing::sha256_hex("level one"), ObjectKind::Raw)), "level one");
    EXPECT_EQ(read_file(served(testing::sha256_hex("level two"), ObjectKind::Raw)), "level two");
}

TEST_F(PublishObjects, prune_keeps_every_object_a_kept_release_names) {
    for (const std::string version : {"1", "2", "3"}) {
        ASSERT_NO_FATAL_FAILURE(publish(
            version, {{"common.pak", "in every release"}, {"level.pak", "level " + version}}));
    }
    const auto pruned = run_child(kPublish, {"prune", www().string(), "--keep", "2"});
    ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
    EXPECT_NE(pruned.out.find("below downloads/objects/"), std::string::npos) << pruned.out;
    EXPECT_FALSE(fs::exists(served(testing::sha256_hex("level 1"), ObjectKind::Raw)));
    EXPECT_FALSE(fs::exists(served(testing::sha256_hex("client 1"), ObjectKind::Raw)));
    for (const std::string kept : {"level 2", "level 3", "in every release", "client 2"}) {
        EXPECT_EQ(read_file(served(testing::sha256_hex(kept), ObjectKind::Raw)), kept);
    }
    // A rollback to a kept release is served from its objects again.
    ASSERT_EQ(run_child(kPublish, {"rollback", www().string(), "--to", "2"}).exit_code, 0);
    EXPECT_EQ(live().objects, "objects");
    for (const auto& [digest, kind] : named_objects()) {
        EXPECT_EQ(testing::sha256_hex(read_file(served(digest, kind))), digest);
    }
}

TEST_F(PublishObjects, verify_names_an_object_that_is_not_its_bytes) {
    ASSERT_NO_FATAL_FAILURE(publish("1", first_assets()));
    const auto good = run_child(kPublish, {"verify", www().string()});
    ASSERT_EQ(good.exit_code, 0) << good.out << good.err;
    // Every file, form and index, and the packs the index names.
    EXPECT_TRUE(std::regex_search(good.out, std::regex(", 1[0-9] objects"))) << good.out;

    // An upload that went wrong on one copy: the object holds other bytes, the file itself is
    // right.
    const fs::path object = served(testing::sha256_hex("level one"), ObjectKind::Raw);
    fs::remove(object);
    write_file(object, "level one, broken");
    const auto broken = run_child(kPublish, {"verify", www().string()});
    EXPECT_EQ(broken.exit_code, 1);
    const std::string name =
        object_path(testing::sha256_hex("level one"), ObjectKind::Raw)->substr(10);
    EXPECT_NE(
        broken.out.find(name + " (assets/level.pak): SHA-256 " +
                        testing::sha256_hex("level one, broken") + ", not the one it is named by"),
        std::string::npos)
        << broken.out << broken.err;

    fs::remove(object);
    const auto missing = run_child(kPublish, {"verify", www().string()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.out.find(name + " (assets/level.pak): "), std::string::npos) << missing.out;
}

// A directory whose state an older publisher kept in the web root: the next publish moves it
// beside, and the history stays whole.
TEST_F(PublishObjects, state_left_in_the_web_root_moves_out_of_it) {
    ASSERT_NO_FATAL_FAILURE(publish("1", {{"level.pak", "level one"}}));
    const fs::path state = dir_ / ".www.ostrel-publish";
    ASSERT_TRUE(fs::is_directory(state));
    // As the older publisher left it.
    const std::string tree = fs::read_symlink(www() / "downloads").filename().string();
    fs::rename(state, www() / ".ostrel-publish");
    fs::remove(www() / "downloads");
    fs::create_symlink(fs::path(".ostrel-publish/trees") / tree, www() / "downloads");
    ASSERT_EQ(live().version, "1");

    ASSERT_NO_FATAL_FAILURE(publish("2", {{"level.pak", "level two"}}));
    EXPECT_FALSE(fs::exists(www() / ".ostrel-publish"));
    EXPECT_TRUE(fs::is_directory(state / "store"));
    EXPECT_EQ(read_file(www() / "downloads/assets/level.pak"), "level two");
    ASSERT_EQ(run_child(kPublish, {"rollback", www().string(), "--to", "1"}).exit_code, 0);
    EXPECT_EQ(read_file(www() / "downloads/assets/level.pak"), "level one");
}

}  // namespace
}  // namespace ostrel
