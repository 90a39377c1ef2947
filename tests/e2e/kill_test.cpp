// The launcher, started for a link over an older installation, killed with SIGKILL at twenty
// moments of the update it starts: eighteen spread over the whole install and two just before the
// rename that swaps a file in (the client's and an asset's). After each kill every file must be
// whole at its place, so an offline start still finds a client; then the launcher is started again
// with the same link and must never run a client whose bytes are not the release's, and must bring
// the installation back.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/support/e2e_support.h"
#include "install/scratch.h"
#include "support/test_server.h"

using namespace std::chrono_literals;
using namespace ostrel::e2e;

namespace {

const std::string kLink = "ostrel://join/room-3";
const std::string kVersion = "2.0.0";

// A stand-in client that appends the SHA-256 of its own file to `record`, one line per start,
// and exits. `padding` comment bytes make it as large as the test needs.
std::string digest_recording_client(const fs::path& record, const std::string& marker,
                                    std::size_t padding) {
    std::string script = "#!/bin/sh\n# stand-in client " + marker +
                         "\nsha256sum \"$0\" | cut -d' ' -f1 >> '" + record.string() +
                         "'\nexit 0\n";
    const std::string line = "# " + std::string(78, 'x') + "\n";
    for (; padding >= line.size(); padding -= line.size()) script += line;
    return script + std::string(padding, '\n');
}

// Stopped by a signal, as /proc tells.
bool stopped(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos || end_of_name + 2 >= stat.size()) return false;
    const char state = stat[end_of_name + 2];
    return state == 'T' || state == 't';
}

struct ReleaseFile {
    std::string relative;  // below the install root
    std::string previous;
    std::string current;
};

class KillTest : public PlayerSuite {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_player("kill"));

        // About 1.3 MiB in all: at the throttled server's 2 MiB a second an install lasts some
        // two thirds of a second, long enough to be cut anywhere.
        files_ = {
            {"ostrel-client", digest_recording_client(launches(), "v1", 0),
             digest_recording_client(launches(), "v" + kVersion, 640 * 1024)},
            {"assets/levels.pak", std::string(2000, 'l'), std::string(384 * 1024, 'L')},
            {"assets/music/theme.ogg", std::string(3000, 'm'), std::string(256 * 1024, 'M')},
            {"assets/textures/ui.png", std::string(1000, 't'), std::string(64 * 1024, 'T')},
        };
        std::vector<std::pair<std::string, std::string>> assets;
        for (std::size_t i = 1; i < files_.size(); ++i) {
            assets.emplace_back(files_[i].relative.substr(7), files_[i].current);
        }
        const ReleaseSource source = write_release_source(
            dir() / "src", "ostrel-client-" + kVersion, files_[0].current, assets);
        const auto published = publish_release(kVersion, source, dir() / "site");
        ASSERT_EQ(published.exit_code, 0) << published.err;
        release_digest_ = ostrel::testing::sha256_hex(files_[0].current);

        NginxOptions slow;
        slow.limit_rate = "2m";
        throttled_ = std::make_unique<Nginx>(dir() / "site", dir() / "throttled", slow);
        ASSERT_FALSE(throttled_->base_url().empty()) << throttled_->failure();
        // The same site at full speed for the second starts, whose pace does not matter.
        nginx_ = std::make_unique<Nginx>(dir() / "site", dir() / "nginx");
        ASSERT_FALSE(nginx_->base_url().empty()) << nginx_->failure();
    }

    void TearDown() override {
        launcher_.reset();
        throttled_.reset();
        PlayerSuite::TearDown();
    }

    fs::path launches() const { return dir() / "records/client.sha256"; }

    // The earlier release as its finished install left it; nothing else in the root.
    void install_previous() {
        fs::remove_all(root());
        for (const ReleaseFile& file : files_) {
            ostrel::testing::write_file((root() / file.relative).string(), file.previous);
            fs::permissions(root() / file.relative, fs::perms(0755));
        }
    }

    void start(const Nginx& server, std::map<std::string, std::string> extra = {}) {
        ASSERT_NO_FATAL_FAILURE(start_launcher({kLauncher, kLink}, server.base_url(), extra));
    }

    void kill_launcher() {
        ::kill(launcher_->pid(), SIGKILL);
        ASSERT_EQ(launcher_->wait_exit(kPatience), 128 + SIGKILL);
        launcher_.reset();
    }

    // After a kill: each file is at its place and holds the previous or the new bytes.
    ::testing::AssertionResult every_file_whole() const {
        for (const ReleaseFile& file : files_) {
            const fs::path path = root() / file.relative;
            if (!fs::exists(path)) {
                return ::testing::AssertionFailure() << file.relative << " is gone";
            }
            const std::string bytes = slurp(path);
            if (bytes != file.previous && bytes != file.current) {
                return ::testing::AssertionFailure()
                       << file.relative << " holds " << bytes.size() << " bytes of neither";
            }
        }
        return ::testing::AssertionSuccess();
    }

    // The second start with the same link: it runs the release's client and nothing else, and
    // leaves exactly the release in the root.
    void expect_second_start_mends() {
        const std::size_t launches_before = lines_of(launches()).size();
        ASSERT_NO_FATAL_FAILURE(start(*nginx_));
        ASSERT_TRUE(
            eventually([&] { return lines_of(launches()).size() > launches_before; }, kPatience))
            << slurp(dir() / "launcher.out");
        launcher_.reset();

        for (const std::string& digest : lines_of(launches())) {
            EXPECT_EQ(digest, release_digest_) << "a client other than the release's was started";
        }
        std::vector<std::string> expected{"assets",
                                          "assets/levels.pak",
                                          "assets/music",
                                          "assets/music/theme.ogg",
                                          "assets/textures",
                                          "assets/textures/ui.png",
                                          "ostrel-client",
                                          "ostrel-loader",
                                          "ostrel-loader.lock"};
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root())) {
            const std::string name = fs::relative(entry.path(), root()).string();
            // The launcher's record of what it verified is its own business, and the socket of a
            // killed launcher stays until the next one replaces it.
            if (!name.starts_with(".ostrel") && name != "ostrel-loader.socket") {
                found.push_back(name);
            }
        }
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected);
        for (const ReleaseFile& file : files_) {
            EXPECT_TRUE(slurp(root() / file.relative) == file.current)
                << file.relative << " is not the release's";
        }
    }

    std::vector<ReleaseFile> files_;
    std::string release_digest_;
    std::unique_ptr<Nginx> throttled_;
};

TEST_F(KillTest, killed_update_never_starts_a_wrong_client_and_the_next_start_restores_it) {
    const fs::path client_download =
        ostrel::scratch_names(root(), root() / "ostrel-client").temporary;

    // One whole update first, to learn how long an install lasts here.
    install_previous();
    ASSERT_NO_FATAL_FAILURE(start(*throttled_));
    ASSERT_TRUE(eventually([&] { return fs::exists(client_download); }, kPatience))
        << slurp(dir() / "launcher.out");
    const auto install_began = Clock::now();
    ASSERT_TRUE(eventually([&] { return !lines_of(launches()).empty(); }, kPatience));
    const auto install_lasted = Clock::now() - install_began;
    launcher_.reset();
    ASSERT_EQ(lines_of(launches()), std::vector<std::string>{release_digest_});

    constexpr int kSpread = 18;
    for (int moment = 0; moment < kSpread; ++moment) {
        const auto after = install_lasted * moment / kSpread;
        SCOPED_TRACE(
            "killed " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()) +
            " ms into the install");
        install_previous();
        ASSERT_NO_FATAL_FAILURE(start(*throttled_));
        ASSERT_TRUE(eventually([&] { return fs::exists(client_download); }, kPatience))
            << slurp(dir() / "launcher.out");
        std::this_thread::sleep_for(after);
        ASSERT_NO_FATAL_FAILURE(kill_launcher());
        EXPECT_TRUE(every_file_whole());
        ASSERT_NO_FATAL_FAILURE(expect_second_start_mends());
    }

    for (const std::string& swapped :
         {std::string("ostrel-client"), std::string("assets/music/theme.ogg")}) {
        SCOPED_TRACE("killed just before the rename that swaps in " + swapped);
        const ostrel::ScratchNames scratch = ostrel::scratch_names(root(), root() / swapped);
        const fs::path& temporary = scratch.temporary;
        install_previous();
        ASSERT_NO_FATAL_FAILURE(
            start(*nginx_, {{"LD_PRELOAD", OSTREL_STOP_BEFORE_RENAME_LIBRARY},
                            {"E2E_STOP_BEFORE_RENAMING", temporary.filename().string()}}));
        ASSERT_TRUE(eventually([&] { return stopped(launcher_->pid()); }, kPatience))
            << slurp(dir() / "launcher.out");
        // The verified new file waits beside the previous one, which is still in its place and
        // also kept under the backup name.
        const fs::path& backup = scratch.backup;
        const auto& file = *std::find_if(files_.begin(), files_.end(), [&](const ReleaseFile& f) {
            return f.relative == swapped;
        });
        EXPECT_TRUE(slurp(root() / swapped) == file.previous);
        EXPECT_TRUE(slurp(backup) == file.previous);
        EXPECT_TRUE(slurp(temporary) == file.current);
        ASSERT_NO_FATAL_FAILURE(kill_launcher());
        EXPECT_TRUE(every_file_whole());
        ASSERT_NO_FATAL_FAILURE(expect_second_start_mends());
    }
}

}  // namespace
