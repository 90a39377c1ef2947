// A launcher built with a release key (the e2e test key) against releases signed by ostrel-publish
// and served by nginx: what its publisher signed installs and plays; what someone changed on the
// server installs nothing, and the client already installed still plays.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e/support/e2e_support.h"
#include "support/test_server.h"

using namespace std::chrono_literals;
using namespace ostrel::e2e;

namespace {

const std::string kLauncherWithKey = OSTREL_TEST_KEY_LAUNCHER;
const std::string kSecretKey = OSTREL_TEST_SECRET_KEY;
const std::string kLink = "ostrel://join/room-3";

class SignedReleaseTest : public PlayerSuite {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_player("signed")); }

    fs::path downloads() const { return site() / "downloads"; }

    void publish_signed(const std::string& version, const std::string& client,
                        const std::string& sequence) {
        const ReleaseSource source = write_release_source(
            dir() / "src" / version, "ostrel-client-" + version, client, {{"levels.pak", "L"}});
        const auto result = publish_release(version, source, dir() / "site",
                                            {"--sign-key", kSecretKey, "--sequence", sequence});
        ASSERT_EQ(result.exit_code, 0) << result.err;
    }

    void start_with_link() {
        nginx_ = std::make_unique<Nginx>(dir() / "site", dir() / "nginx");
        ASSERT_FALSE(nginx_->base_url().empty()) << nginx_->failure();
        ASSERT_NO_FATAL_FAILURE(start_launcher({kLauncherWithKey, kLink}, nginx_->base_url()));
        // Started with a link, the launcher hands it to whichever client it ends up with.
        ASSERT_TRUE(eventually(
            [&] { return recorded_arguments(records() / "client.args").has_value(); }, kPatience))
            << slurp(dir() / "launcher.out");
        EXPECT_EQ(recorded_arguments(records() / "client.args"), std::vector<std::string>{kLink});
        EXPECT_EQ(launcher_->wait_exit(kPatience), 0);
    }
};

TEST_F(SignedReleaseTest, signed_release_installs_and_plays) {
    const std::string client = stand_in_client(records(), "v1");
    ASSERT_NO_FATAL_FAILURE(publish_signed("1.0.0", client, "5"));
    ASSERT_NO_FATAL_FAILURE(start_with_link());

    EXPECT_EQ(slurp(root() / "ostrel-client"), client);
    EXPECT_EQ(slurp(root() / "assets/levels.pak"), "L");
    EXPECT_EQ(slurp(root() / "release-sequence"), "5\n");
    EXPECT_EQ(nginx_->served_files(),
              (std::vector<std::string>{
                  "/downloads/manifest.json", "/downloads/manifest.json.minisig",
                  "/downloads/ostrel-client-1.0.0", "/downloads/assets/levels.pak"}));
}

TEST_F(SignedReleaseTest, tampered_release_installs_nothing_and_the_installed_client_plays) {
    const std::string installed = stand_in_client(records(), "v1");
    ASSERT_NO_FATAL_FAILURE(publish_signed("1.0.0", installed, "5"));
    fs::copy_file(downloads() / "ostrel-client-1.0.0", root() / "ostrel-client");
    fs::permissions(root() / "ostrel-client", fs::perms(0755));
    ASSERT_NO_FATAL_FAILURE(publish_signed("2.0.0", stand_in_client(records(), "v2"), "6"));
    // Someone with write access to the server swaps in a client of their own and its digest.
    const std::string foreign = stand_in_client(records(), "foreign");
    ostrel::testing::write_file((downloads() / "ostrel-client-2.0.0").string(), foreign);
    std::string manifest = slurp(downloads() / "manifest.json");
    const std::string published_digest =
        ostrel::testing::sha256_hex(slurp(dir() / "src/2.0.0/ostrel-client-2.0.0"));
    ASSERT_NE(manifest.find(published_digest), std::string::npos);
    manifest.replace(manifest.find(published_digest), published_digest.size(),
                     ostrel::testing::sha256_hex(foreign));
    ostrel::testing::write_file((downloads() / "manifest.json").string(), manifest);

    ASSERT_NO_FATAL_FAILURE(start_with_link());
    EXPECT_EQ(slurp(root() / "ostrel-client"), installed);
    EXPECT_FALSE(fs::exists(root() / "assets"));
    EXPECT_FALSE(fs::exists(root() / "release-sequence"));
    // Only the manifest and its signature, each fetched once more in case a publish was under way.
    EXPECT_EQ(
        nginx_->served_paths(),
        (std::vector<std::string>{"/downloads/manifest.json", "/downloads/manifest.json.minisig",
                                  "/downloads/manifest.json", "/downloads/manifest.json.minisig"}));
}

}  // namespace
