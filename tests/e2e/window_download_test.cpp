// The window against a real web server (nginx through scripts/serve) and real child processes:
// what the status line says while a download is throttled, a link clicked again after a failed
// start, and the window's size and place on a high-density screen.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/e2e_support.h"

using namespace std::chrono_literals;
using namespace ostrel::e2e;

namespace {

const std::string kVersion = "3.2.0";

class WindowDownloadTest : public PlayerSuite {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_player("window-download", {"run", "shots"}));
        fs::permissions(dir() / "run", fs::perms::owner_all);
    }

    void TearDown() override {
        launchers_.clear();
        PlayerSuite::TearDown();
    }

    void publish(std::size_t client_padding) {
        client_ = stand_in_client(dir() / "records", "", client_padding);
        const ReleaseSource source =
            write_release_source(dir() / "src", "ostrel-client-" + kVersion, client_, {});
        const auto published = publish_release(kVersion, source, dir() / "site", {"--no-chunks"});
        ASSERT_EQ(published.exit_code, 0) << published.err;
    }

    void serve(NginxOptions options = {}, std::optional<int> port = std::nullopt) {
        nginx_ = std::make_unique<Nginx>(dir() / "site", dir() / "nginx", options, port);
        ASSERT_FALSE(nginx_->base_url().empty()) << nginx_->failure();
    }

    Process& start(const std::string& base_url, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& extra = {}) {
        std::map<std::string, std::string> env{{"OSTREL_SHOT_DIR", (dir() / "shots").string()},
                                               {"XDG_RUNTIME_DIR", (dir() / "run").string()}};
        env.insert(extra.begin(), extra.end());
        SpawnOptions options;
        options.args = {kLauncher};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.env = player_env(base_url, env);
        options.output = dir() / "launchers.out";
        launchers_.push_back(std::make_unique<Process>(options));
        EXPECT_TRUE(launchers_.back()->started());
        return *launchers_.back();
    }

    std::vector<std::string> status_lines() const { return lines_of(dir() / "shots/status.log"); }
    bool status_shown(const std::string& text) const {
        const auto lines = status_lines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    std::string client_;
    std::vector<std::unique_ptr<Process>> launchers_;
};

// The server is down at the first click on the arcade's Play; the second click, once it is back,
// reaches the first launcher, which tries again, installs and starts the client with that link.
TEST_F(WindowDownloadTest, a_link_handed_to_a_failed_launcher_checks_again_installs_and_launches) {
    ASSERT_NO_FATAL_FAILURE(publish(0));
    ASSERT_NO_FATAL_FAILURE(serve());
    const std::string base_url = nginx_->base_url();
    const int port = std::stoi(base_url.substr(base_url.rfind(':') + 1));
    nginx_.reset();

    Process& first = start(base_url, {"ostrel://join/room-1"});
    ASSERT_TRUE(eventually([&] { return status_shown("Can't reach arcade.ostrel.example."); }))
        << slurp(dir() / "launchers.out");
    EXPECT_FALSE(fs::exists(dir() / "root/ostrel-client"));

    ASSERT_NO_FATAL_FAILURE(serve({}, port));
    Process& second = start(base_url, {"ostrel://join/room-2"});
    EXPECT_EQ(second.wait_exit(kPatience), 0) << slurp(dir() / "launchers.out");
    ASSERT_TRUE(eventually(
        [&] { return recorded_arguments(dir() / "records/client.args").has_value(); }, kPatience))
        << slurp(dir() / "launchers.out");
    EXPECT_EQ(*recorded_arguments(dir() / "records/client.args"),
              std::vector<std::string>{"ostrel://join/room-2"});
    EXPECT_EQ(slurp(dir() / "root/ostrel-client"), client_);
    EXPECT_EQ(first.wait_exit(kPatience), 0);
}

// 2 MiB at 512 KiB a second: some four seconds, of which the last two have a settled rate.
TEST_F(WindowDownloadTest, a_throttled_download_tells_the_time_left_once_its_rate_has_settled) {
    constexpr double kClientMiB = 2.0;
    ASSERT_NO_FATAL_FAILURE(publish(static_cast<std::size_t>(kClientMiB * 1024 * 1024)));
    NginxOptions slow;
    slow.limit_rate = "512k";
    ASSERT_NO_FATAL_FAILURE(serve(slow));
    start(nginx_->base_url(), {}, {{"OSTREL_AUTO_INSTALL", ""}});
    ASSERT_TRUE(
        eventually([&] { return slurp(dir() / "root/ostrel-client") == client_; }, kPatience))
        << slurp(dir() / "launchers.out");

    const std::regex downloading(
        "Downloading Ostrel\u2026 ([0-9]+)%  \u00B7  ([0-9.]+) MB/s(  \u00B7  (.+) left)?");
    const std::regex seconds("([0-9]+) s");
    std::vector<std::string> downloads;
    for (const std::string& line : status_lines()) {
        if (line.rfind("Downloading", 0) == 0) downloads.push_back(line);
    }
    ASSERT_FALSE(downloads.empty());
    std::smatch first;
    ASSERT_TRUE(std::regex_match(downloads.front(), first, downloading)) << downloads.front();
    EXPECT_FALSE(first[3].matched) << "a time left before the rate settled: " << downloads.front();

    std::vector<int> left;
    for (const std::string& line : downloads) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, downloading)) << line;
        if (!m[3].matched) {
            EXPECT_TRUE(left.empty()) << "the time left went away again: " << line;
            continue;
        }
        const std::string told = m[4].str();
        std::smatch s;
        ASSERT_TRUE(std::regex_match(told, s, seconds)) << line;
        // The rest over the speed the line shows, which the throttle keeps steady.
        const double rest_mib = kClientMiB * (100 - std::stoi(m[1].str())) / 100.0;
        const double expected = rest_mib / std::stod(m[2].str());
        EXPECT_NEAR(std::stoi(s[1].str()), expected, 1.5 + expected * 0.3) << line;
        left.push_back(std::stoi(s[1].str()));
    }
    ASSERT_GE(left.size(), 2U) << "no time left was shown";
    EXPECT_GT(left.front(), left.back());
}

}  // namespace

// A desktop at twice the density on a 1080-line screen: the window must fit the screen whole.
TEST(HighDensityScreen, the_window_takes_the_largest_scale_that_fits_and_opens_on_the_screen) {
    Xvfb xvfb("1920x1080x24");
    ASSERT_FALSE(xvfb.display().empty());
    ASSERT_TRUE(set_x_resources(xvfb.display(), "Xft.dpi:\t192\n"));
    ScratchDir dir("hidpi");
    for (const char* sub : {"home", "root", "shots"}) fs::create_directories(dir / sub);
    write_stand_in_desktop_tools(dir / "bin", dir / "records");
    SpawnOptions options;
    options.args = {kLauncher};
    options.env = {
        {"DISPLAY", xvfb.display()},
        {"HOME", (dir / "home").string()},
        {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
        {"OSTREL_INSTALL_ROOT", (dir / "root").string()},
        {"OSTREL_UPDATE_URL", "http://127.0.0.1:9"},
        {"OSTREL_SHOT_DIR", (dir / "shots").string()},
    };
    options.output = dir / "launcher.out";
    Process launcher(options);
    std::optional<Geometry> window;
    ASSERT_TRUE(eventually([&] {
        window = window_geometry(xvfb.display());
        return window && window->width > 0;
    })) << slurp(dir / "launcher.out");
    // 600 lines at 2x would be 1200; 1.75x is the largest quarter step that fits 1080.
    EXPECT_EQ(window->width, 700);
    EXPECT_EQ(window->height, 1050);
    EXPECT_GE(window->x, 0);
    EXPECT_GE(window->y, 0);
    EXPECT_LE(window->x + window->width, 1920);
    EXPECT_LE(window->y + window->height, 1080);
    // The picture the window draws is that size too: the scale reached the renderer.
    EXPECT_TRUE(eventually([&] {
        const auto lines = harness_log_lines(dir / "shots");
        return std::find(lines.begin(), lines.end(), "event: screenshot 700x1050") != lines.end();
    }));
}
