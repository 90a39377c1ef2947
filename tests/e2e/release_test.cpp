// The launcher against releases laid out by ostrel-publish and served by nginx, under Xvfb with
// the harness switched on. Each scenario is checked where it leaves traces: the install tree,
// nginx's access log (which files were fetched, and how much of them), what the stand-in client
// and desktop tools received, the run log, and the saved frames' pixels (buttons by their green,
// texts by the width of their ink against the window's own font).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/support/e2e_support.h"
#include "install/scratch.h"
#include "settings/settings.h"
#include "support/random_bytes.h"
#include "support/test_server.h"

using namespace std::chrono_literals;
using namespace ostrel::e2e;

namespace {

// The manifest comes first; the files of an install run travel side by side, in any order.
std::vector<std::string> manifest_then_any_order(std::vector<std::string> paths) {
    if (!paths.empty()) std::sort(paths.begin() + 1, paths.end());
    return paths;
}

using Assets = std::vector<std::pair<std::string, std::string>>;

const std::string kLink = "ostrel://join/room-7?seat=2&name=Ann%27s";

// Captions, rows and texts of the action panel, in logical pixels.
constexpr int kWideColumn = 110;    // crosses the 232 px buttons only
constexpr int kNarrowColumn = 140;  // crosses the 150 px Retry button as well
constexpr float kMessageSize = 13.0F;
constexpr float kOfflineCaptionSize = 12.5F;

struct Installed {
    ino_t inode = 0;
    std::filesystem::file_time_type modified;
    bool operator==(const Installed&) const = default;
};

Installed installed(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return {st.st_ino, fs::last_write_time(path)};
}

class ReleaseTest : public XvfbSuite {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(XvfbSuite::SetUp());
        scratch_ = std::make_unique<ScratchDir>("release");
        for (const char* sub : {"home", "root", "shots", "site", "records"}) {
            fs::create_directories(dir() / sub);
        }
        write_stand_in_desktop_tools(dir() / "bin", records());
        v1_assets_ = {{"levels.pak", std::string(2000, 'L')},
                      {"music/theme.ogg", std::string(3000, 'M')},
                      {"textures/ui.png", std::string(1000, 'T')}};
    }

    void TearDown() override {
        launcher_.reset();
        const std::string client_pid = slurp(records() / "client.pid");
        if (!client_pid.empty()) ::kill(std::stoi(client_pid), SIGKILL);
        // After an earlier failure the run may have ended before its first picture.
        if (!HasFailure()) {
            EXPECT_TRUE(harness_log_is_well_formed(shots(), earlier_log_lines_, pictures_));
        }
        nginx_.reset();
        scratch_.reset();
    }

    fs::path dir() const { return scratch_->path(); }
    fs::path root() const { return dir() / "root"; }
    fs::path shots() const { return dir() / "shots"; }
    fs::path records() const { return dir() / "records"; }
    fs::path site() const { return dir() / "site"; }
    fs::path downloads() const { return site() / "downloads"; }
    fs::path run_log() const { return dir() / "home/.local/state/ostrel/loader.log"; }
    static std::string client_file(const std::string& version) {
        return "ostrel-client-" + version;
    }
    std::string client_of(const std::string& version, std::size_t padding = 0) const {
        return stand_in_client(records(), "v" + version, padding);
    }

    // Publishes a release into the served site, as a release manager would.
    void publish(const std::string& version, const std::string& client, const Assets& assets) {
        const ReleaseSource source =
            write_release_source(dir() / "src" / version, client_file(version), client, assets);
        // Each asset on its own request, which the tests follow in the server's log; packs have
        // tests of their own.
        const auto result = publish_release(version, source, site(), {"--no-packs"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
    }

    // The published client and assets as a finished earlier install leaves them.
    void install_published(const std::string& version, const Assets& assets) {
        fs::copy_file(downloads() / client_file(version), root() / "ostrel-client");
        fs::permissions(root() / "ostrel-client", fs::perms(0755));
        for (const auto& [file, content] : assets) {
            fs::create_directories((root() / "assets" / file).parent_path());
            fs::copy_file(downloads() / "assets" / file, root() / "assets" / file);
        }
    }

    void serve(NginxOptions options = {}) {
        nginx_ = std::make_unique<Nginx>(site(), dir() / "nginx", std::move(options));
        ASSERT_FALSE(nginx_->base_url().empty()) << nginx_->failure();
        base_url_ = nginx_->base_url();
    }

    // nginx started and stopped again: the port it had now refuses.
    void serve_then_stop() {
        ASSERT_NO_FATAL_FAILURE(serve());
        nginx_->stop();
    }

    // Starts the launcher and waits for its window.
    void start(std::vector<std::string> args = {},
               const std::map<std::string, std::string>& harness = {}) {
        ASSERT_NO_FATAL_FAILURE(launch(std::move(args), harness));
        ASSERT_TRUE(eventually([&] {
            return find_window(xvfb_->display()).has_value() || launcher_->poll();
        })) << slurp(dir() / "launcher.out");
        ASSERT_TRUE(find_window(xvfb_->display()).has_value()) << slurp(dir() / "launcher.out");
    }

    // Starts the launcher without waiting for anything.
    void launch(std::vector<std::string> args,
                const std::map<std::string, std::string>& harness = {}) {
        std::map<std::string, std::string> env{
            {"DISPLAY", xvfb_->display()},
            {"HOME", (dir() / "home").string()},
            {"PATH", (dir() / "bin").string() + ":/usr/bin:/bin"},
            {"OSTREL_INSTALL_ROOT", root().string()},
            {"OSTREL_SHOT_DIR", shots().string()},
            {"OSTREL_UPDATE_URL", base_url_},
        };
        for (const auto& [name, value] : harness) env[name] = value;
        SpawnOptions options;
        options.args = std::move(args);
        options.args.insert(options.args.begin(), kLauncher);
        options.env = std::move(env);
        options.output = dir() / "launcher.out";
        launcher_ = std::make_unique<Process>(options);
        ASSERT_TRUE(launcher_->started());
    }

    // A saved frame that satisfies `condition`, saved after `after_line` lines of the run log.
    std::optional<Frame> frame_where(const std::function<bool(const Frame&)>& condition,
                                     std::size_t after_line = 0) const {
        return ostrel::e2e::frame_where(shots(), condition, kPatience, after_line);
    }

    // The primary button at the top of the action panel: Download in ReadyToInstall, Play in
    // Ready. Its rows. Update to v{} (UpdateAvailable) and Play (Finished) sit under a caption,
    // some 30 px lower.
    static std::optional<std::pair<int, int>> top_wide_button(const Frame& f) {
        const auto rows = f.green_button_at(kWideColumn);
        if (!rows || rows->first > 285) return std::nullopt;
        return rows;
    }
    // Finished without a link: Play sits lower, under the completion caption, and the bar is
    // full.
    static bool shows_finished_with_play(const Frame& f) {
        const auto rows = f.green_button_at(kWideColumn);
        return rows && rows->first > 300 && f.at(371, 558) == kAccentGreen;
    }
    // Failed: only the narrow Retry button is green. Its rows.
    static std::optional<std::pair<int, int>> retry_button(const Frame& f) {
        if (f.green_button_at(kWideColumn)) return std::nullopt;
        return f.green_button_at(kNarrowColumn);
    }
    // The width of the one-line caption just above the Retry button: the failure's message.
    static int failure_message_ink_width(const Frame& f, std::pair<int, int> retry) {
        const auto columns = f.ink_columns(retry.first - 16 - 13, retry.first - 16);
        return columns ? columns->second - columns->first + 1 : 0;
    }
    // The first frame with the failure panel, once its message (above Retry) and its status line
    // have been checked against `message` and `status`; none if the panel never came.
    std::optional<Frame> failure_frame(std::string_view message, std::string_view status) const {
        std::optional<std::pair<int, int>> retry;
        auto failed =
            frame_where([&](const Frame& f) { return (retry = retry_button(f)).has_value(); });
        if (!failed) return failed;
        EXPECT_TRUE(
            ink_matches_text(failure_message_ink_width(*failed, *retry), message, kMessageSize))
            << failure_message_ink_width(*failed, *retry);
        EXPECT_TRUE(ink_matches_text(failed->status_line_ink_width(), status, kStatusTextSize))
            << failed->status_line_ink_width();
        return failed;
    }
    // The "offline mode" caption under Delete, in Ready without a link; its ink width. Delete
    // ends some 160 px below Play's top, and nothing else is drawn below it before the status.
    static int offline_caption_ink_width(const Frame& f, std::pair<int, int> play) {
        const auto columns = f.ink_columns(play.first + 164, play.first + 200);
        return columns ? columns->second - columns->first + 1 : 0;
    }

    void expect_no_transient_files() const {
        for (const auto& entry : fs::recursive_directory_iterator(root())) {
            const std::string ext = entry.path().extension().string();
            EXPECT_TRUE(ext != ".download" && ext != ".old") << entry.path();
        }
    }

    std::optional<std::vector<std::string>> received_by_client() const {
        return recorded_arguments(records() / "client.args");
    }

    static std::string can_t_reach() {
        return "Can't reach " + std::string(ostrel::arcade_host()) + ".";
    }

    std::unique_ptr<ScratchDir> scratch_;
    std::unique_ptr<Nginx> nginx_;
    std::unique_ptr<Process> launcher_;
    std::string base_url_ = "http://127.0.0.1:9";
    Assets v1_assets_;
    std::size_t earlier_log_lines_ = 0;
    Pictures pictures_ = Pictures::AtLeastOne;
};

TEST_F(ReleaseTest, link_start_over_https_installs_starts_the_client_with_the_link_and_exits) {
    const auto ca = make_openssl_ca(dir() / "pki");
    ASSERT_TRUE(ca.has_value());
    const std::string client = client_of("1.0.0");
    ASSERT_NO_FATAL_FAILURE(publish("1.0.0", client, v1_assets_));
    ASSERT_NO_FATAL_FAILURE(serve({ca, ""}));
    ASSERT_EQ(base_url_.rfind("https://", 0), 0U);

    ASSERT_NO_FATAL_FAILURE(start({kLink}, {{"SSL_CERT_FILE", ca->ca_certificate.string()}}));
    ASSERT_TRUE(eventually([&] { return received_by_client().has_value(); }, kPatience))
        << slurp(dir() / "launcher.out");
    EXPECT_EQ(launcher_->wait_exit(kPatience), 0);
    EXPECT_EQ(received_by_client(), std::vector<std::string>{kLink});

    EXPECT_EQ(slurp(root() / "ostrel-client"), client);
    EXPECT_EQ(fs::status(root() / "ostrel-client").permissions() & fs::perms::all, fs::perms(0755));
    for (const auto& [file, content] : v1_assets_) {
        EXPECT_EQ(slurp(root() / "assets" / file), content) << file;
    }
    expect_no_transient_files();
    EXPECT_EQ(manifest_then_any_order(nginx_->served_files()),
              manifest_then_any_order((std::vector<std::string>{
                  "/downloads/manifest.json", "/downloads/ostrel-client-1.0.0",
                  "/downloads/assets/levels.pak", "/downloads/assets/music/theme.ogg",
                  "/downloads/assets/textures/ui.png"})));
    // The start registered the launcher for the links it was just started with.
    EXPECT_EQ(recorded_arguments(records() / "xdg-mime.args"),
              (std::vector<std::string>{"default", "ostrel.desktop", "x-scheme-handler/ostrel"}));
    EXPECT_TRUE(fs::exists(dir() / "home/.local/share/applications/ostrel.desktop"));
    // Its last moments on screen: the bar full and no Play button, as the client was started.
    const auto lines = harness_log_lines(shots());
    bool finished_seen = false;
    for (const std::string& line : lines) {
        if (line.rfind("saved ", 0) != 0) continue;
        const auto frame = read_frame(line.substr(6));
        if (frame && !frame->progress_bar_empty() && frame->at(371, 558) == kAccentGreen &&
            !frame->green_button_at(kWideColumn)) {
            finished_seen = true;
        }
    }
    EXPECT_TRUE(finished_seen);

    // The run log tells support what happened, in order, and keeps the link's text out. Files
    // travel side by side, so their lines may come in any order between the check and the end.
    const std::string log = slurp(run_log());
    EXPECT_EQ(log.find("room-7"), std::string::npos) << log;
    std::vector<std::string> log_lines;
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        log_lines.push_back(log.substr(at, end - at));
    }
    ASSERT_EQ(log_lines.size(), 2 + 1 + v1_assets_.size() + 2) << log;
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )";
    const auto fetched = [&](const std::string& name, std::size_t bytes) {
        return stamp + "fetched: " + std::regex_replace(name, std::regex(R"(\.)"), R"(\.)") + ", " +
               std::to_string(bytes) + R"( bytes over the network, \d+\.\d\d s, whole file, ok)";
    };
    std::vector<std::string> expected = {
        stamp + R"(start: ostrel-loader \d+\.\d+\.\d+.*, root )" + root().string() +
            ", update server " + std::regex_replace(base_url_, std::regex(R"([.])"), R"(\.)") +
            ", link given \\(" + std::to_string(kLink.size()) + " bytes\\)",
        stamp + R"(check: not installed, manifest v1\.0\.0)",
        fetched("ostrel-client-1.0.0", client.size())};
    for (const auto& [file, content] : v1_assets_) {
        expected.push_back(fetched("assets/" + file, content.size()));
    }
    expected.push_back(stamp + R"(install: finished, \d+\.\d\d s)");
    expected.push_back(stamp + "client: started");
    std::sort(log_lines.begin() + 2, log_lines.end() - 2,
              [&](const std::string& a, const std::string& b) {
                  return a.substr(25) < b.substr(25);  // past the time stamp
              });
    std::sort(expected.begin() + 2, expected.end() - 2);  // the names sort alike after "fetched: "
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(std::regex_match(log_lines[i], std::regex(expected[i])))
            << log_lines[i] << "\n  vs " << expected[i];
    }
}

TEST_F(ReleaseTest, unwritable_run_log_changes_nothing_else) {
    // A file where the state directory should be: not even root can create the log below it.
    fs::create_directories(dir() / "home/.local");
    std::ofstream(dir() / "home/.local/state") << "not a directory";
    const std::string client = client_of("1.0.0");
    ASSERT_NO_FATAL_FAILURE(publish("1.0.0", client, v1_assets_));
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(start({kLink}));
    ASSERT_TRUE(eventually([&] { return received_by_client().has_value(); }, kPatience));
    EXPECT_EQ(received_by_client(), std::vector<std::string>{kLink});
    EXPECT_EQ(launcher_->wait_exit(kPatience), 0);
    EXPECT_EQ(slurp(root() / "ostrel-client"), client);
    for (const auto& [file, content] : v1_assets_) {
        EXPECT_EQ(slurp(root() / "assets" / file), content) << file;
    }
    EXPECT_EQ(slurp(dir() / "home/.local/state"), "not a directory");
    EXPECT_EQ(slurp(dir() / "launcher.out"), "");
}

TEST_F(ReleaseTest, update_fetches_only_the_new_client_and_the_one_changed_asset) {
    ASSERT_NO_FATAL_FAILURE(publish("1.0.0", client_of("1.0.0"), v1_assets_));
    ASSERT_NO_FATAL_FAILURE(install_published("1.0.0", v1_assets_));
    Assets v2_assets = v1_assets_;
    v2_assets[1].second = std::string(3500, 'N');
    const std::string v2_client = client_of("2.0.0");
    ASSERT_NO_FATAL_FAILURE(publish("2.0.0", v2_client, v2_assets));
    const Installed levels = installed(root() / "assets/levels.pak");
    const Installed ui = installed(root() / "assets/textures/ui.png");
    ASSERT_NO_FATAL_FAILURE(serve());

    // The empty value switches automatic installation on as well.
    ASSERT_NO_FATAL_FAILURE(start({}, {{"OSTREL_AUTO_INSTALL", ""}}));
    const auto finished = frame_where(shows_finished_with_play);
    ASSERT_TRUE(finished.has_value());
    EXPECT_TRUE(ink_matches_text(finished->status_line_ink_width(), "Ready.", kStatusTextSize))
        << finished->status_line_ink_width();

    EXPECT_EQ(slurp(root() / "ostrel-client"), v2_client);
    EXPECT_EQ(slurp(root() / "assets/music/theme.ogg"), v2_assets[1].second);
    EXPECT_EQ(installed(root() / "assets/levels.pak"), levels);
    EXPECT_EQ(installed(root() / "assets/textures/ui.png"), ui);
    EXPECT_EQ(manifest_then_any_order(nginx_->served_files()),
              manifest_then_any_order((std::vector<std::string>{
                  "/downloads/manifest.json", "/downloads/ostrel-client-2.0.0",
                  "/downloads/assets/music/theme.ogg"})));
    expect_no_transient_files();
    EXPECT_FALSE(received_by_client().has_value());
    EXPECT_FALSE(launcher_->poll());
}

// The client, intact, is left as it is.
TEST_F(ReleaseTest, repair_click_fetches_the_asset_damaged_by_hand_and_leaves_the_intact_client) {
    ASSERT_NO_FATAL_FAILURE(publish("1.0.0", client_of("1.0.0"), v1_assets_));
    ASSERT_NO_FATAL_FAILURE(install_published("1.0.0", v1_assets_));
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(start());
    std::optional<std::pair<int, int>> play;
    ASSERT_TRUE(frame_where([&](const Frame& f) {
                    return (play = top_wide_button(f)).has_value();
                }).has_value());
    const Installed music = installed(root() / "assets/music/theme.ogg");
    ostrel::testing::write_file((root() / "assets/levels.pak").string(), std::string(2000, '?'));

    // Repair is the secondary button 10 px under Play.
    click(xvfb_->display(), {200, play->second + 10 + 20});
    ASSERT_TRUE(
        eventually([&] { return slurp(root() / "assets/levels.pak") == v1_assets_[0].second; }));
    EXPECT_TRUE(frame_where(shows_finished_with_play).has_value());
    EXPECT_EQ(manifest_then_any_order(nginx_->served_files()),
              manifest_then_any_order((std::vector<std::string>{"/downloads/manifest.json",
                                                                "/downloads/assets/levels.pak"})));
    EXPECT_EQ(installed(root() / "assets/music/theme.ogg"), music);
    expect_no_transient_files();
}

TEST_F(ReleaseTest, server_stopped_with_a_client_installed_offers_it_offline) {
    const std::string client = client_of("1.0.0");
    ASSERT_NO_FATAL_FAILURE(publish("1.0.0", client, v1_assets_));
    ASSERT_NO_FATAL_FAILURE(install_published("1.0.0", v1_assets_));
    ASSERT_NO_FATAL_FAILURE(serve_then_stop());
    ASSERT_NO_FATAL_FAILURE(start());
    std::optional<std::pair<int, int>> play;
    const auto ready = frame_where([&](const Frame& f) {
        play = top_wide_button(f);
        return play && offline_caption_ink_width(f, *play) > 0;
    });
    ASSERT_TRUE(ready.has_value());
    EXPECT_TRUE(ink_matches_text(offline_caption_ink_width(*ready, *play), "offline mode",
                                 kOfflineCaptionSize))
        << offline_caption_ink_width(*ready, *play);
    // Offline Ready shows a full bar: the installed version counts as complete.
    EXPECT_EQ(ready->at(371, 558), kAccentGreen);
    EXPECT_EQ(slurp(root() / "ostrel-client"), client);
}

TEST_F(ReleaseTest, server_stopped_with_a_client_installed_a_link_plays_the_installed_version) {
    const std::string client = client_of("1.0.0");
    ASSERT_NO_FATAL_FAILURE(publish("1.0.0", client, v1_assets_));
    ASSERT_NO_FATAL_FAILURE(install_published("1.0.0", v1_assets_));
    ASSERT_NO_FATAL_FAILURE(serve_then_stop());
    // The ready client starts while the window is being made, and the window closes 0.9 s later:
    // on a busy machine before its first picture, or before it could be found at all. The test
    // waits for the client and the launcher's exit instead.
    pictures_ = Pictures::MaybeNone;
    ASSERT_NO_FATAL_FAILURE(launch({kLink}));
    ASSERT_TRUE(eventually([&] { return received_by_client().has_value(); }, kPatience));
    EXPECT_EQ(received_by_client(), std::vector<std::string>{kLink});
    EXPECT_EQ(launcher_->wait_exit(kPatience), 0);
    EXPECT_EQ(slurp(root() / "ostrel-client"), client);
    expect_no_transient_files();
    // Started once, whether before the window was up or from its panel.
    const std::string log = slurp(run_log());
    std::size_t starts = 0;
    for (std::size_t at = log.find("client: started"); at != std::string::npos;
         at = log.find("client: started", at + 1)) {
        ++starts;
    }
    EXPECT_EQ(starts, 1U) << log;
}

TEST_F(ReleaseTest, server_stopped_without_a_client_says_it_cannot_reach_the_arcade) {
    ASSERT_NO_FATAL_FAILURE(publish("1.0.0", client_of("1.0.0"), v1_assets_));
    ASSERT_NO_FATAL_FAILURE(serve_then_stop());
    // Even a link cannot install anything now; the window stays to offer Retry.
    ASSERT_NO_FATAL_FAILURE(start({kLink}));
    const auto failed = frame_where([](const Frame& f) { return retry_button(f).has_value(); });
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(ink_matches_text(failed->status_line_ink_width(), can_t_reach(), kStatusTextSize))
        << failed->status_line_ink_width() << " for " << text_width(can_t_reach(), 13.0F);
    EXPECT_FALSE(launcher_->poll());
    EXPECT_FALSE(fs::exists(root() / "ostrel-client"));
    EXPECT_FALSE(fs::exists(root() / "assets"));
    EXPECT_FALSE(received_by_client().has_value());
}

TEST_F(ReleaseTest, auto_cancel_at_half_stops_a_large_update_once_and_removes_the_client) {
    ASSERT_NO_FATAL_FAILURE(publish("1.0.0", client_of("1.0.0"), {}));
    ASSERT_NO_FATAL_FAILURE(install_published("1.0.0", {}));
    // 4 MiB at 4 MiB/s: the cancel lands about half a second into the file.
    constexpr std::size_t kClientSize = 4 * 1024 * 1024;
    const std::string client = client_of("2.0.0", kClientSize);
    ASSERT_NO_FATAL_FAILURE(publish("2.0.0", client, {}));
    ASSERT_NO_FATAL_FAILURE(serve({std::nullopt, "4m"}));
    ASSERT_NO_FATAL_FAILURE(
        start({}, {{"OSTREL_AUTO_INSTALL", "1"}, {"OSTREL_AUTO_CANCEL_AT", "0.5"}}));

    const std::string client_path = "/downloads/ostrel-client-2.0.0";
    // nginx logs a response once it has ended: here, when the launcher dropped it.
    ASSERT_TRUE(eventually([&] {
        return !nginx_->requests_by_file().empty() &&
               nginx_->requests_by_file().back().path == client_path;
    }));
    const auto cut = nginx_->requests_by_file().back();
    const std::size_t log_after_cut = harness_log_lines(shots()).size();
    EXPECT_GE(cut.body_bytes, client.size() / 2);
    EXPECT_LT(cut.body_bytes, client.size());

    std::optional<std::pair<int, int>> download;
    const auto cancelled = frame_where(
        [&](const Frame& f) {
            download = top_wide_button(f);
            return download && f.progress_bar_empty();
        },
        log_after_cut);
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_TRUE(ink_matches_text(cancelled->status_line_ink_width(),
                                 "Installation cancelled - files removed.", kStatusTextSize))
        << cancelled->status_line_ink_width();
    // A cancelled update leaves no client at all, not even the one installed before it.
    EXPECT_FALSE(fs::exists(root() / "ostrel-client"));
    expect_no_transient_files();

    // It fired once: Download again runs to the end.
    click(xvfb_->display(), {200, (download->first + download->second) / 2});
    ASSERT_TRUE(eventually([&] { return slurp(root() / "ostrel-client") == client; }, kPatience));
    EXPECT_TRUE(frame_where(shows_finished_with_play).has_value());
    // The first run also fetched the client's chunk index, to rebuild it from the old client.
    auto served = nginx_->requests_by_file();
    std::erase_if(served, [](const Nginx::Served& s) { return s.path.ends_with(".chunks"); });
    ASSERT_EQ(served.size(), 3U);
    EXPECT_EQ(served[2].path, client_path);
    EXPECT_EQ(served[2].body_bytes, client.size());
}

TEST_F(ReleaseTest, client_with_a_wrong_digest_fails_as_corrupted_and_keeps_the_old_client) {
    const std::string old_client = client_of("1.0.0");
    ASSERT_NO_FATAL_FAILURE(publish("1.0.0", old_client, v1_assets_));
    ASSERT_NO_FATAL_FAILURE(install_published("1.0.0", v1_assets_));
    ASSERT_NO_FATAL_FAILURE(publish("2.0.0", client_of("2.0.0"), v1_assets_));
    // The file on the server no longer is the one the manifest describes.
    std::string served = slurp(downloads() / "ostrel-client-2.0.0");
    served[served.size() / 2] ^= 0x20;
    ostrel::testing::write_file((downloads() / "ostrel-client-2.0.0").string(), served);
    ASSERT_NO_FATAL_FAILURE(serve());

    ASSERT_NO_FATAL_FAILURE(start({}, {{"OSTREL_AUTO_INSTALL", "1"}}));
    const auto failed =
        failure_frame("download was corrupted - try again", "Something went wrong.");
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(failed->progress_bar_empty());

    // A mismatch is fetched once more, in case a cache in between held an older copy.
    EXPECT_EQ(manifest_then_any_order(nginx_->served_files()),
              manifest_then_any_order((std::vector<std::string>{
                  "/downloads/manifest.json", "/downloads/ostrel-client-2.0.0",
                  "/downloads/ostrel-client-2.0.0"})));
    EXPECT_EQ(slurp(root() / "ostrel-client"), old_client);
    EXPECT_FALSE(fs::exists(ostrel::scratch_names(root(), root() / "ostrel-client").temporary));
    expect_no_transient_files();
}

TEST_F(ReleaseTest, manifest_answering_404_leaves_the_installed_client_to_play_offline) {
    const std::string client = client_of("1.0.0");
    ASSERT_NO_FATAL_FAILURE(publish("1.0.0", client, v1_assets_));
    ASSERT_NO_FATAL_FAILURE(install_published("1.0.0", v1_assets_));
    fs::remove(downloads() / "manifest.json");
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(start());
    std::optional<std::pair<int, int>> play;
    const auto ready = frame_where([&](const Frame& f) {
        play = top_wide_button(f);
        return play && offline_caption_ink_width(f, *play) > 0;
    });
    ASSERT_TRUE(ready.has_value());
    EXPECT_TRUE(ink_matches_text(offline_caption_ink_width(*ready, *play), "offline mode",
                                 kOfflineCaptionSize));
    const auto served = nginx_->requests();
    ASSERT_EQ(served.size(), 1U);
    EXPECT_EQ(served[0].path, "/downloads/manifest.json");
    EXPECT_EQ(served[0].status, 404);
    EXPECT_EQ(slurp(root() / "ostrel-client"), client);
}

TEST_F(ReleaseTest, manifest_that_is_not_json_fails_as_unreadable_without_a_client) {
    ASSERT_NO_FATAL_FAILURE(publish("1.0.0", client_of("1.0.0"), v1_assets_));
    ostrel::testing::write_file((downloads() / "manifest.json").string(),
                                "<html><body>Moved to the new arcade</body></html>\n");
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(start({}, {{"OSTREL_AUTO_INSTALL", "1"}}));
    ASSERT_TRUE(
        failure_frame("the update server sent something unreadable", can_t_reach()).has_value());
    EXPECT_EQ(nginx_->served_paths(), std::vector<std::string>{"/downloads/manifest.json"});
    EXPECT_FALSE(fs::exists(root() / "ostrel-client"));
}

TEST_F(ReleaseTest, existing_harness_log_is_kept_and_the_new_run_appends_after_it) {
    ASSERT_NO_FATAL_FAILURE(publish("1.0.0", client_of("1.0.0"), v1_assets_));
    ASSERT_NO_FATAL_FAILURE(install_published("1.0.0", v1_assets_));
    const std::string earlier = "requesting screenshot\nsaved /elsewhere/shot_007.png\n";
    ostrel::testing::write_file((shots() / "harness.log").string(), earlier);
    earlier_log_lines_ = 2;
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([&] { return fs::exists(shots() / "shot_003.png"); }));
    // The close control, top right.
    click(xvfb_->display(), {376, 24});
    EXPECT_EQ(launcher_->wait_exit(kPatience), 0);

    const std::string log = slurp(shots() / "harness.log");
    EXPECT_EQ(log.substr(0, earlier.size()), earlier);
    const auto lines = harness_log_lines(shots());
    ASSERT_GT(lines.size(), 4U);
    EXPECT_EQ(lines[2], "requesting screenshot");
    EXPECT_EQ(lines[3], "event: screenshot 400x600");
    EXPECT_EQ(lines[4], "saved " + (shots() / "shot_001.png").string());
    // The rest of the order is checked for every run, this one from its third line.
}

TEST_F(ReleaseTest, update_of_a_big_asset_rebuilds_it_from_the_old_one_with_a_few_ranges) {
    using ostrel::testing::random_bytes;
    Assets v1 = {{"big.pak", random_bytes(4 << 20, 21)}};
    ASSERT_NO_FATAL_FAILURE(publish("1.0.0", client_of("1.0.0"), v1));
    ASSERT_NO_FATAL_FAILURE(install_published("1.0.0", v1));
    // 8 KiB rewritten near the start, 20 KiB inserted in the middle.
    Assets v2 = v1;
    std::string& big = v2[0].second;
    big.replace(300 << 10, 8 << 10, random_bytes(8 << 10, 22));
    big.insert(2 << 20, random_bytes(20 << 10, 23));
    ASSERT_NO_FATAL_FAILURE(publish("2.0.0", client_of("2.0.0"), v2));
    ASSERT_TRUE(fs::exists(downloads() / "assets/big.pak.chunks"));
    ASSERT_NO_FATAL_FAILURE(serve());

    ASSERT_NO_FATAL_FAILURE(start({}, {{"OSTREL_AUTO_INSTALL", ""}}));
    ASSERT_TRUE(frame_where(shows_finished_with_play).has_value());

    EXPECT_TRUE(slurp(root() / "assets/big.pak") == big);
    expect_no_transient_files();
    // Only ranges of the new file were asked for, and they are a small part of it.
    std::uint64_t sent = 0;
    int ranges = 0;
    for (const Nginx::Served& served : nginx_->requests_by_file()) {
        if (served.path != "/downloads/assets/big.pak") continue;
        EXPECT_EQ(served.status, 206);
        ++ranges;
        sent += served.body_bytes;
    }
    EXPECT_GT(ranges, 0);
    EXPECT_LT(sent, big.size() / 8);
    const std::regex fetched(
        "fetched: assets/big\\.pak, ([0-9]+) bytes over the network, "
        "[0-9.]+ s, rebuilt from chunks, ok");
    std::smatch line;
    const std::string log = slurp(run_log());
    ASSERT_TRUE(std::regex_search(log, line, fetched)) << log;
    const std::uint64_t index_bytes = fs::file_size(downloads() / "assets/big.pak.chunks");
    EXPECT_EQ(std::stoull(line[1].str()), sent + index_bytes);
}

}  // namespace
