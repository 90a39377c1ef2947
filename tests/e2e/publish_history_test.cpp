// Releases managed with ostrel-publish in the directory nginx serves, met by the real launcher: a
// rollback installs as an update over a newer release, and the cost `--dry-run` announces is what
// the launcher then downloads.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/support/e2e_support.h"
#include "support/random_bytes.h"
#include "support/test_server.h"

using namespace std::chrono_literals;
using namespace ostrel::e2e;

namespace {

const std::string kLauncherWithKey = OSTREL_TEST_KEY_LAUNCHER;
const std::string kSecretKey = OSTREL_TEST_SECRET_KEY;
const std::string kLink = "ostrel://join/room-9";

class PublishHistoryTest : public PlayerSuite {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_player("history")); }

    ostrel::testing::ChildResult publish(
        const std::string& version, const std::string& client,
        const std::vector<std::pair<std::string, std::string>>& assets,
        const std::vector<std::string>& extra = {}) {
        const ReleaseSource source = write_release_source(
            dir() / "src" / version, "ostrel-client-" + version, client, assets);
        return publish_release(version, source, site(), extra);
    }

    // Starts `launcher` with a link and waits for the client it installs (or keeps) to get it.
    void start_with_link(const std::string& launcher) {
        if (!nginx_) {
            nginx_ = std::make_unique<Nginx>(site(), dir() / "nginx");
            ASSERT_FALSE(nginx_->base_url().empty()) << nginx_->failure();
        }
        ASSERT_NO_FATAL_FAILURE(start_launcher({launcher, kLink}, nginx_->base_url()));
        ASSERT_TRUE(eventually(
            [&] { return recorded_arguments(records() / "client.args").has_value(); }, kPatience))
            << slurp(dir() / "launcher.out");
        EXPECT_EQ(launcher_->wait_exit(kPatience), 0);
    }
};

// A launcher that enforces sequences installed the third release; the first, rolled back to,
// carries a higher sequence and installs over it as an update.
TEST_F(PublishHistoryTest, rollback_to_the_first_release_installs_over_the_third) {
    std::vector<std::string> clients;
    for (const std::string version : {"1.0.0", "2.0.0", "3.0.0"}) {
        clients.push_back(stand_in_client(records(), "v" + version));
        const auto published = publish(version, clients.back(), {{"levels.pak", "L" + version}},
                                       {"--sign-key", kSecretKey});
        ASSERT_EQ(published.exit_code, 0) << published.err;
    }
    ASSERT_NO_FATAL_FAILURE(start_with_link(kLauncherWithKey));
    EXPECT_EQ(slurp(root() / "ostrel-client"), clients[2]);
    const std::string third_sequence = slurp(root() / "release-sequence");
    stop_client();

    const auto rolled = ostrel::testing::run_child(
        kPublish, {"rollback", site().string(), "--to", "1.0.0", "--sign-key", kSecretKey});
    ASSERT_EQ(rolled.exit_code, 0) << rolled.err;
    ASSERT_NO_FATAL_FAILURE(start_with_link(kLauncherWithKey));
    EXPECT_EQ(slurp(root() / "ostrel-client"), clients[0]);
    EXPECT_EQ(slurp(root() / "assets/levels.pak"), "L1.0.0");
    EXPECT_GT(std::stoull(slurp(root() / "release-sequence")), std::stoull(third_sequence));
}

// The release manager's dry run announces what players on the live release will download; the
// launcher then updates from it through nginx, whose log counts every body byte it sent.
TEST_F(PublishHistoryTest, dry_run_announces_the_bytes_nginx_then_serves) {
    const std::string client = stand_in_client(records(), "v1");
    std::string big = ostrel::testing::random_bytes(6U << 20U, 11);
    const std::vector<std::pair<std::string, std::string>> v1 = {
        {"big.pak", big}, {"same.pak", std::string(5000, 's')}, {"old.pak", "to be removed"}};
    ASSERT_EQ(publish("1.0.0", client, v1).exit_code, 0);
    // A player on 1.0.0.
    fs::copy_file(site() / "downloads/ostrel-client-1.0.0", root() / "ostrel-client");
    fs::permissions(root() / "ostrel-client", fs::perms(0755));
    fs::create_directories(root() / "assets");
    for (const auto& [name, content] : v1) {
        ostrel::testing::write_file((root() / "assets" / name).string(), content);
    }

    // 2.0.0 changes 300 KB in the middle of the big file and adds a file.
    big.replace(3U << 20U, 300'000, ostrel::testing::random_bytes(300'000, 12));
    const std::vector<std::pair<std::string, std::string>> v2 = {
        {"big.pak", big},
        {"same.pak", std::string(5000, 's')},
        {"new.pak", std::string(70'000, 'n')}};
    const std::string client2 = stand_in_client(records(), "v2");
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(site())) {
            names.push_back(entry.path().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = listing();
    const auto dry = publish("2.0.0", client2, v2, {"--dry-run"});
    EXPECT_EQ(listing(), before);
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    // "players on 1.0.0 download 2.27 MiB (2380000 bytes)": read, and exact.
    std::smatch last;
    ASSERT_TRUE(std::regex_search(dry.out, last,
                                  std::regex("players on 1\\.0\\.0 download [0-9.]+ [KM]iB "
                                             "\\(([0-9]+) bytes\\)\n$")))
        << dry.out;
    const std::uint64_t announced = std::stoull(last[1].str());
    EXPECT_NE(dry.out.find("changed assets/big.pak: "), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("added   assets/new.pak: 68.4 KiB\n"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("removed assets/old.pak\n"), std::string::npos);
    EXPECT_EQ(dry.out.find("same.pak"), std::string::npos);
    EXPECT_EQ(slurp(site() / "downloads/manifest.json").find("2.0.0"), std::string::npos);

    ASSERT_EQ(publish("2.0.0", client2, v2).exit_code, 0);
    ASSERT_NO_FATAL_FAILURE(start_with_link(kLauncher));
    EXPECT_EQ(slurp(root() / "assets/big.pak"), big);
    std::uint64_t served = 0;
    for (const Nginx::Served& request : nginx_->requests()) served += request.body_bytes;
    std::printf("announced %llu bytes, nginx served %llu\n",
                static_cast<unsigned long long>(announced),
                static_cast<unsigned long long>(served));
    // The launcher fetched far less than the whole big file, and the dry run knew how much.
    EXPECT_LT(served, big.size() / 2);
    EXPECT_NEAR(static_cast<double>(announced), static_cast<double>(served), 0.05 * served)
        << dry.out;
}

}  // namespace
