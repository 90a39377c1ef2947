// The publishing tool run as release managers run it, its output read back by the launcher's own
// manifest reader.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "chunk/chunk_index.h"
#include "compress/zstd_frames.h"
#include "hash/sha256.h"
#include "install/pack_index.h"
#include "support/child.h"
#include "support/random_bytes.h"
#include "support/test_server.h"
#include "update/manifest.h"
#include "update/minisign_fixture.h"
#include "update/signature.h"

// POSIX leaves declaring this variable to the program. It must stand outside the namespaces, or it
// would name a different variable from the C library's.
extern char** environ;

namespace fs = std::filesystem;
using ostrel::testing::run_child;

namespace ostrel {
namespace {

const std::string kPublish = OSTREL_BINARY_DIR "/tools/ostrel-publish";

using testing::read_file;
using testing::write_file;

// Hashes with the launcher's own Sha256, so the digest compares directly with the hex text in a
// manifest or a pack index.
std::string digest_of(const std::string& content) {
    Sha256 hash;
    hash.update(std::as_bytes(std::span(content.data(), content.size())));
    return hash.finish_hex();
}

// Declared ahead because tests above its definition use it; the definition follows further down,
// in the same unnamed namespace.
std::optional<Manifest> live_manifest(const fs::path& out);

// Gives each test an empty directory that is removed afterwards. The tests share no files, and
// each one runs the real program as a child process and looks at its exit status, its output and
// the tree it leaves.
class PublishTool : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps runs that go on at the same time apart, and the test's name keeps
        // tests of one run apart.
        dir_ = fs::temp_directory_path() /
               ("ostrel-publish-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed never reached TearDown, and its process id may come round again.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(PublishTool, lays_out_a_release_the_launcher_reads_back) {
    // The two builds differ in length as well as in content, so that mixing them up would show in
    // the size too.
    const std::string client = "x64 client build\n";
    const std::string arm = "arm client build, a little longer\n";
    write_file(dir_ / "build/ostrel-client-2.3.0-linux-x64", client);
    write_file(dir_ / "build/ostrel-client-2.3.0-linux-arm64", arm);
    // Names chosen so that byte order differs from a case-blind or locale order.
    const std::vector<std::pair<std::string, std::string>> assets = {
        {"B.pak", "upper"},
        {"a.pak", "lower"},
        {"music/theme.ogg", std::string(200000, 'm')},
        {"music/Z/deep.bin", ""},
        {"\u00e9t\u00e9.txt", "accented"},
    };
    for (const auto& [name, content] : assets) write_file(dir_ / "assets" / name, content);

    const auto result = run_child(
        kPublish,
        {"--version", "2.3.0", "--client",
         "linux-x64=" + (dir_ / "build/ostrel-client-2.3.0-linux-x64").string(), "--client",
         "linux-arm64=" + (dir_ / "build/ostrel-client-2.3.0-linux-arm64").string(), "--assets",
         (dir_ / "assets").string(), "--out", (dir_ / "www").string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;

    const fs::path downloads = dir_ / "www/downloads";
    const std::optional<Manifest> read = read_manifest(read_file(downloads / "manifest.json"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->version, "2.3.0");
    ASSERT_EQ(read->channels.size(), 2U);
    // The lookup returns the build for the platform the test runs on, expected to be linux-x64.
    // The arm64 build is therefore fetched from the map by its name.
    const Channel* build = find_platform_build(*read);
    ASSERT_NE(build, nullptr);
    // Only name, digest and size are given, so the optional fields of the expected channel stay
    // empty. Builds this small get neither a chunk index nor a compressed form.
    EXPECT_EQ(*build, (Channel{"ostrel-client-2.3.0-linux-x64", digest_of(client), client.size()}));
    EXPECT_EQ(read->channels.at("linux-arm64"),
              (Channel{"ostrel-client-2.3.0-linux-arm64", digest_of(arm), arm.size()}));
    EXPECT_EQ(read_file(downloads / build->file), client);
    EXPECT_EQ(read_file(downloads / "ostrel-client-2.3.0-linux-arm64"), arm);

    // B (0x42) sorts before a (0x61), Z before t inside music, and the accented name comes last
    // because its first UTF-8 byte is 0xC3.
    const std::vector<std::string> byte_order = {"B.pak", "a.pak", "music/Z/deep.bin",
                                                 "music/theme.ogg", "\u00e9t\u00e9.txt"};
    ASSERT_EQ(read->assets.size(), byte_order.size());
    // Manifest and expectation are walked by the same index, so this checks the order along with
    // the contents. The empty deep.bin is among them: a file of size 0 is published like any
    // other.
    for (std::size_t i = 0; i < byte_order.size(); ++i) {
        const Channel& asset = read->assets[i];
        EXPECT_EQ(asset.file, byte_order[i]);
        const std::string content = read_file(dir_ / "assets" / asset.file);
        EXPECT_EQ(asset.sha256, digest_of(content)) << asset.file;
        EXPECT_EQ(asset.size, content.size()) << asset.file;
        EXPECT_EQ(read_file(downloads / "assets" / asset.file), content) << asset.file;
        EXPECT_TRUE(is_valid_asset_path(asset.file));
    }

    // Nothing but the release itself: no temporary file is left beside what is served.
    std::vector<std::string> served;
    // This iterator does not descend into linked directories unless told to, so it counts what
    // lies in the release's own tree. That makes 13 files: two builds and the manifest, five
    // assets, one compressed form, and four for the packs.
    for (const auto& entry : fs::recursive_directory_iterator(downloads)) {
        if (entry.is_regular_file()) served.push_back(entry.path().lexically_relative(downloads));
    }
    // The long run of one letter is the only file that compresses by enough to get a form.
    EXPECT_EQ(read->assets[3].zst, "theme.ogg.zst");
    // ...and the small files gathered once more into one pack, with its index, and into its
    // compressed copy with the index of version 2 that names both.
    EXPECT_EQ(served.size(), 3U + assets.size() + 1U + 4U);
    // The index must be there before its name is dereferenced. The digest is taken over the index
    // file's bytes, which is how the manifest vouches for it.
    ASSERT_TRUE(read->packs.has_value());
    const std::string index = read_file(downloads / *read->packs);
    EXPECT_EQ(digest_of(index), read->packs_sha256.value_or(""));
    EXPECT_TRUE(index.starts_with("ostrel-pack-index 1\n")) << index;
    ASSERT_TRUE(read->zst_packs.has_value());
    const std::string zst_index = read_file(downloads / *read->zst_packs);
    EXPECT_EQ(digest_of(zst_index), read->zst_packs_sha256.value_or(""));
    std::string problem;
    // The reader returns nothing for an index it does not accept and puts the reason into problem,
    // which is printed if the check below fails.
    const std::optional<PackIndex> compressed = read_pack_index(zst_index, problem);
    ASSERT_TRUE(compressed && compressed->compressed) << problem;
    ASSERT_EQ(compressed->packs.size(), 1U);
    const Pack& pack = compressed->packs[0];
    EXPECT_EQ(digest_of(read_file(downloads / "packs" / pack.name)), pack.sha256);
    const std::string zst = read_file(downloads / "packs" / pack.zst_name);
    EXPECT_EQ(digest_of(zst), pack.zst_sha256);
    // Every member's frame decompresses alone to exactly its file.
    for (const PackMember& member : pack.members) {
        // Offset and size come from the index, so a member can be cut out of the pack without
        // touching the ones before it. The view points into zst, which outlives the loop.
        const std::optional<std::vector<std::byte>> raw = compress::decompress_exact(
            std::as_bytes(std::span(zst)).subspan(member.zst_offset, member.zst_size), member.size);
        ASSERT_TRUE(raw.has_value()) << member.file;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw->data()), raw->size()),
                  read_file(dir_ / "assets" / member.file))
            << member.file;
    }
}

TEST_F(PublishTool, publishes_a_launcher_build_under_the_version_it_answers_with) {
    write_file(dir_ / "client", "client");
    // A shell script plays the launcher build: the tool runs it to learn its version, so what the
    // script prints and how it exits decide the outcome. Each call replaces the script and
    // publishes under the same release version.
    const auto publish_with_loader = [&](const std::string& script) {
        write_file(dir_ / "loader", "#!/bin/sh\n" + script + "\n");
        // The tool executes the build, so the file needs its execute permission.
        fs::permissions(dir_ / "loader", fs::perms(0755));
        return run_child(
            kPublish, {"--version", "1", "--client", "linux-x64=" + (dir_ / "client").string(),
                       "--loader", (dir_ / "loader").string(), "--out", (dir_ / "www").string()});
    };
    const fs::path downloads = dir_ / "www/downloads";

    const auto published = publish_with_loader("echo 'ostrel-loader 4.2.0 (commit abc123)'");
    ASSERT_EQ(published.exit_code, 0) << published.err;
    const std::optional<Manifest> read = read_manifest(read_file(downloads / "manifest.json"));
    ASSERT_TRUE(read.has_value());
    // The served bytes are those of the script itself, so the expected digest and size are taken
    // from the file just written.
    const std::string build = read_file(dir_ / "loader");
    ASSERT_TRUE(read->loader.has_value());
    // The version is the word after the program's name, without the commit in brackets. The served
    // file is named after it and not after --version 1 or the name of the file given.
    EXPECT_EQ(*read->loader, (LoaderBuild{"4.2.0", Channel{"ostrel-loader-4.2.0-linux-x64",
                                                           digest_of(build), build.size()}}));
    EXPECT_EQ(read_file(downloads / "ostrel-loader-4.2.0-linux-x64"), build);

    // A build that does not answer as a launcher must is refused before anything is placed.
    struct Case {
        const char* script;
        const char* why;
    };
    // The first answer has no version, the second looks right but comes with a failing status, and
    // the third holds a slash, which would split the served file name into a directory and a file.
    for (const Case& c : {Case{"echo 'ostrel-loader'", "not \"ostrel-loader {version}\""},
                          Case{"echo 'ostrel-loader 5.0'; exit 3", "ended with status 3"},
                          Case{"echo 'ostrel-loader 5/0'", "cannot be part of a file name"}}) {
        SCOPED_TRACE(c.script);
        const auto refused = publish_with_loader(c.script);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.err.find(c.why), std::string::npos) << refused.err;
        // The whole manifest is compared, so a refused build may not change the sequence either.
        EXPECT_EQ(read_manifest(read_file(downloads / "manifest.json")), read);
    }

    // verify checks the launcher build with the rest of the release.
    EXPECT_EQ(run_child(kPublish, {"verify", (dir_ / "www").string()}).exit_code, 0);
    // The file is removed before it is written anew because served files can be hard links into
    // the publisher's store. Writing through the existing name could change the stored copy along
    // with the served one.
    fs::remove(downloads / "ostrel-loader-4.2.0-linux-x64");
    write_file(downloads / "ostrel-loader-4.2.0-linux-x64",
               "#!/bin/sh\necho 'ostrel-loader 6.6.6'\n");
    const auto tampered = run_child(kPublish, {"verify", (dir_ / "www").string()});
    EXPECT_EQ(tampered.exit_code, 1);
    // Both streams are searched, since the test is about the file being named and not about where.
    EXPECT_NE((tampered.out + tampered.err).find("ostrel-loader-4.2.0-linux-x64"),
              std::string::npos)
        << tampered.out << tampered.err;
}

TEST_F(PublishTool, republishing_replaces_the_release_in_place) {
    write_file(dir_ / "client", "one");
    // Both releases serve the build under the same name, client, so the second has to replace the
    // contents behind a path that is already in use.
    const std::vector<std::string> args = {"--version", "1",
                                           "--client",  "linux-x64=" + (dir_ / "client").string(),
                                           "--out",     (dir_ / "www").string()};
    ASSERT_EQ(run_child(kPublish, args).exit_code, 0);
    write_file(dir_ / "client", "two, longer");
    auto second = args;
    // Element 1 is the value that follows --version.
    second[1] = "2";
    ASSERT_EQ(run_child(kPublish, second).exit_code, 0);

    const std::optional<Manifest> read =
        read_manifest(read_file(dir_ / "www/downloads/manifest.json"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->version, "2");
    EXPECT_EQ(find_platform_build(*read)->sha256, digest_of("two, longer"));
    EXPECT_EQ(read_file(dir_ / "www/downloads/client"), "two, longer");
}

TEST_F(PublishTool, refuses_asset_names_the_launcher_cannot_fetch_and_writes_no_manifest) {
    write_file(dir_ / "client", "c");
    // A # would start the fragment of a URL, the byte 0xFF cannot occur in UTF-8, and a space is
    // refused too. The \x escape ends at n, which is no hex digit, so exactly one odd byte goes
    // into the name.
    for (const std::string name : {"level#2.pak", "bad\xFFname", "with space"}) {
        SCOPED_TRACE(name);
        // The folder is emptied between rounds, so that the name the error mentions is the one
        // under test and not one left from the round before.
        fs::remove_all(dir_ / "assets");
        write_file(dir_ / "assets/fine.pak", "fine");
        write_file(dir_ / "assets/sub" / name, "x");
        const auto result = run_child(
            kPublish, {"--version", "1", "--client", "linux-x64=" + (dir_ / "client").string(),
                       "--assets", (dir_ / "assets").string(), "--out", (dir_ / "www").string()});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find("refusing asset 'sub/" + name + "'"), std::string::npos)
            << result.err;
        // fine.pak could have been published by itself, but one refused name stops the whole
        // release.
        EXPECT_FALSE(fs::exists(dir_ / "www/downloads/manifest.json"));
    }
}

// A client build is served beside what the layout itself writes at downloads/: a build of one of
// those names would be overwritten by it, or overwrite it, and every install would fail.
TEST_F(PublishTool, refuses_a_client_build_named_like_anything_the_layout_writes) {
    for (const std::string name :
         {"manifest.json", "manifest.json.minisig", "assets", "releases", "packs", "objects"}) {
        SCOPED_TRACE(name);
        // A build is served under its own file name, so the clash is made by naming the file on
        // disk after the reserved entry.
        write_file(dir_ / "builds" / name, "client");
        const auto result = run_child(kPublish, {"--version", "1", "--client",
                                                 "linux-x64=" + (dir_ / "builds" / name).string(),
                                                 "--out", (dir_ / "www").string()});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find("refusing client build '" + name +
                                  "': the name is taken by the layout"),
                  std::string::npos)
            << result.err;
        // The check comes before any writing: not even the downloads directory may have appeared.
        EXPECT_FALSE(fs::exists(dir_ / "www/downloads"));
    }
}

// Launchers holding a key refuse every release whose sequence is not above theirs: a sequence at
// the top of the range would make every later release go live below it.
TEST_F(PublishTool, refuses_a_sequence_that_leaves_no_room_to_grow) {
    write_file(dir_ / "client", "c");
    const std::string www = (dir_ / "www").string();
    // Returns the child's result without judging it, because this test wants refusals with status
    // 1 and status 2 as well as a success.
    const auto publish = [&](const std::string& version, std::vector<std::string> extra) {
        std::vector<std::string> args = {"--version", version,
                                         "--client",  "linux-x64=" + (dir_ / "client").string(),
                                         "--out",     www};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_child(kPublish, args);
    };
    // The first is the largest 64-bit unsigned number, the second is the bound itself, which shows
    // that the bound is excluded.
    for (const std::string sequence : {"18446744073709551615", "9007199254740992"}) {
        const auto top = publish("1", {"--sequence", sequence});
        EXPECT_EQ(top.exit_code, 2) << sequence;
        EXPECT_NE(top.err.find("--sequence wants a positive whole number below 9007199254740992"),
                  std::string::npos)
            << top.err;
    }
    // The highest one allowed goes live; after it there is no room, and nothing smaller is made.
    ASSERT_EQ(publish("1", {"--sequence", "9007199254740991"}).exit_code, 0);
    // Without --sequence the tool has to pick one above the live 9007199254740991. The next number
    // is the excluded bound, so it gives up and does not choose a lower one.
    const auto after = publish("2", {});
    EXPECT_EQ(after.exit_code, 1);
    EXPECT_NE(
        after.err.find("sequence 9007199254740991 in " + www + " leaves no room for a later one"),
        std::string::npos)
        << after.err;
    // A rollback goes live under a new sequence as well, so it runs into the same limit, even
    // though it asks for the version that is live.
    const auto rolled = run_child(kPublish, {"rollback", www, "--to", "1"});
    EXPECT_EQ(rolled.exit_code, 1);
    EXPECT_NE(rolled.err.find("leaves no room for a later one"), std::string::npos) << rolled.err;
    // Neither the refused publish nor the refused rollback may have touched the live manifest.
    EXPECT_EQ(live_manifest(dir_ / "www")->sequence, 9007199254740991U);
}

// Files from 1 MiB on get an index beside them that the launcher's reader accepts and that
// describes exactly the served bytes; smaller files get none, and --no-chunks leaves all out.
TEST_F(PublishTool, writes_chunk_indexes_beside_big_files_unless_told_not_to) {
    // Random bytes do not compress, which keeps this test about chunk indexes alone. 3 MiB is well
    // above the threshold of 1048576 bytes.
    const std::string client = testing::random_bytes(3U << 20U, 1);
    const std::string level = testing::random_bytes(1U << 20U, 2);  // exactly the threshold
    write_file(dir_ / "client-9", client);
    write_file(dir_ / "assets/maps/level-1.pak", level);
    // One byte below the threshold, 1048575, so together with level-1.pak this fixes the limit on
    // both sides.
    write_file(dir_ / "assets/small.pak", std::string((1U << 20U) - 1, 's'));
    const std::vector<std::string> args = {"--version", "9",
                                           "--client",  "linux-x64=" + (dir_ / "client-9").string(),
                                           "--assets",  (dir_ / "assets").string(),
                                           "--out",     (dir_ / "www").string()};
    const auto published = run_child(kPublish, args);
    ASSERT_EQ(published.exit_code, 0) << published.err;

    const fs::path downloads = dir_ / "www/downloads";
    const std::optional<Manifest> read = read_manifest(read_file(downloads / "manifest.json"));
    ASSERT_TRUE(read.has_value());
    // The members point at the manifest and the strings of this test, which must stay alive and
    // unmoved while the list is used.
    struct Indexed {
        const Channel* channel;
        fs::path dir;  // the file's URL directory
        const std::string* content;
    };
    // The index's name is relative to the directory of its file, so each entry carries that
    // directory: downloads for the client, assets/maps for the level.
    const std::vector<Indexed> indexed = {{find_platform_build(*read), downloads, &client},
                                          {&read->assets.at(0), downloads / "assets/maps", &level}};
    for (const Indexed& item : indexed) {
        SCOPED_TRACE(item.channel->file);
        ASSERT_TRUE(item.channel->chunks.has_value());
        const std::string bytes = read_file(item.dir / *item.channel->chunks);
        EXPECT_EQ(item.channel->chunks_sha256, digest_of(bytes));
        const std::optional<chunk::ChunkIndex> index =
            chunk::read_chunk_index(std::as_bytes(std::span(bytes.data(), bytes.size())));
        ASSERT_TRUE(index.has_value());
        EXPECT_EQ(index->file_size, item.content->size());
        // The records are used by length alone, so the offset is the sum of those before. Hashing
        // the original at that place shows that the chunks follow one another without gap or
        // overlap.
        std::uint64_t offset = 0;
        for (const chunk::ChunkRecord& c : index->chunks) {
            EXPECT_EQ(c.sha256,
                      sha256_of(std::as_bytes(std::span(item.content->data() + offset, c.length))));
            offset += c.length;
        }
    }
    EXPECT_EQ(find_platform_build(*read)->chunks, "client-9.chunks");
    // Although the asset is maps/level-1.pak, the name of its index leaves the folder out.
    EXPECT_EQ(read->assets.at(0).chunks, "level-1.pak.chunks");
    EXPECT_FALSE(read->assets.at(1).chunks.has_value());
    EXPECT_FALSE(fs::exists(downloads / "assets/small.pak.chunks"));

    // Starting from an empty directory makes the second publish a first one again. Otherwise
    // version 9 would already be live, and files of the earlier run might be found below.
    fs::remove_all(dir_ / "www");
    auto without = args;
    without.push_back("--no-chunks");
    ASSERT_EQ(run_child(kPublish, without).exit_code, 0);
    const std::optional<Manifest> plain = read_manifest(read_file(downloads / "manifest.json"));
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(find_platform_build(*plain)->chunks.has_value());
    EXPECT_FALSE(plain->assets.at(0).chunks.has_value());
    EXPECT_FALSE(fs::exists(downloads / "client-9.chunks"));
}

TEST_F(PublishTool, refuses_a_file_that_clashes_with_a_chunk_index) {
    write_file(dir_ / "client", "c");
    // At exactly 1 MiB big.pak gets a chunk index, so the name big.pak.chunks belongs to that
    // index.
    write_file(dir_ / "assets/big.pak", std::string(1U << 20U, 'b'));
    // In the second round big.pak.chunks is a folder with a file inside. It occupies the name just
    // as well, and the error must name the file found there.
    for (const std::string clash : {"big.pak.chunks", "big.pak.chunks/inner"}) {
        SCOPED_TRACE(clash);
        // The plain file from the first round has to go, since a folder of the same name cannot be
        // made while it exists.
        fs::remove_all(dir_ / "assets" / "big.pak.chunks");
        write_file(dir_ / "assets" / clash, "mine");
        const auto result = run_child(
            kPublish, {"--version", "1", "--client", "linux-x64=" + (dir_ / "client").string(),
                       "--assets", (dir_ / "assets").string(), "--out", (dir_ / "www").string()});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find("refusing '" + clash + "': the chunk index of 'big.pak'"),
                  std::string::npos)
            << result.err;
        EXPECT_FALSE(fs::exists(dir_ / "www/downloads"));
    }
}

TEST_F(PublishTool, explains_its_usage_when_arguments_are_wrong) {
    write_file(dir_ / "client", "c");
    const std::string client = "linux-x64=" + (dir_ / "client").string();
    const std::string out = (dir_ / "www").string();
    // Each line but the first differs from a valid call in one thing. Among the values, 12a has
    // text after the number, 2100-01-01 lacks a time of day, and the date in 2001 is well formed
    // but past. The mirrors have a scheme that is not accepted, no scheme, and no value.
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"--version", "1", "--client", client},                         // no --out
        {"--client", client, "--out", out},                             // no --version
        {"--version", "1", "--out", out},                               // no client
        {"--version", "1", "--client", "linux-x64", "--out", out},      // no =PATH
        {"--version", "1", "--client", client, "--out", out, "--zip"},  // unknown
        {"--version", "1", "--client", client, "--out"},                // value missing
        {"--version", "1", "--client", client, "--out", out, "--sequence", "0"},
        {"--version", "1", "--client", client, "--out", out, "--sequence", "12a"},
        {"--version", "1", "--client", client, "--out", out, "--expires", "2100-01-01"},
        {"--version", "1", "--client", client, "--out", out, "--expires", "2001-01-01T00:00:00Z"},
        {"--version", "1", "--client", client, "--out", out, "--mirror", "ftp://m.example"},
        {"--version", "1", "--client", client, "--out", out, "--mirror", "m.example"},
        {"--version", "1", "--client", client, "--out", out, "--mirror"},
    };
    for (const auto& args : wrong) {
        const auto result = run_child(kPublish, args);
        // Status 2 stands for a wrong call, whereas a release refused for what it contains ends
        // with 1.
        EXPECT_EQ(result.exit_code, 2) << ::testing::PrintToString(args);
        EXPECT_NE(result.err.find("usage: ostrel-publish"), std::string::npos);
    }
    // Checked once after the loop, because none of the calls may have created the directory.
    EXPECT_FALSE(fs::exists(dir_ / "www"));
}

TEST_F(PublishTool, names_its_mirrors_in_the_manifest_in_the_order_given) {
    write_file(dir_ / "client", "c");
    // The list is taken by value so that its strings can be moved into the arguments. The version
    // stays 1 from call to call, which is why --replace is part of them.
    const auto publish = [&](std::vector<std::string> mirrors) {
        std::vector<std::string> args = {"--version", "1",
                                         "--client",  "linux-x64=" + (dir_ / "client").string(),
                                         "--out",     (dir_ / "www").string(),
                                         "--replace"};
        for (std::string& mirror : mirrors) {
            args.push_back("--mirror");
            args.push_back(std::move(mirror));
        }
        const auto result = run_child(kPublish, args);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return read_manifest(read_file(dir_ / "www/downloads/manifest.json"));
    };
    const std::optional<Manifest> named =
        publish({"https://eu.mirror.example/ostrel", "http://127.0.0.1:8081/"});
    ASSERT_TRUE(named.has_value());
    // The comparison is exact: the order is kept, and so is the slash at the end of the second
    // address.
    EXPECT_EQ(named->mirrors, (std::vector<std::string>{"https://eu.mirror.example/ostrel",
                                                        "http://127.0.0.1:8081/"}));
    // Without --mirror the key is not written at all, as before.
    publish({});
    // The text of the file is searched, since a parsed manifest does not show whether the key was
    // missing or its list empty.
    EXPECT_EQ(read_file(dir_ / "www/downloads/manifest.json").find("mirrors"), std::string::npos);
}

// What a release manager's assets folder holds besides the release: hidden files from tools and
// symbolic links. Only what is asked for, and only what lies inside the folder, is published; a
// link that leaves it stops the publish before anything is written.
TEST_F(PublishTool, publishes_only_visible_files_inside_the_assets_folder) {
    write_file(dir_ / "client", "c");
    // Lies beside the assets folder and not in it, as the target of the link that must be refused.
    write_file(dir_ / "secret.txt", "system file");
    // A case fills in either published or refused. A text in refused is matched against the start
    // of the error, so that the path of the link's target, which follows, can be left out.
    struct Case {
        std::string name;
        std::function<void(const fs::path& assets)> add;
        std::vector<std::string> extra;
        std::vector<std::string> published;  // asset names, byte order; empty with `refused`
        std::string refused;                 // the error's start
    };
    // Every case starts from a folder with a.pak in it. Its add function then puts in what the
    // case is about.
    const std::vector<Case> cases = {
        {"hidden file",
         [](const fs::path& a) { write_file(a / ".DS_Store", "x"); },
         {},
         {"a.pak"},
         ""},
        {"hidden folder",
         [](const fs::path& a) { write_file(a / ".git/config", "x"); },
         {},
         {"a.pak"},
         ""},
        {"hidden, asked for",
         [](const fs::path& a) { write_file(a / ".git/config", "x"); },
         {"--include-hidden"},
         {".git/config", "a.pak"},
         ""},
        {"link to a hidden file",
         [](const fs::path& a) {
             write_file(a / ".env", "x");
             // The link has a visible name but its target is hidden, and the target decides:
             // env.txt is left out without an error.
             fs::create_symlink(".env", a / "env.txt");
         },
         {},
         {"a.pak"},
         ""},
        {"link inside",
         [](const fs::path& a) {
             // Links that stay inside are followed, and what they lead to is published under the
             // link's own name. So m.map appears twice, below levels and below maps.
             fs::create_symlink("a.pak", a / "b.pak");
             fs::create_directories(a / "maps");
             fs::create_directory_symlink("maps", a / "levels");
             write_file(a / "maps/m.map", "m");
         },
         {},
         {"a.pak", "b.pak", "levels/m.map", "maps/m.map"},
         ""},
        {"link outside",
         [&](const fs::path& a) { fs::create_symlink(dir_ / "secret.txt", a / "leak.txt"); },
         {},
         {},
         "refusing asset 'leak.txt': it is a symbolic link to '"},
        {"folder link outside",
         [&](const fs::path& a) { fs::create_directory_symlink(dir_, a / "up"); },
         {},
         {},
         "refusing asset 'up': it is a symbolic link to '"},
        {"link loop",
         [](const fs::path& a) {
             fs::create_directories(a / "d");
             // From d/back the way leads to the assets folder, which holds d again, so a walk that
             // simply followed it would not end.
             fs::create_directory_symlink("..", a / "d/back");
         },
         {},
         {},
         "refusing asset directory 'd/back': it is a symbolic link in a loop"},
        {"link to itself",
         [](const fs::path& a) { fs::create_symlink("self", a / "self"); },
         {},
         {},
         "refusing asset 'self': it is a symbolic link in a loop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path assets = dir_ / "assets";
        fs::remove_all(assets);
        // With www gone each case publishes a first release, and a refused one can be tested by
        // www not existing.
        fs::remove_all(dir_ / "www");
        write_file(assets / "a.pak", "a");
        // Runs after a.pak was written, because some of the cases link to it.
        c.add(assets);
        std::vector<std::string> args = {"--version", "1",
                                         "--client",  "linux-x64=" + (dir_ / "client").string(),
                                         "--assets",  assets.string(),
                                         "--out",     (dir_ / "www").string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto result = run_child(kPublish, args);
        if (!c.refused.empty()) {
            EXPECT_EQ(result.exit_code, 1);
            // rfind with position 0 looks at the beginning alone, so a result of 0 means that the
            // output starts with this text.
            EXPECT_EQ(result.err.rfind("ostrel-publish: " + c.refused, 0), 0U) << result.err;
            EXPECT_FALSE(fs::exists(dir_ / "www"));
            continue;
        }
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const std::optional<Manifest> read =
            read_manifest(read_file(dir_ / "www/downloads/manifest.json"));
        ASSERT_TRUE(read.has_value());
        std::vector<std::string> names;
        for (const Channel& asset : read->assets) names.push_back(asset.file);
        EXPECT_EQ(names, c.published);
        // Looked at in each case, though just one of them creates a .env file.
        EXPECT_FALSE(fs::exists(dir_ / "www/downloads/assets/.env"));
    }
}

// Goes through the downloads name like a web server would, so it shows the release that is live at
// the moment of the call. The result is empty when the reader does not accept the text.
std::optional<Manifest> live_manifest(const fs::path& out) {
    return read_manifest(read_file(out / "downloads/manifest.json"));
}

// Launchers refuse a release whose sequence is not above the one they installed, so it grows with
// every publish into a directory, even two in the same second or with the clock set back.
TEST_F(PublishTool, sequence_grows_with_every_publish_and_a_live_version_keeps_its_files) {
    write_file(dir_ / "client", "one");
    const fs::path www = dir_ / "www";
    // The client file is read afresh by each run, so rewriting it between calls is what gives a
    // version other files.
    const auto publish = [&](const std::string& version, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--version", version,
                                         "--client",  "linux-x64=" + (dir_ / "client").string(),
                                         "--out",     www.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_child(kPublish, args);
    };
    std::vector<std::uint64_t> sequences;
    // The three publishes may all fall into one second, so the clock alone would not keep their
    // sequences apart.
    for (const std::string version : {"1", "2", "3"}) {
        ASSERT_EQ(publish(version).exit_code, 0);
        // value() throws if the manifest has no sequence, which fails the test at once.
        sequences.push_back(live_manifest(www)->sequence.value());
    }
    EXPECT_LT(sequences[0], sequences[1]);
    EXPECT_LT(sequences[1], sequences[2]);

    // Equal to the live sequence and not below it: a repeated number is refused too.
    const auto lower = publish("4", {"--sequence", std::to_string(sequences[2])});
    EXPECT_EQ(lower.exit_code, 1);
    EXPECT_NE(lower.err.find("--sequence " + std::to_string(sequences[2]) + " is not above"),
              std::string::npos)
        << lower.err;
    EXPECT_EQ(live_manifest(www)->version, "3");

    // The live version again with the same files is a harmless repeat; with other files it is
    // refused unless the release manager says it replaces the live one.
    ASSERT_EQ(publish("3").exit_code, 0);
    // The version stays 3 while its client is now a different file, which sets this apart from the
    // harmless repeat above.
    write_file(dir_ / "client", "changed");
    const auto repeated = publish("3");
    EXPECT_EQ(repeated.exit_code, 1);
    EXPECT_NE(
        repeated.err.find("v3 is live in " + (www / "downloads").string() + " with other files"),
        std::string::npos)
        << repeated.err;
    // The refused run must leave the served client alone, and the manifest along with it.
    EXPECT_EQ(read_file(www / "downloads/client"), "one");
    const auto replaced = publish("3", {"--replace"});
    ASSERT_EQ(replaced.exit_code, 0) << replaced.err;
    EXPECT_EQ(read_file(www / "downloads/client"), "changed");
    // Replacing a live version counts as a new publish, so its sequence grows although its number
    // does not.
    EXPECT_GT(live_manifest(www)->sequence.value(), sequences[2]);
}

TEST_F(PublishTool, help_shows_the_tools_own_version) {
    const auto help = run_child(kPublish, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    // The version line must open the output, ahead of the usage text.
    EXPECT_EQ(help.out.rfind("ostrel-publish " + std::string(build::kVersion) + "\n", 0), 0U)
        << help.out;
}

// Three releases, a rollback to the first, a prune: what is live, what the history keeps, and
// what can no longer be rolled back to.
TEST_F(PublishTool, history_rollback_and_prune) {
    const fs::path www = dir_ / "www";
    // The client's file name carries the version, so a file such as client-2 shows by its presence
    // which release is served. common.pak is the same in all three, and level.pak changes each
    // time.
    const auto publish = [&](const std::string& version, const std::string& level) {
        write_file(dir_ / ("client-" + version), "client " + version);
        write_file(dir_ / "assets/common.pak", "same in every release");
        write_file(dir_ / "assets/level.pak", level);
        const auto result =
            run_child(kPublish, {"--version", version, "--client",
                                 "linux-x64=" + (dir_ / ("client-" + version)).string(), "--assets",
                                 (dir_ / "assets").string(), "--out", www.string()});
        ASSERT_EQ(result.exit_code, 0) << result.err;
    };
    publish("1", "level one");
    // Kept as text now, since the manifest at this path is replaced by the next publish.
    const std::string first_manifest = read_file(www / "downloads/manifest.json");
    publish("2", "level two");
    // The files of v2's packs, which a prune that drops v2 removes with its client and level.
    const std::map<std::string, std::uint64_t> second_packs = [&] {
        const std::optional<Manifest> second = live_manifest(www);
        // Starts with the two pack indexes, the plain one and the one for compressed packs. The
        // second also names the plain packs, so reading it alone is enough to find the pack files.
        std::vector<std::string> names{*second->packs, *second->zst_packs};
        std::string problem;
        const std::optional<PackIndex> index =
            read_pack_index(read_file(www / "downloads" / *second->zst_packs), problem);
        for (const Pack& pack : index.value().packs) {
            names.push_back("packs/" + pack.name);
            names.push_back("packs/" + pack.zst_name);
        }
        std::map<std::string, std::uint64_t> sizes;
        // The sizes are read while v2 is live, as its files are not reachable below downloads once
        // v3 has taken over.
        for (const std::string& name : names) {
            sizes[name] = fs::file_size(www / "downloads" / name);
        }
        return sizes;
    }();
    publish("3", "level three");
    const std::uint64_t third = live_manifest(www)->sequence.value();

    // Unchanged bytes are stored once: the live file is a link into the store.
    struct stat common {};
    // stat counts the names that lead to the same file. Two or more mean that the served file
    // shares its bytes with the store and is not a copy.
    ASSERT_EQ(::stat((www / "downloads/assets/common.pak").c_str(), &common), 0);
    EXPECT_GE(common.st_nlink, 2U);
    EXPECT_FALSE(fs::exists(www / "downloads/client-1"));

    const auto rolled = run_child(kPublish, {"rollback", www.string(), "--to", "1"});
    ASSERT_EQ(rolled.exit_code, 0) << rolled.err;
    const std::optional<Manifest> live = live_manifest(www);
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->version, "1");
    // A rollback must be acceptable to launchers that already installed v3, so it gets a sequence
    // above v3's and not its old one.
    EXPECT_GT(live->sequence.value(), third);
    // The first release's manifest, only its sequence new.
    std::optional<Manifest> first = read_manifest(first_manifest);
    // Once the one field that may differ is made equal, the whole manifests can be compared.
    first->sequence = live->sequence;
    EXPECT_EQ(*live, *first);
    EXPECT_EQ(read_file(www / "downloads/client-1"), "client 1");
    EXPECT_EQ(read_file(www / "downloads/assets/level.pak"), "level one");
    EXPECT_FALSE(fs::exists(www / "downloads/client-3"));
    // v1's tree was gone: its packs and both indexes came back from the store, and the release
    // passes as a launcher reads it.
    ASSERT_TRUE(live->packs && live->zst_packs);
    EXPECT_TRUE(fs::is_regular_file(www / "downloads" / *live->packs));
    const auto verified = run_child(kPublish, {"verify", www.string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    std::vector<std::uint64_t> history;
    for (const auto& entry : fs::directory_iterator(www / "downloads/releases")) {
        // The folders of the history are named by sequence. stoull throws on a name that does not
        // begin with a number, so a stray entry would fail the test.
        history.push_back(std::stoull(entry.path().filename().string()));
        EXPECT_TRUE(fs::is_regular_file(entry.path() / "manifest.json"));
    }
    // Three publishes and one rollback. The rollback is an entry of its own, although it brings
    // back v1's files.
    EXPECT_EQ(history.size(), 4U);

    const auto unknown = run_child(kPublish, {"rollback", www.string(), "--to", "9"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.err.find("no release v9 in the history"), std::string::npos) << unknown.err;

    // The two newest are the rollback (v1's files) and v3: v2's client and level go.
    const auto dry = run_child(kPublish, {"prune", www.string(), "--keep", "2", "--dry-run"});
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    // The text "client 2" has 8 bytes and "level two" has 9. The sizes of v2's pack files are
    // added below.
    std::uint64_t second_bytes = 8 + 9;
    for (const std::string& name : {std::string("client-2"), std::string("assets/level.pak")}) {
        EXPECT_NE(dry.out.find("would remove " + name + " ("), std::string::npos) << dry.out;
    }
    for (const auto& [name, size] : second_packs) {
        second_bytes += size;
        EXPECT_NE(dry.out.find("would remove " + name + " (" + std::to_string(size) + " bytes)"),
                  std::string::npos)
            << dry.out;
    }
    // The six files are v2's client and level.pak, its two pack indexes, its pack and the
    // compressed copy of that pack. common.pak is not among them because the kept releases name it
    // too.
    EXPECT_NE(dry.out.find("would keep 2 releases of 4 and remove 6 files, " +
                           std::to_string(second_bytes) + " bytes\n"),
              std::string::npos)
        << dry.out;
    // v2 can still be rolled back to, which shows that the dry run removed nothing. Going back to
    // v1 afterwards makes that the newest entry, which the real prune then keeps.
    EXPECT_EQ(run_child(kPublish, {"rollback", www.string(), "--to", "2"}).exit_code, 0);
    EXPECT_EQ(run_child(kPublish, {"rollback", www.string(), "--to", "1"}).exit_code, 0);

    const auto pruned = run_child(kPublish, {"prune", www.string(), "--keep", "1"});
    ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
    const auto gone = run_child(kPublish, {"rollback", www.string(), "--to", "3"});
    EXPECT_EQ(gone.exit_code, 1);
    // A pruned release is still known to the history, so the answer differs from the one for v9
    // above, which was never published: it says what happened and gives the sequence.
    EXPECT_NE(gone.err.find("cannot roll back to v3 (sequence " + std::to_string(third) +
                            "): it was pruned"),
              std::string::npos)
        << gone.err;
    // The prune and the refused rollback leave the live release and its files as they were.
    EXPECT_EQ(live_manifest(www)->version, "1");
    EXPECT_EQ(read_file(www / "downloads/assets/level.pak"), "level one");
}

// `history OUT`: one line per kept release, oldest first, with what a release manager asks of it.
TEST_F(PublishTool, history_lists_every_kept_release) {
    const fs::path www = dir_ / "www";
    for (const std::string version : {"1.0.0", "2.0.0", "10.0.0"}) {
        write_file(dir_ / "client", "client " + version);
        // Each release comes to 2.94 KiB: 3000 bytes of level.pak and 12 bytes of client text make
        // 3012, and 3012 / 1024 is 2.94. The third has one byte more, which does not show in the
        // rounding.
        write_file(dir_ / "assets/level.pak", std::string(3000, version[0]));
        const auto result = run_child(
            kPublish, {"--version", version, "--client", "linux-x64=" + (dir_ / "client").string(),
                       "--assets", (dir_ / "assets").string(), "--out", www.string()});
        ASSERT_EQ(result.exit_code, 0) << result.err;
    }
    // Leaves files for the newest release alone. The two others stay in the list, marked as
    // pruned.
    ASSERT_EQ(run_child(kPublish, {"prune", www.string(), "--keep", "1"}).exit_code, 0);
    const auto listed = run_child(kPublish, {"history", www.string()});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const std::string date = R"(\d{4}-\d\d-\d\d \d\d:\d\d UTC)";
    // The versions are padded to the width of the longest, v10.0.0, hence the optional extra
    // spaces. 10.0.0 stands last because it was published last; sorted as text it would come
    // before 2.0.0.
    const std::regex lines(
        R"(v1\.0\.0  +sequence \d+  )" + date + R"(  2\.94 KiB  unsigned  pruned\n)" +
        R"(v2\.0\.0  +sequence \d+  )" + date + R"(  2\.94 KiB  unsigned  pruned\n)" +
        R"(v10\.0\.0 +sequence \d+  )" + date + R"(  2\.94 KiB  unsigned  live\n)");
    // regex_match must cover the whole output, so an extra line or a missing one fails as well.
    EXPECT_TRUE(std::regex_match(listed.out, lines)) << listed.out;
    const auto nowhere = run_child(kPublish, {"history", (dir_ / "missing").string()});
    EXPECT_EQ(nowhere.exit_code, 1);
    EXPECT_NE(nowhere.err.find("does not exist"), std::string::npos) << nowhere.err;
}

// `diff` against a release from the history finds that release's files in the store, so it says
// what --dry-run said of the same pair before the release went live.
TEST_F(PublishTool, diff_against_a_release_in_the_history_agrees_with_the_dry_run) {
    const fs::path www = dir_ / "www";
    std::string big = testing::random_bytes(3U << 20U, 21);
    // Calling this also writes the files to be published, so it matters when it is called: a
    // change to big has to be made before the arguments for version 2 are asked for. The sequences
    // are fixed so that the release's folder in the history has a known name.
    const auto args = [&](const std::string& version) {
        write_file(dir_ / "client", "client");
        write_file(dir_ / "assets/big.pak", big);
        return std::vector<std::string>{"--version",  version,
                                        "--client",   "linux-x64=" + (dir_ / "client").string(),
                                        "--assets",   (dir_ / "assets").string(),
                                        "--out",      www.string(),
                                        "--sequence", version == "1" ? "1000000001" : "1000000002"};
    };
    ASSERT_EQ(run_child(kPublish, args("1")).exit_code, 0);
    // The 100000 bytes at 1 MiB are overwritten and the length stays the same, so most of the file
    // can be reused from version 1.
    big.replace(1U << 20U, 100'000, testing::random_bytes(100'000, 22));
    std::vector<std::string> dry = args("2");
    // The dry run compares version 2 with the live version 1, and the same arguments then publish
    // it for real.
    dry.push_back("--dry-run");
    const auto announced = run_child(kPublish, dry);
    ASSERT_EQ(announced.exit_code, 0) << announced.err;
    ASSERT_EQ(run_child(kPublish, args("2")).exit_code, 0);
    // The old side is a folder of the history, which is named by its sequence. The new side is the
    // directory where version 2 is now live.
    const auto diffed = run_child(
        kPublish, {"diff", (www / "downloads/releases/1000000001").string(), www.string()});
    ASSERT_EQ(diffed.exit_code, 0) << diffed.err;
    // Compared as whole texts, so file lines, sizes and totals must all agree.
    EXPECT_EQ(diffed.out, announced.out);
    EXPECT_NE(diffed.out.find("changed assets/big.pak: "), std::string::npos) << diffed.out;
}

// A directory laid out by the earlier publisher (a plain `downloads` directory, no history) is
// switched over in one step, and the release it held can be rolled back to.
TEST_F(PublishTool, release_left_by_an_older_publisher_joins_the_history) {
    const fs::path www = dir_ / "www";
    // Both the client and the level carry the version in their text, so a file from the other
    // release would be noticed.
    const auto publish = [&](const std::string& version) {
        write_file(dir_ / "client", "client " + version);
        write_file(dir_ / "assets/level.pak", "level " + version);
        return run_child(
            kPublish, {"--version", version, "--client", "linux-x64=" + (dir_ / "client").string(),
                       "--assets", (dir_ / "assets").string(), "--out", www.string()});
    };
    ASSERT_EQ(publish("1").exit_code, 0);
    // What the earlier publisher left: the same files in a plain directory.
    fs::copy(fs::canonical(www / "downloads"), dir_ / "plain",
             fs::copy_options::recursive | fs::copy_options::skip_symlinks);
    fs::remove_all(www);
    fs::create_directories(www);
    // From here on downloads is a real directory, which is the state the next publish has to cope
    // with.
    fs::rename(dir_ / "plain", www / "downloads");

    ASSERT_EQ(publish("2").exit_code, 0);
    // The plain directory has given way to a link, so that later releases can be switched by
    // replacing that one name.
    EXPECT_TRUE(fs::is_symlink(www / "downloads"));
    EXPECT_EQ(read_file(www / "downloads/assets/level.pak"), "level 2");
    // Version 1 was found as a bare directory, so this works only if the publish of version 2 took
    // its files into the history.
    const auto rolled = run_child(kPublish, {"rollback", www.string(), "--to", "1"});
    ASSERT_EQ(rolled.exit_code, 0) << rolled.err;
    EXPECT_EQ(read_file(www / "downloads/assets/level.pak"), "level 1");
    EXPECT_EQ(read_file(www / "downloads/client"), "client 1");
}

// diff between two published directories: what was added, changed and removed, and the bytes a
// player on the older release downloads (whole files here: none is big enough for an index).
TEST_F(PublishTool, diff_lists_the_changes_and_what_players_download) {
    const auto publish = [&](const std::string& version, const fs::path& out,
                             const std::vector<std::pair<std::string, std::string>>& assets) {
        // Emptied first, or gone.pak from the old release would be published again with the new
        // one.
        fs::remove_all(dir_ / "assets");
        fs::create_directories(dir_ / "assets");
        for (const auto& [name, content] : assets) write_file(dir_ / "assets" / name, content);
        // The client's file has another name in each release, which is why the expected text shows
        // it as changed, with its old name in brackets, and not as one file added and another
        // removed.
        write_file(dir_ / ("client-" + version), "client " + version);
        const auto result =
            run_child(kPublish, {"--version", version, "--client",
                                 "linux-x64=" + (dir_ / ("client-" + version)).string(), "--assets",
                                 (dir_ / "assets").string(), "--out", out.string()});
        ASSERT_EQ(result.exit_code, 0) << result.err;
    };
    publish("1", dir_ / "old", {{"kept.pak", "k"}, {"gone.pak", "g"}, {"level.pak", "one"}});
    // A file too big for a pack that compresses comes as its compressed form.
    publish("2", dir_ / "new",
            {{"kept.pak", "k"},
             {"level.pak", "two!"},
             {"added.pak", "12345"},
             {"theme.ogg", std::string(300 * 1024, 'm')}});
    const std::string manifest = read_file(dir_ / "new/downloads/manifest.json");
    // The small files come through their pack: its index is fetched once besides.
    // The launcher prefers the compressed packs: each packed file costs its frame.
    const std::optional<Manifest> read = read_manifest(manifest);
    ASSERT_TRUE(read && read->zst_packs);
    const std::string index_text = read_file(dir_ / "new/downloads" / *read->zst_packs);
    const std::size_t index = index_text.size();
    std::string problem;
    const std::optional<PackIndex> packs = read_pack_index(index_text, problem);
    ASSERT_TRUE(packs.has_value()) << problem;
    // Maps each packed file to the size of its compressed frame, which is what a player downloads
    // for it.
    std::map<std::string, std::uint64_t> frame;
    for (const PackMember& member : packs->packs.at(0).members) {
        frame[member.file] = member.zst_size;
    }
    // theme.ogg sorts last by name, which the lines below rely on when they take its size from
    // back().
    ASSERT_EQ(read->assets.back().file, "theme.ogg");
    ASSERT_TRUE(read->assets.back().zst_size.has_value());
    const std::uint64_t theme = *read->assets.back().zst_size;
    const auto diff =
        run_child(kPublish, {"diff", (dir_ / "old").string(), (dir_ / "new").string()});
    ASSERT_EQ(diff.exit_code, 0) << diff.err;
    // What the origin receives below downloads/objects/: every object of the new release the old
    // one does not have, by size.
    std::uint64_t new_object_bytes = 0;
    std::size_t new_objects = 0;
    std::size_t all_objects = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "new/downloads/objects")) {
        if (!entry.is_regular_file()) continue;
        ++all_objects;
        const fs::path relative = entry.path().lexically_relative(dir_ / "new/downloads");
        // An object's path is made from its digest, so the same path in the old release means the
        // same bytes, with no need to compare the files.
        if (fs::exists(dir_ / "old/downloads" / relative)) continue;
        ++new_objects;
        new_object_bytes += entry.file_size();
    }
    // The ten are the client, four assets, the compressed form of theme.ogg, the pack with its
    // compressed copy, and the two pack indexes.
    EXPECT_EQ(all_objects, 10U);  // kept.pak is the one the old release has
    // Sizes as people read them; every one here is under 1 KiB but the total, which also comes
    // exact.
    const std::uint64_t total =
        manifest.size() + index + frame.at("added.pak") + frame.at("level.pak") + 8 + theme;
    // The expected texts depend on these limits: from 1024 bytes on a size is printed in KiB, and
    // the patterns below expect that of the total but plain bytes for theme.ogg.
    ASSERT_GE(total, 1024U);
    ASSERT_LT(theme, 1024U);
    // Cut off where the line about objects begins, so that the list of files can be compared as
    // one exact text. The lines after it are matched one by one below.
    EXPECT_EQ(diff.out.substr(0, diff.out.rfind("objects: ")),
              "changed client-2 (was client-1): 8 bytes of 8 bytes\n"
              "added   assets/added.pak: " +
                  std::to_string(frame.at("added.pak")) +
                  " bytes\n"
                  "changed assets/level.pak: " +
                  std::to_string(frame.at("level.pak")) +
                  " bytes of 4 bytes\n"
                  "added   assets/theme.ogg: " +
                  std::to_string(theme) +
                  " bytes\n"
                  "removed assets/gone.pak\n");
    // The rounded size is matched loosely and the exact count in brackets strictly. The pattern
    // ends with the output, so this is the last line.
    EXPECT_TRUE(
        std::regex_search(diff.out, std::regex("\nplayers on 1 download \\d\\.\\d\\d? KiB \\(" +
                                               std::to_string(total) + " bytes\\)\n$")))
        << diff.out;
    EXPECT_NE(diff.out.find("\nobjects: " + std::to_string(new_objects) + " new of " +
                            std::to_string(all_objects) + ", "),
              std::string::npos)
        << diff.out;
    EXPECT_NE(diff.out.find("(" + std::to_string(new_object_bytes) + " bytes) to upload\n"),
              std::string::npos)
        << diff.out;
    const auto missing =
        run_child(kPublish, {"diff", (dir_ / "old").string(), (dir_ / "none").string()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("no release at"), std::string::npos) << missing.err;
}

// A reader of the served tree, as a player's launcher reads it while releases go live one after
// another: whenever the manifest it read first is still the manifest after it read every file,
// every file must have been that manifest's. Files switched one by one fail this within a few
// publishes; a single switch of the whole tree never does.
TEST_F(PublishTool, a_reader_never_sees_files_of_another_release_under_the_live_manifest) {
    const fs::path www = dir_ / "www";
    write_file(dir_ / "client", "c");
    std::vector<std::string> args = {"--version", "0",
                                     "--client",  "linux-x64=" + (dir_ / "client").string(),
                                     "--assets",  (dir_ / "assets").string(),
                                     "--out",     www.string()};
    const auto contents = [](int release) {
        std::vector<std::pair<std::string, std::string>> files;
        for (const char* name : {"a.pak", "b.pak", "c.pak", "d.pak"}) {
            // The seed differs for every file of every release: the four letters lie within 4 of
            // each other and releases are 10 apart. Release 0 uses 97 to 100 and release 1 uses
            // 107 to 110.
            files.emplace_back(name, testing::random_bytes(20'000, release * 10 + name[0]));
        }
        return files;
    };
    for (const auto& [name, content] : contents(0)) write_file(dir_ / "assets" / name, content);
    // One release must be live before the reader starts, or its first reads would find no manifest
    // and count as inconsistent.
    ASSERT_EQ(run_child(kPublish, args).exit_code, 0);

    // The flag and the counters are used by two threads, hence atomics.
    std::atomic<bool> done{false};
    std::atomic<int> consistent{0};
    std::atomic<int> inconsistent{0};
    std::thread reader([&] {
        while (!done) {
            const std::string before = testing::read_file(www / "downloads/manifest.json");
            const std::optional<Manifest> manifest = read_manifest(before);
            // A manifest that cannot be read counts against the publisher: there should be no
            // moment at which it is missing or half written.
            if (!manifest) {
                ++inconsistent;
                continue;
            }
            bool all_match = true;
            for (const Channel& asset : manifest->assets) {
                all_match = all_match &&
                            digest_of(testing::read_file(www / "downloads/assets" / asset.file)) ==
                                asset.sha256;
            }
            // The manifest changed while the files were being read, so this round spans a switch
            // and says nothing either way. A launcher would start over.
            if (testing::read_file(www / "downloads/manifest.json") != before) continue;
            ++(all_match ? consistent : inconsistent);
        }
    });
    for (int release = 1; release <= 8; ++release) {
        for (const auto& [name, content] : contents(release))
            write_file(dir_ / "assets" / name, content);
        args[1] = std::to_string(release);
        // EXPECT and not ASSERT, because ASSERT would leave the function while the reader thread
        // is running, and destroying a thread that was not joined ends the whole program.
        EXPECT_EQ(run_child(kPublish, args).exit_code, 0);
    }
    done = true;
    // After the join nobody else touches the counters, so they are final when they are printed and
    // checked.
    reader.join();
    std::printf("reads under a stable manifest: %d consistent, %d inconsistent\n",
                consistent.load(), inconsistent.load());
    // Without one complete round under an unchanged manifest, a count of zero inconsistencies
    // would mean nothing.
    EXPECT_GT(consistent, 0);
    EXPECT_EQ(inconsistent, 0);
}

// Runs the publishing tool with `stop_at` (see publish_stop_at.c) and kills it with SIGKILL where
// it stopped itself; false when it ended without reaching that step.
bool publish_killed_at(const std::string& stop_at, const std::vector<std::string>& args) {
    std::vector<std::string> env;
    // A sanitised build wants its runtime first among the libraries; the preloaded one is tiny.
    std::string asan_options = "ASAN_OPTIONS=verify_asan_link_order=0";
    // The environment is passed on entry by entry, apart from the two variables that are set anew
    // below.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view item(*entry);
        if (item.starts_with("ASAN_OPTIONS=")) {
            // 13 is the length of "ASAN_OPTIONS=". The options already set are kept and joined to
            // ours by a colon, so the variable appears once.
            asan_options += ":" + std::string(item.substr(13));
        } else if (!item.starts_with("LD_PRELOAD=")) {
            // A library preloaded into the test itself is left out, so the one that stops the
            // process is the only one the child loads this way.
            env.emplace_back(item);
        }
    }
    env.push_back(asan_options);
    env.push_back("LD_PRELOAD=" OSTREL_PUBLISH_STOP_AT_LIBRARY);
    env.push_back("OSTREL_TEST_STOP_AT=" + stop_at);
    std::vector<std::string> argv{kPublish};
    argv.insert(argv.end(), args.begin(), args.end());
    // Builds the list of pointers ending in null that posix_spawn takes. The pointers lead into
    // the strings, so neither vector may change between here and the call.
    const auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> list;
        for (std::string& item : strings) list.push_back(item.data());
        list.push_back(nullptr);
        return list;
    };
    std::vector<char*> argv_list = pointers(argv);
    std::vector<char*> env_list = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The output is thrown away, since callers are interested in the tree the killed run leaves
    // behind.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns an error number directly, with 0 for success, and does not report
    // through errno.
    const int spawned =
        ::posix_spawn(&pid, kPublish.c_str(), &actions, nullptr, argv_list.data(), env_list.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    // WUNTRACED makes waitpid return when the child stops, not just when it ends. The loop repeats
    // a wait that was interrupted by a signal.
    while (::waitpid(pid, &status, WUNTRACED) < 0) {
    }
    // Not stopped means that the child ran to its end, and this wait has already collected it, so
    // there is nothing left to kill.
    if (!WIFSTOPPED(status)) return false;
    ::kill(pid, SIGKILL);
    // SIGKILL also ends a stopped process. Waiting until it is gone means that callers look at
    // files which no longer change, and no zombie remains.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return true;
}

// A publish killed at each of its steps (kill -9, power cut): the served tree is the old release
// or the new one, whole; nothing else is served; the history holds only releases that went live,
// so a prune keeps the live release's files and a rollback to it works; and the tree that was
// live stays readable through the next switch for a reader that resolved it just before.
TEST_F(PublishTool, publish_killed_at_each_step_leaves_a_whole_live_release_and_history) {
    // stop_at is the function and path pattern for the preloaded library, and live_after follows
    // from where that step lies relative to the switch.
    struct Step {
        std::string name;
        std::string stop_at;
        std::string live_after;  // the version served after the kill
    };
    // The process stops before the chosen call is made. Stopped at the rename of downloads, the
    // tree is therefore still release 1; stopped at the rename into the history, the switch has
    // already happened and 2 is live.
    const std::vector<Step> steps = {
        {"before the manifest goes into the new tree",
         "rename:*.ostrel-publish/trees/*/manifest.json", "1"},
        {"before the first file goes into the store", "link:*.ostrel-publish/store/*", "1"},
        {"at the switch of downloads", "rename:*/www/downloads", "1"},
        {"after the switch, before the history", "rename:*.ostrel-publish/releases/[0-9]*", "2"},
    };
    const fs::path www = dir_ / "www";
    // Writes the files as well as returning the arguments, so the arguments for version 2 are
    // asked for after version 1 has been published.
    const auto args = [&](const std::string& version) {
        write_file(dir_ / ("client-" + version), "client " + version);
        write_file(dir_ / "assets/common.pak", "same in every release");
        write_file(dir_ / "assets/level.pak", "level " + version);
        return std::vector<std::string>{
            "--version", version,
            "--client",  "linux-x64=" + (dir_ / ("client-" + version)).string(),
            "--assets",  (dir_ / "assets").string(),
            "--out",     www.string()};
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // www and the state beside it are both removed, so each step starts without a history.
        fs::remove_all(www);
        fs::remove_all(dir_ / ".www.ostrel-publish");  // the publisher's state, beside www
        ASSERT_EQ(run_child(kPublish, args("1")).exit_code, 0);
        ASSERT_TRUE(publish_killed_at(step.stop_at, args("2"))) << "never reached " << step.stop_at;

        // Read before any other command runs, so this is what the kill itself left and not what a
        // later command may have put in order.
        EXPECT_EQ(live_manifest(www)->version, step.live_after);
        const auto whole = run_child(kPublish, {"verify", www.string()});
        EXPECT_EQ(whole.exit_code, 0) << whole.out << whole.err;
        std::vector<std::string> served;
        // Lists the top of the web root alone: a leftover of the interrupted switch would appear
        // here beside downloads.
        for (const auto& entry : fs::directory_iterator(www)) {
            served.push_back(entry.path().filename().string());
        }
        // A directory iterator gives no particular order, so the names are sorted before the
        // comparison.
        std::sort(served.begin(), served.end());
        EXPECT_EQ(served, (std::vector<std::string>{"downloads"}));

        // history shows the live release as such, and no release that never went live.
        const auto listed = run_child(kPublish, {"history", www.string()});
        EXPECT_TRUE(std::regex_search(listed.out,
                                      std::regex("(^|\n)v" + step.live_after + " [^\n]*  live")))
            << listed.out;
        if (step.live_after == "1") {
            // If the kill came before the switch, version 2 was never served and must not be
            // offered for a rollback.
            EXPECT_EQ(listed.out.find("v2"), std::string::npos) << listed.out;
        }
        // The newest release in the history is the live one: a prune keeps its files.
        const auto pruned = run_child(kPublish, {"prune", www.string(), "--keep", "1"});
        EXPECT_EQ(pruned.exit_code, 0) << pruned.err;
        // Resolved to the real path now, because the rollback points downloads at another tree.
        // Reading through this path afterwards is what a client does that looked the link up just
        // before the switch.
        const fs::path was_live = fs::canonical(www / "downloads");
        const auto rolled =
            run_child(kPublish, {"rollback", www.string(), "--to", step.live_after});
        ASSERT_EQ(rolled.exit_code, 0) << rolled.err;
        // Both trees are read: the old one by its resolved path and the new one by way of
        // downloads. They hold the same release, so their contents agree.
        EXPECT_EQ(read_file(was_live / "assets/level.pak"), "level " + step.live_after);
        EXPECT_EQ(read_file(www / ("downloads/client-" + step.live_after)),
                  "client " + step.live_after);
        // The second check covers the state after prune and rollback, so an interrupted publish
        // may not trouble the commands that follow it either.
        const auto after = run_child(kPublish, {"verify", www.string()});
        EXPECT_EQ(after.exit_code, 0) << after.out << after.err;
    }
}

// Editor and system leftovers stay out of a release by default, whatever their names, and the
// summary lists them; --include-leftovers publishes those a launcher can fetch.
TEST_F(PublishTool, leaves_editor_and_system_leftovers_out_and_lists_them) {
    write_file(dir_ / "client", "c");
    const fs::path assets = dir_ / "assets";
    write_file(assets / "town.pak", "t");
    // Seven names in all, some visible and some hidden, at the top and in a folder, which matches
    // the count in the summary below.
    for (const std::string leftover :
         {"town.pak~", "notes.txt.bak", "Thumbs.db", "#notes.txt#", "maps/.DS_Store",
          "maps/desktop.ini", "maps/.level.map.swp"}) {
        write_file(assets / leftover, "junk");
    }
    // With --include-hidden the names that start with a dot are not left out for being hidden, so
    // they must be recognised as leftovers.
    std::vector<std::string> args = {"--version",       "1",
                                     "--client",        "linux-x64=" + (dir_ / "client").string(),
                                     "--assets",        assets.string(),
                                     "--out",           (dir_ / "www").string(),
                                     "--include-hidden"};
    const auto published = run_child(kPublish, args);
    ASSERT_EQ(published.exit_code, 0) << published.err;
    const std::optional<Manifest> live = live_manifest(dir_ / "www");
    ASSERT_TRUE(live.has_value()) << published.out;
    std::vector<std::string> names;
    for (const Channel& asset : live->assets) names.push_back(asset.file);
    EXPECT_EQ(names, std::vector<std::string>{"town.pak"});
    // The list is in byte order, where # comes before T and that before the m of maps. Five names
    // are given and the other two, notes.txt.bak and town.pak~, are counted.
    EXPECT_NE(published.out.find("left out 7 editor or system leftovers (#notes.txt#, "
                                 "Thumbs.db, maps/.DS_Store, maps/.level.map.swp, "
                                 "maps/desktop.ini and 2 more; --include-leftovers publishes "
                                 "them)"),
              std::string::npos)
        << published.out;

    // The # cannot be part of a name that launchers fetch, so with leftovers included this file
    // would stop the publish.
    fs::remove(assets / "#notes.txt#");
    args[1] = "2";
    args.push_back("--include-leftovers");
    const auto included = run_child(kPublish, args);
    ASSERT_EQ(included.exit_code, 0) << included.err;
    const std::optional<Manifest> all = live_manifest(dir_ / "www");
    ASSERT_TRUE(all.has_value()) << included.out;
    // town.pak and the six leftovers that remain.
    EXPECT_EQ(all->assets.size(), 7U);
}

// What the release manager is told when a publish, rollback or verify is not what was meant.
TEST_F(PublishTool, says_plainly_what_a_release_manager_got_wrong) {
    write_file(dir_ / "client", "c");
    const fs::path www = dir_ / "www";
    const auto publish = [&](const std::string& version) {
        return run_child(
            kPublish, {"--version", version, "--client", "linux-x64=" + (dir_ / "client").string(),
                       "--out", www.string()});
    };
    ASSERT_EQ(publish("1.2.0").exit_code, 0);
    // Kept to show later that repeating the live version leaves the manifest identical byte for
    // byte, its sequence included.
    const std::string first = read_file(www / "downloads/manifest.json");

    // The live version again with the same files changes nothing.
    const auto again = publish("1.2.0");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "v1.2.0 is already live in " + (www / "downloads").string() +
                             " with these files; nothing changed\n");
    EXPECT_EQ(read_file(www / "downloads/manifest.json"), first);
    EXPECT_EQ(
        std::distance(fs::directory_iterator(www / "downloads/releases"), fs::directory_iterator()),
        1);

    // A lower version goes live, and the release manager hears of rollback.
    const auto lower = publish("1.10.0");
    ASSERT_EQ(lower.exit_code, 0) << lower.err;
    // Versions are compared number by number: 1.10.0 is above 1.2.0, although as text it would
    // sort before it. So no warning may appear here.
    EXPECT_EQ(lower.out.find("lower"), std::string::npos) << lower.out;
    const auto older = publish("1.9.1");
    ASSERT_EQ(older.exit_code, 0) << older.err;
    // This is advice and not a refusal: 1.9.1 still goes live, as the exit status and the summary
    // line show.
    EXPECT_NE(older.out.find("v1.9.1 is lower than v1.10.0, which was live; to put an earlier "
                             "release live again, use: ostrel-publish rollback " +
                             www.string() + " --to VERSION"),
              std::string::npos)
        << older.out;
    EXPECT_NE(older.out.find("published v1.9.1 to " + (www / "downloads").string() +
                             ": 1 client build, 0 assets"),
              std::string::npos)
        << older.out;

    // A version asked for with its "v" finds the release.
    const auto with_v = run_child(kPublish, {"rollback", www.string(), "--to", "v1.2.0"});
    EXPECT_EQ(with_v.exit_code, 0) << with_v.err;
    EXPECT_EQ(live_manifest(www)->version, "1.2.0");
    // The rollback added a second entry for 1.2.0, yet the answer names each version once, in the
    // order of their first publish.
    const auto unknown = run_child(kPublish, {"rollback", www.string(), "--to", "0.9"});
    EXPECT_NE(unknown.err.find("no release v0.9 in the history of " + www.string() +
                               "; it holds v1.2.0, v1.10.0, v1.9.1"),
              std::string::npos)
        << unknown.err;

    // not_said guards the wording. It holds text that would point the reader the wrong way, such
    // as the name of an internal directory when the fault lies with --out.
    struct Wrong {
        std::string name;
        std::vector<std::string> args;
        std::string said;
        std::string not_said;
    };
    // /proc takes no new directories, so creating one there fails even for root. In the last case
    // the directory exists but nothing was ever published into it.
    const std::vector<Wrong> wrong = {
        {"an --out that cannot be made",
         {"--version", "1", "--client", "linux-x64=" + (dir_ / "client").string(), "--out",
          "/proc/nope"},
         "cannot write into --out /proc/nope: ",
         ".ostrel-publish"},
        {"a rollback into a missing directory",
         {"rollback", (dir_ / "missing").string(), "--to", "1"},
         (dir_ / "missing").string() + " does not exist",
         "history"},
        {"a rollback into a directory without releases",
         {"rollback", dir_.string(), "--to", "1"},
         "no release history in " + dir_.string() + ": publish into it first",
         "no release v1"},
    };
    for (const Wrong& w : wrong) {
        SCOPED_TRACE(w.name);
        const auto result = run_child(kPublish, w.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find(w.said), std::string::npos) << result.err;
        // Each message is checked twice, for what it must say and for what it must not.
        EXPECT_EQ(result.err.find(w.not_said), std::string::npos) << result.err;
    }
    // A rollback that fails must not create the directory it was pointed at by mistake.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// What a program prints to a terminal: run with stdout and stderr on one pseudo-terminal.
std::string run_on_a_terminal(const std::string& program, const std::vector<std::string>& args) {
    int controller = -1;
    int terminal = -1;
    // Without a pseudo-terminal the result is empty, which then fails the callers' searches for
    // text.
    if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0) return "";
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers lead into argv, which must not change before the child has been started. The
    // null at the end is part of what posix_spawn expects.
    std::vector<char*> list;
    for (std::string& item : argv) list.push_back(item.data());
    list.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both outputs go to the terminal side, so the text comes back in the order in which it was
    // written. The controlling side is closed in the child, which has no use for it.
    posix_spawn_file_actions_adddup2(&actions, terminal, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, terminal, STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, controller);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, list.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(terminal);
    // By now this process holds just the controlling side. Had it kept its copy of the other one
    // open, the read below would wait on after the child had ended.
    std::string seen;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t got = 0;
        // The terminal answers EIO once the child and every copy of its side are gone.
        while ((got = ::read(controller, buffer, sizeof buffer)) > 0 ||
               (got < 0 && errno == EINTR)) {
            // Reached with got below zero after an interrupted read too, when there is nothing to
            // append.
            if (got > 0) seen.append(buffer, static_cast<std::size_t>(got));
        }
        // Collected after the output was read to its end: a terminal buffers only so much, and a
        // child blocked on writing would not finish while being waited for.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(controller);
    return seen;
}

// On a terminal a publish shows how far it is, on one line replaced in place, and clears it
// before its summary; into a pipe or a file it prints nothing of the kind.
TEST_F(PublishTool, progress_line_on_a_terminal_only) {
    // 2097152 bytes of client and five files of 300000 bytes make 3597152, which is the 3.43 MiB
    // in the texts below. Client and assets together are the 6 files.
    write_file(dir_ / "client", testing::random_bytes(2U << 20U, 31));
    for (int i = 0; i < 5; ++i) {
        write_file(dir_ / "assets" / ("level-" + std::to_string(i) + ".pak"),
                   testing::random_bytes(300'000, 40 + i));
    }
    // The version is the only thing that changes; the files were written once above.
    const auto args = [&](const std::string& version) {
        return std::vector<std::string>{"--version", version,
                                        "--client",  "linux-x64=" + (dir_ / "client").string(),
                                        "--assets",  (dir_ / "assets").string(),
                                        "--out",     (dir_ / "www").string()};
    };
    const std::string shown = run_on_a_terminal(kPublish, args("1"));
    EXPECT_TRUE(std::regex_search(
        shown, std::regex(R"(\r(\x1b\[K)?publishing: 0 of 6 files · 0 bytes of 3\.43 MiB)")))
        << shown;
    EXPECT_TRUE(std::regex_search(
        shown,
        std::regex(
            R"(\r(\x1b\[K)?publishing: 6 of 6 files · 3\.43 MiB of 3\.43 MiB · [0-9.]+ [KMG]?i?B/s)")))
        << shown;
    // Cleared before the summary, which stands alone on its line.
    EXPECT_TRUE(std::regex_search(shown, std::regex(R"(\r\x1b\[Kpublished v1 to )"))) << shown;

    // Version 2 serves the same files, so the difference from the first run lies in where the
    // output goes.
    const auto piped = run_child(kPublish, args("2"));
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    // A carriage return is what takes the cursor back to overwrite a line, so its absence shows
    // that no progress was drawn.
    EXPECT_EQ(piped.out.find('\r'), std::string::npos) << piped.out;

    // verify and rollback, the other long ones, the same way.
    const std::string verified = run_on_a_terminal(kPublish, {"verify", (dir_ / "www").string()});
    EXPECT_NE(verified.find("verifying: 6 of 6 files"), std::string::npos) << verified;
    const std::string rolled =
        run_on_a_terminal(kPublish, {"rollback", (dir_ / "www").string(), "--to", "1"});
    EXPECT_NE(rolled.find("\rrolling back: "), std::string::npos) << rolled;
    // \x1b[K erases from the cursor to the end of the line. Without it the tail of a longer
    // progress line would remain behind the summary.
    EXPECT_NE(rolled.find("\r\x1b[Krolled back to v1"), std::string::npos) << rolled;
    const auto quiet = run_child(kPublish, {"verify", (dir_ / "www").string()});
    EXPECT_EQ(quiet.out.find('\r'), std::string::npos) << quiet.out;
}

// The manual pages cannot fall behind the programs: every option, command and variable that
// --help names is in the page, with its hyphens written `\-` (a plain `-` may become a hyphen
// and break the line there) and every path kept whole by `\%`.
TEST(ManualPages, name_everything_help_names_and_keep_options_and_paths_whole) {
    // A program and the source of its manual page. The program is run for its --help, and the page
    // is read as it lies in the source tree.
    struct Page {
        std::string program;
        std::string page;
    };
    const std::vector<Page> pages = {
        {kPublish, OSTREL_SOURCE_DIR "/packaging/ostrel-publish.1"},
        {OSTREL_BINARY_DIR "/ostrel-loader", OSTREL_SOURCE_DIR "/packaging/ostrel-loader.1"},
    };
    for (const Page& page : pages) {
        SCOPED_TRACE(page.page);
        ASSERT_TRUE(fs::exists(page.program)) << page.program;
        const auto help = run_child(page.program, {"--help"});
        ASSERT_EQ(help.exit_code, 0) << help.err;
        // Two forms of the page are kept: raw is used to check how things are written, and text,
        // with the escapes taken out, to check what is mentioned.
        const std::string raw = read_file(page.page);
        ASSERT_FALSE(raw.empty());
        // What a reader sees, escapes aside.
        std::string text = std::regex_replace(raw, std::regex(R"(\\-)"), "-");
        // Removes the marks that print nothing: \%, \& and the font changes. The hyphens were
        // turned back before, so an option reads in text as it does in --help.
        text = std::regex_replace(text, std::regex(R"(\\%|\\&|\\f[BIRP])"), "");
        std::set<std::string> named;
        // An option has to follow the start of the text, white space or one of the listed signs.
        // That keeps the hyphen inside a word such as ostrel-publish from counting as one.
        const std::regex option(R"((^|[\s\[|(,])(--?[a-z][a-z0-9-]*))");
        for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option);
             it != std::sregex_iterator(); ++it) {
            // Group 2 is the option without the character in front of it. The set drops the
            // repeats.
            named.insert((*it)[2].str());
        }
        // A word after the program's name counts as a command if it is in lower case and a space
        // follows, so an option or a placeholder in capitals is passed over.
        const std::regex command(R"(\n\s*(?:usage: )?ostrel-publish ([a-z]+) )");
        for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), command);
             it != std::sregex_iterator(); ++it) {
            named.insert((*it)[1].str());
        }
        const std::regex variable(R"(\b((?:OSTREL|XDG)_[A-Z_]+|SSL_CERT_FILE)\b)");
        for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), variable);
             it != std::sregex_iterator(); ++it) {
            named.insert((*it)[1].str());
        }
        // If the patterns ever stopped matching the help text, the loop below would have nothing
        // to check and pass. A minimum number of names prevents that.
        EXPECT_GE(named.size(), 6U) << help.out;
        for (const std::string& name : named) {
            EXPECT_NE(text.find(name), std::string::npos) << name << " is not in the page";
            if (name.starts_with("-")) {
                // Written with every hyphen escaped somewhere in the page.
                EXPECT_NE(raw.find(std::regex_replace(name, std::regex("-"), R"(\-)")),
                          std::string::npos)
                    << name << " is never written with \\-";
            }
        }
        // No option written with a plain hyphen, and no path that may be broken at a hyphen.
        EXPECT_FALSE(std::regex_search(raw, std::regex(R"((^|[\s\[(|"])-[-a-z])")))
            << "a plain '-' in " << page.page;
        // Receives the match, so that a failure can name the path it found.
        std::smatch bare;
        // A path written with \% has the percent sign directly before it, so it does not match.
        // What matches starts with a slash, a tilde or a dollar sign right after white space or a
        // quote.
        EXPECT_FALSE(std::regex_search(raw, bare, std::regex(R"((^|[\s"])([/~$][A-Za-z_./{}-]+))")))
            << "a path without \\%: " << bare[2];
    }
}

// ---- Signed releases ----

class SignedPublish : public PublishTool {
  protected:
    // The base class has to run first because it creates dir_, where the keys go. A failed ASSERT
    // here keeps the test itself from running.
    void SetUp() override {
        PublishTool::SetUp();
        keys_ = testing::make_minisign_keys(dir_ / "keys");
        ASSERT_FALSE(keys_.public_line.empty()) << "minisign -G failed";
        write_file(dir_ / "client", "client build");
    }
    // Publishes version 1, signed with the given key. Callers add further options, and the
    // password goes through the environment, where it does not show among the arguments.
    testing::ChildResult publish(std::vector<std::string> extra, const fs::path& key,
                                 std::optional<std::string> password = std::nullopt) {
        std::vector<std::string> args = {"--version",  "1",
                                         "--client",   "linux-x64=" + (dir_ / "client").string(),
                                         "--out",      (dir_ / "www").string(),
                                         "--sign-key", key.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        testing::ChildOptions options;
        // The environment is written out here and holds PATH alone. OSTREL_SIGN_PASSWORD joins it
        // only when a test supplies a password, so a run without one really is without one.
        options.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
        if (password) (*options.env)["OSTREL_SIGN_PASSWORD"] = *password;
        return run_child(kPublish, args, options);
    }
    fs::path manifest() const { return dir_ / "www/downloads/manifest.json"; }
    fs::path signature() const { return dir_ / "www/downloads/manifest.json.minisig"; }
    // Neither the key nor the password shows in anything the tool printed.
    static void expect_no_secret_in(const testing::ChildResult& result, const std::string& key_line,
                                    const std::string& password) {
        // The first and the last 24 characters of the key are searched for, so that a partly
        // printed key is noticed too. The line must be at least 24 characters long, or the
        // subtraction below would wrap around.
        for (const std::string* output : {&result.out, &result.err}) {
            EXPECT_EQ(output->find(key_line.substr(0, 24)), std::string::npos) << *output;
            EXPECT_EQ(output->find(key_line.substr(key_line.size() - 24)), std::string::npos);
            // An empty text is found in any string, so searching for an empty password would
            // always fail the check.
            if (!password.empty()) {
                EXPECT_EQ(output->find(password), std::string::npos);
            }
        }
    }

    // Made anew for each test: the public line is used for checking, and the secret file is what
    // --sign-key is given.
    testing::MinisignKeys keys_;
};

TEST_F(SignedPublish, signature_passes_minisign_verify_and_covers_sequence_and_expiry) {
    // The expiry has an offset of one hour, so 03:04:05+01:00 must be read back as 02:04:05 in
    // UTC.
    const auto result =
        publish({"--sequence", "42", "--expires", "2100-01-02T03:04:05+01:00"}, keys_.secret_file);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    expect_no_secret_in(result, testing::second_line(read_file(keys_.secret_file)), "");

    // The signature is checked twice, by the minisign program and by the launcher's own code.
    // Either one alone could share a mistake with the signer or with this test.
    const auto verified = testing::minisign_verify(keys_.public_line, manifest(), signature());
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_EQ(verify_signature(*parse_public_key(keys_.public_line), read_file(manifest()),
                               read_file(signature())),
              SignatureCheck::Valid);
    const std::optional<Manifest> read = read_manifest(read_file(manifest()));
    ASSERT_TRUE(read.has_value());
    // Sequence and expiry are read from the very file that was verified, which is what puts them
    // under the signature.
    EXPECT_EQ(read->sequence, 42U);
    EXPECT_EQ(read->expires, parse_rfc3339("2100-01-02T02:04:05Z"));
}

// Launchers built with the key refuse an unsigned release: over a signed one it is refused unless
// the release manager says it is meant, and a rollback to an unsigned one the same.
TEST_F(SignedPublish, unsigned_release_over_a_signed_one_needs_to_be_meant) {
    ASSERT_EQ(publish({}, keys_.secret_file).exit_code, 0);
    // Spelled out because the fixture's publish() passes --sign-key in every call.
    const std::vector<std::string> unsigned_args = {
        "--version", "2",
        "--client",  "linux-x64=" + (dir_ / "client").string(),
        "--out",     (dir_ / "www").string()};
    // The empty entry stands for the plain call. A dry run is refused as well, so it announces
    // what the real publish would meet.
    for (const std::string extra : {"", "--dry-run"}) {
        std::vector<std::string> args = unsigned_args;
        if (!extra.empty()) args.push_back(extra);
        const auto refused = run_child(kPublish, args);
        EXPECT_EQ(refused.exit_code, 1) << extra;
        EXPECT_NE(refused.err.find("the live release in " + (dir_ / "www/downloads").string() +
                                   " is signed"),
                  std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find("give --sign-key, or --allow-unsigned"), std::string::npos)
            << refused.err;
    }
    // Signature and manifest are checked together: the refused calls must leave the signed version
    // 1 live.
    EXPECT_TRUE(fs::exists(signature()));
    EXPECT_EQ(read_manifest(read_file(manifest()))->version, "1");

    std::vector<std::string> meant = unsigned_args;
    meant.push_back("--allow-unsigned");
    const auto allowed = run_child(kPublish, meant);
    ASSERT_EQ(allowed.exit_code, 0) << allowed.err;
    // The old signature has to go together with the release it belonged to, since it would not
    // match the new manifest.
    EXPECT_FALSE(fs::exists(signature()));

    const std::string www = (dir_ / "www").string();
    std::vector<std::string> third = unsigned_args;
    third[1] = "3";
    // A signed release may follow an unsigned one without further ado. It also sets up the
    // rollback below, which again goes from signed to unsigned.
    third.insert(third.end(), {"--sign-key", keys_.secret_file.string()});
    ASSERT_EQ(run_child(kPublish, third).exit_code, 0);
    const auto rolled = run_child(kPublish, {"rollback", www, "--to", "2"});
    EXPECT_EQ(rolled.exit_code, 1);
    EXPECT_NE(rolled.err.find("--allow-unsigned"), std::string::npos) << rolled.err;
    EXPECT_EQ(read_manifest(read_file(manifest()))->version, "3");
    const auto rolled_meant =
        run_child(kPublish, {"rollback", www, "--to", "2", "--allow-unsigned"});
    // The same option that permits an unsigned publish permits the rollback, and the signature
    // disappears here too.
    EXPECT_EQ(rolled_meant.exit_code, 0) << rolled_meant.err;
    EXPECT_FALSE(fs::exists(signature()));
}

TEST_F(SignedPublish, unsigned_release_carries_the_publish_time_as_sequence) {
    // Taken before the run, as the lower limit. The clock is read once more after the run for the
    // upper one, so the sequence must be a time in seconds between the two.
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    const auto result = run_child(
        kPublish, {"--version", "1", "--client", "linux-x64=" + (dir_ / "client").string(), "--out",
                   (dir_ / "www").string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::optional<Manifest> read = read_manifest(read_file(manifest()));
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(read->sequence.has_value());
    EXPECT_GE(*read->sequence, before);
    EXPECT_LE(*read->sequence, static_cast<std::uint64_t>(std::time(nullptr)));
    // An expiry is written only when asked for, and without a key no signature file appears.
    EXPECT_FALSE(read->expires.has_value());
    EXPECT_FALSE(fs::exists(signature()));
}

TEST_F(SignedPublish,
       password_protected_minisign_key_signs_and_a_wrong_password_publishes_nothing) {
    const std::string password = "correct horse battery";
    const fs::path encrypted = dir_ / "keys/encrypted.key";
    // The same key as keys_, now under a password, so the public line made in SetUp still belongs
    // to it.
    write_file(encrypted, testing::encrypt_minisign_key(read_file(keys_.secret_file), password));
    // minisign itself takes it for one of its password-protected keys.
    write_file(dir_ / "probe", "probe");
    // minisign reads the password from standard input here. The values follow sh as $1 to $3, so
    // the shell does not interpret the spaces in them.
    const auto probe = run_child(
        "/bin/sh", {"-c", "printf '%s\\n' \"$1\" | /usr/bin/minisign -S -s \"$2\" -m \"$3\"", "sh",
                    password, encrypted.string(), (dir_ / "probe").string()});
    ASSERT_EQ(probe.exit_code, 0) << probe.out << probe.err;
    const std::string key_line = testing::second_line(read_file(encrypted));

    // The wrong password comes first, while www does not exist yet, so that its absence afterwards
    // shows that nothing was written.
    const auto wrong = publish({}, encrypted, "not the password");
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_NE(wrong.err.find("wrong password"), std::string::npos) << wrong.err;
    expect_no_secret_in(wrong, key_line, "not the password");
    EXPECT_FALSE(fs::exists(dir_ / "www"));

    // The underscore is there because signed is a keyword of the language.
    const auto signed_ = publish({}, encrypted, password);
    ASSERT_EQ(signed_.exit_code, 0) << signed_.err;
    expect_no_secret_in(signed_, key_line, password);
    // Checked against the public line of the unprotected key: the password protects the secret key
    // at rest and does not change what it signs.
    const auto verified = testing::minisign_verify(keys_.public_line, manifest(), signature());
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
}

}  // namespace
}  // namespace ostrel
