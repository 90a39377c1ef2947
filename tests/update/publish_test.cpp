// The publishing tool run as release managers run it, its output read back by the launcher's own
// manifest reader.

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "chunk/chunk_index.h"
#include "hash/sha256.h"
#include "support/child.h"
#include "support/random_bytes.h"
#include "support/test_server.h"
#include "update/manifest.h"
#include "update/minisign_fixture.h"
#include "update/signature.h"

namespace fs = std::filesystem;
using ostrel::testing::run_child;

namespace ostrel {
namespace {

const std::string kPublish = OSTREL_BINARY_DIR "/tools/ostrel-publish";

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string digest_of(const std::string& content) {
    Sha256 hash;
    hash.update(std::as_bytes(std::span(content.data(), content.size())));
    return hash.finish_hex();
}

class PublishTool : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("ostrel-publish-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(PublishTool, lays_out_a_release_the_launcher_reads_back) {
    const std::string client = "x64 client build\n";
    const std::string arm = "arm client build, a little longer\n";
    put(dir_ / "build/ostrel-client-2.3.0-linux-x64", client);
    put(dir_ / "build/ostrel-client-2.3.0-linux-arm64", arm);
    // Names chosen so that byte order differs from a case-blind or locale order.
    const std::vector<std::pair<std::string, std::string>> assets = {
        {"B.pak", "upper"},
        {"a.pak", "lower"},
        {"music/theme.ogg", std::string(200000, 'm')},
        {"music/Z/deep.bin", ""},
        {"\u00e9t\u00e9.txt", "accented"},
    };
    for (const auto& [name, content] : assets) put(dir_ / "assets" / name, content);

    const auto result = run_child(
        kPublish,
        {"--version", "2.3.0", "--client",
         "linux-x64=" + (dir_ / "build/ostrel-client-2.3.0-linux-x64").string(), "--client",
         "linux-arm64=" + (dir_ / "build/ostrel-client-2.3.0-linux-arm64").string(), "--assets",
         (dir_ / "assets").string(), "--out", (dir_ / "www").string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;

    const fs::path downloads = dir_ / "www/downloads";
    const std::optional<Manifest> read = read_manifest(slurp(downloads / "manifest.json"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->version, "2.3.0");
    ASSERT_EQ(read->channels.size(), 2U);
    const Channel* build = find_platform_build(*read);
    ASSERT_NE(build, nullptr);
    EXPECT_EQ(*build, (Channel{"ostrel-client-2.3.0-linux-x64", digest_of(client), client.size()}));
    EXPECT_EQ(read->channels.at("linux-arm64"),
              (Channel{"ostrel-client-2.3.0-linux-arm64", digest_of(arm), arm.size()}));
    EXPECT_EQ(slurp(downloads / build->file), client);
    EXPECT_EQ(slurp(downloads / "ostrel-client-2.3.0-linux-arm64"), arm);

    const std::vector<std::string> byte_order = {"B.pak", "a.pak", "music/Z/deep.bin",
                                                 "music/theme.ogg", "\u00e9t\u00e9.txt"};
    ASSERT_EQ(read->assets.size(), byte_order.size());
    for (std::size_t i = 0; i < byte_order.size(); ++i) {
        const Channel& asset = read->assets[i];
        EXPECT_EQ(asset.file, byte_order[i]);
        const std::string content = slurp(dir_ / "assets" / asset.file);
        EXPECT_EQ(asset.sha256, digest_of(content)) << asset.file;
        EXPECT_EQ(asset.size, content.size()) << asset.file;
        EXPECT_EQ(slurp(downloads / "assets" / asset.file), content) << asset.file;
        EXPECT_TRUE(is_valid_asset_path(asset.file));
    }

    // Nothing but the release itself: no temporary file is left beside what is served.
    std::vector<std::string> served;
    for (const auto& entry : fs::recursive_directory_iterator(downloads)) {
        if (entry.is_regular_file()) served.push_back(entry.path().lexically_relative(downloads));
    }
    EXPECT_EQ(served.size(), 3U + assets.size());
}

TEST_F(PublishTool, publishes_a_launcher_build_under_the_version_it_answers_with) {
    put(dir_ / "client", "client");
    const auto publish_with_loader = [&](const std::string& script) {
        put(dir_ / "loader", "#!/bin/sh\n" + script + "\n");
        fs::permissions(dir_ / "loader", fs::perms(0755));
        return run_child(
            kPublish, {"--version", "1", "--client", "linux-x64=" + (dir_ / "client").string(),
                       "--loader", (dir_ / "loader").string(), "--out", (dir_ / "www").string()});
    };
    const fs::path downloads = dir_ / "www/downloads";

    const auto published = publish_with_loader("echo 'ostrel-loader 4.2.0 (commit abc123)'");
    ASSERT_EQ(published.exit_code, 0) << published.err;
    const std::optional<Manifest> read = read_manifest(slurp(downloads / "manifest.json"));
    ASSERT_TRUE(read.has_value());
    const std::string build = slurp(dir_ / "loader");
    ASSERT_TRUE(read->loader.has_value());
    EXPECT_EQ(*read->loader, (LoaderBuild{"4.2.0", Channel{"ostrel-loader-4.2.0-linux-x64",
                                                           digest_of(build), build.size()}}));
    EXPECT_EQ(slurp(downloads / "ostrel-loader-4.2.0-linux-x64"), build);

    // A build that does not answer as a launcher must is refused before anything is placed.
    struct Case {
        const char* script;
        const char* why;
    };
    for (const Case& c : {Case{"echo 'ostrel-loader'", "not \"ostrel-loader {version}\""},
                          Case{"echo 'ostrel-loader 5.0'; exit 3", "ended with status 3"},
                          Case{"echo 'ostrel-loader 5/0'", "cannot be part of a file name"}}) {
        SCOPED_TRACE(c.script);
        const auto refused = publish_with_loader(c.script);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.err.find(c.why), std::string::npos) << refused.err;
        EXPECT_EQ(read_manifest(slurp(downloads / "manifest.json")), read);
    }
}

TEST_F(PublishTool, republishing_replaces_the_release_in_place) {
    put(dir_ / "client", "one");
    const std::vector<std::string> args = {"--version", "1",
                                           "--client",  "linux-x64=" + (dir_ / "client").string(),
                                           "--out",     (dir_ / "www").string()};
    ASSERT_EQ(run_child(kPublish, args).exit_code, 0);
    put(dir_ / "client", "two, longer");
    auto second = args;
    second[1] = "2";
    ASSERT_EQ(run_child(kPublish, second).exit_code, 0);

    const std::optional<Manifest> read = read_manifest(slurp(dir_ / "www/downloads/manifest.json"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->version, "2");
    EXPECT_EQ(find_platform_build(*read)->sha256, digest_of("two, longer"));
    EXPECT_EQ(slurp(dir_ / "www/downloads/client"), "two, longer");
}

TEST_F(PublishTool, refuses_asset_names_the_launcher_cannot_fetch_and_writes_no_manifest) {
    put(dir_ / "client", "c");
    for (const std::string name : {"level#2.pak", "bad\xFFname", "with space"}) {
        SCOPED_TRACE(name);
        fs::remove_all(dir_ / "assets");
        put(dir_ / "assets/fine.pak", "fine");
        put(dir_ / "assets/sub" / name, "x");
        const auto result = run_child(
            kPublish, {"--version", "1", "--client", "linux-x64=" + (dir_ / "client").string(),
                       "--assets", (dir_ / "assets").string(), "--out", (dir_ / "www").string()});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find("refusing asset 'sub/" + name + "'"), std::string::npos)
            << result.err;
        EXPECT_FALSE(fs::exists(dir_ / "www/downloads/manifest.json"));
    }
}

// Files from 1 MiB on get an index beside them that the launcher's reader accepts and that
// describes exactly the served bytes; smaller files get none, and --no-chunks leaves all out.
TEST_F(PublishTool, writes_chunk_indexes_beside_big_files_unless_told_not_to) {
    const std::string client = testing::random_bytes(3U << 20U, 1);
    const std::string level = testing::random_bytes(1U << 20U, 2);  // exactly the threshold
    put(dir_ / "client-9", client);
    put(dir_ / "assets/maps/level-1.pak", level);
    put(dir_ / "assets/small.pak", std::string((1U << 20U) - 1, 's'));
    const std::vector<std::string> args = {"--version", "9",
                                           "--client",  "linux-x64=" + (dir_ / "client-9").string(),
                                           "--assets",  (dir_ / "assets").string(),
                                           "--out",     (dir_ / "www").string()};
    const auto published = run_child(kPublish, args);
    ASSERT_EQ(published.exit_code, 0) << published.err;

    const fs::path downloads = dir_ / "www/downloads";
    const std::optional<Manifest> read = read_manifest(slurp(downloads / "manifest.json"));
    ASSERT_TRUE(read.has_value());
    struct Indexed {
        const Channel* channel;
        fs::path dir;  // the file's URL directory
        const std::string* content;
    };
    const std::vector<Indexed> indexed = {{find_platform_build(*read), downloads, &client},
                                          {&read->assets.at(0), downloads / "assets/maps", &level}};
    for (const Indexed& item : indexed) {
        SCOPED_TRACE(item.channel->file);
        ASSERT_TRUE(item.channel->chunks.has_value());
        const std::string bytes = slurp(item.dir / *item.channel->chunks);
        EXPECT_EQ(item.channel->chunks_sha256, digest_of(bytes));
        const std::optional<chunk::ChunkIndex> index =
            chunk::read_chunk_index(std::as_bytes(std::span(bytes.data(), bytes.size())));
        ASSERT_TRUE(index.has_value());
        EXPECT_EQ(index->file_size, item.content->size());
        std::uint64_t offset = 0;
        for (const chunk::ChunkRecord& c : index->chunks) {
            EXPECT_EQ(c.sha256,
                      sha256_of(std::as_bytes(std::span(item.content->data() + offset, c.length))));
            offset += c.length;
        }
    }
    EXPECT_EQ(find_platform_build(*read)->chunks, "client-9.chunks");
    EXPECT_EQ(read->assets.at(0).chunks, "level-1.pak.chunks");
    EXPECT_FALSE(read->assets.at(1).chunks.has_value());
    EXPECT_FALSE(fs::exists(downloads / "assets/small.pak.chunks"));

    fs::remove_all(dir_ / "www");
    auto without = args;
    without.push_back("--no-chunks");
    ASSERT_EQ(run_child(kPublish, without).exit_code, 0);
    const std::optional<Manifest> plain = read_manifest(slurp(downloads / "manifest.json"));
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(find_platform_build(*plain)->chunks.has_value());
    EXPECT_FALSE(plain->assets.at(0).chunks.has_value());
    EXPECT_FALSE(fs::exists(downloads / "client-9.chunks"));
}

TEST_F(PublishTool, refuses_a_file_that_clashes_with_a_chunk_index) {
    put(dir_ / "client", "c");
    put(dir_ / "assets/big.pak", std::string(1U << 20U, 'b'));
    for (const std::string clash : {"big.pak.chunks", "big.pak.chunks/inner"}) {
        SCOPED_TRACE(clash);
        fs::remove_all(dir_ / "assets" / "big.pak.chunks");
        put(dir_ / "assets" / clash, "mine");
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
    put(dir_ / "client", "c");
    const std::string client = "linux-x64=" + (dir_ / "client").string();
    const std::string out = (dir_ / "www").string();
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
    };
    for (const auto& args : wrong) {
        const auto result = run_child(kPublish, args);
        EXPECT_EQ(result.exit_code, 2) << ::testing::PrintToString(args);
        EXPECT_NE(result.err.find("usage: ostrel-publish"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(dir_ / "www"));
}

// ---- Signed releases ----

class SignedPublish : public PublishTool {
  protected:
    void SetUp() override {
        PublishTool::SetUp();
        keys_ = testing::make_minisign_keys(dir_ / "keys");
        ASSERT_FALSE(keys_.public_line.empty()) << "minisign -G failed";
        put(dir_ / "client", "client build");
    }
    testing::ChildResult publish(std::vector<std::string> extra, const fs::path& key,
                                 std::optional<std::string> password = std::nullopt) {
        std::vector<std::string> args = {"--version",  "1",
                                         "--client",   "linux-x64=" + (dir_ / "client").string(),
                                         "--out",      (dir_ / "www").string(),
                                         "--sign-key", key.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        testing::ChildOptions options;
        options.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
        if (password) (*options.env)["OSTREL_SIGN_PASSWORD"] = *password;
        return run_child(kPublish, args, options);
    }
    fs::path manifest() const { return dir_ / "www/downloads/manifest.json"; }
    fs::path signature() const { return dir_ / "www/downloads/manifest.json.minisig"; }
    // Neither the key nor the password shows in anything the tool printed.
    static void expect_no_secret_in(const testing::ChildResult& result, const std::string& key_line,
                                    const std::string& password) {
        for (const std::string* output : {&result.out, &result.err}) {
            EXPECT_EQ(output->find(key_line.substr(0, 24)), std::string::npos) << *output;
            EXPECT_EQ(output->find(key_line.substr(key_line.size() - 24)), std::string::npos);
            if (!password.empty()) {
                EXPECT_EQ(output->find(password), std::string::npos);
            }
        }
    }

    testing::MinisignKeys keys_;
};

TEST_F(SignedPublish, signature_passes_minisign_verify_and_covers_sequence_and_expiry) {
    const auto result =
        publish({"--sequence", "42", "--expires", "2100-01-02T03:04:05+01:00"}, keys_.secret_file);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    expect_no_secret_in(result, testing::second_line(slurp(keys_.secret_file)), "");

    const auto verified = testing::minisign_verify(keys_.public_line, manifest(), signature());
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_EQ(verify_signature(*parse_public_key(keys_.public_line), slurp(manifest()),
                               slurp(signature())),
              SignatureCheck::Valid);
    const std::optional<Manifest> read = read_manifest(slurp(manifest()));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->sequence, 42U);
    EXPECT_EQ(read->expires, parse_rfc3339("2100-01-02T02:04:05Z"));
}

TEST_F(SignedPublish, unsigned_release_carries_the_publish_time_as_sequence) {
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    const auto result = run_child(
        kPublish, {"--version", "1", "--client", "linux-x64=" + (dir_ / "client").string(), "--out",
                   (dir_ / "www").string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::optional<Manifest> read = read_manifest(slurp(manifest()));
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(read->sequence.has_value());
    EXPECT_GE(*read->sequence, before);
    EXPECT_LE(*read->sequence, static_cast<std::uint64_t>(std::time(nullptr)));
    EXPECT_FALSE(read->expires.has_value());
    EXPECT_FALSE(fs::exists(signature()));
}

TEST_F(SignedPublish,
       password_protected_minisign_key_signs_and_a_wrong_password_publishes_nothing) {
    const std::string password = "correct horse battery";
    const fs::path encrypted = dir_ / "keys/encrypted.key";
    put(encrypted, testing::encrypt_minisign_key(slurp(keys_.secret_file), password));
    // minisign itself takes it for one of its password-protected keys.
    put(dir_ / "probe", "probe");
    const auto probe = run_child(
        "/bin/sh", {"-c", "printf '%s\\n' \"$1\" | /usr/bin/minisign -S -s \"$2\" -m \"$3\"", "sh",
                    password, encrypted.string(), (dir_ / "probe").string()});
    ASSERT_EQ(probe.exit_code, 0) << probe.out << probe.err;
    const std::string key_line = testing::second_line(slurp(encrypted));

    const auto wrong = publish({}, encrypted, "not the password");
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_NE(wrong.err.find("wrong password"), std::string::npos) << wrong.err;
    expect_no_secret_in(wrong, key_line, "not the password");
    EXPECT_FALSE(fs::exists(dir_ / "www"));

    const auto signed_ = publish({}, encrypted, password);
    ASSERT_EQ(signed_.exit_code, 0) << signed_.err;
    expect_no_secret_in(signed_, key_line, password);
    const auto verified = testing::minisign_verify(keys_.public_line, manifest(), signature());
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
}

}  // namespace
}  // namespace ostrel
