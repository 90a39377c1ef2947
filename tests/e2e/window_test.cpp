// The real launcher window under Xvfb, driven with xdotool, against a release served on loopback.
// Everything is checked where a player would notice it: files on disk, what the stand-in client
// and desktop tools received, the window's place on the screen, and the pixels of saved frames.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/support/e2e_support.h"
#include "install/scratch.h"
#include "settings/settings.h"
#include "support/child.h"
#include "support/test_server.h"
#include "window/style.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ostrel::e2e;
using ostrel::testing::Request;
using ostrel::testing::Response;
using ostrel::testing::TestServer;

namespace {

// The release that a test serves, installs, or both. Served bodies, the manifest and pre-installed
// files are all derived from these fields when the helpers run, so a test that wants another
// version or client must set it before calling release_routes(), serve_release() or
// install_release().
struct Release {
    std::string version = "1.4.2";
    std::string client;
    std::vector<std::pair<std::string, std::string>> assets;  // file, content

    // Digests and sizes are computed from the bytes held at the moment of the call, so the
    // manifest agrees with the bodies as long as neither changes afterwards. Version and file
    // names are pasted in without JSON escaping and must therefore hold no quotes or backslashes.
    std::string manifest() const {
        std::string json = "{\"version\": \"" + version +
                           "\", \"channels\": {\"linux-x64\": {\"file\": \"ostrel-client-" +
                           version + "\", \"sha256\": \"" + ostrel::testing::sha256_hex(client) +
                           "\", \"size\": " + std::to_string(client.size()) + "}}, \"assets\": [";
        for (std::size_t i = 0; i < assets.size(); ++i) {
            // The comma goes before each element except the first, which keeps the array valid for
            // one asset and for none (an empty pair of brackets).
            if (i > 0) json += ", ";
            json += "{\"file\": \"" + assets[i].first + "\", \"sha256\": \"" +
                    ostrel::testing::sha256_hex(assets[i].second) +
                    "\", \"size\": " + std::to_string(assets[i].second.size()) + "}";
        }
        return json + "]}";
    }
};

class WindowTest : public XvfbSuite {
  protected:
    void SetUp() override {
        // A failed ASSERT inside the base method only returns from that method; the wrapper makes
        // the failure stop this one too, before anything is built on a missing display.
        ASSERT_NO_FATAL_FAILURE(XvfbSuite::SetUp());
        // Process id and test name keep test processes running side by side apart. The remove_all
        // that follows clears what an earlier process with the same id may have left, so no old
        // file can satisfy a wait.
        dir_ = fs::temp_directory_path() /
               ("ostrel-window-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        for (const char* sub : {"bin", "home", "root", "shots"}) fs::create_directories(dir_ / sub);
        // start() puts this directory first in PATH, so a tool looked up by name is found here
        // before the system's own in /usr/bin.
        write_stand_in_desktop_tools(dir_ / "bin", dir_);
        release_.client = stand_in_client(dir_);
        release_.assets = {{"levels.pak", std::string(3000, 'L')},
                           {"music/theme.ogg", std::string(5000, 'M')}};
    }

    void TearDown() override {
        // The launcher is let go before the server it talks to, and the directory is removed last
        // because the client's process id is still read from it.
        launcher_.reset();
        server_.reset();
        const std::string client_pid = slurp(dir_ / "client.pid");
        // The client runs as a separate process and has to be ended by its id. In tests that never
        // start it the text is empty and must be skipped, since std::stoi throws on an empty
        // string.
        if (!client_pid.empty()) ::kill(std::stoi(client_pid), SIGKILL);
        fs::remove_all(dir_);
    }

    // Builds a fresh table from release_ and returns it by value, so a test can alter one
    // response, for example slow it down, before handing the table to serve(). Asset names may
    // contain a slash: "music/theme.ogg" is served at /downloads/assets/music/theme.ogg.
    std::map<std::string, Response> release_routes() const {
        std::map<std::string, Response> table;
        Response manifest;
        manifest.body = release_.manifest();
        table["/downloads/manifest.json"] = manifest;
        Response client;
        client.body = release_.client;
        table["/downloads/ostrel-client-" + release_.version] = client;
        for (const auto& [file, content] : release_.assets) {
            Response asset;
            asset.body = content;
            table["/downloads/assets/" + file] = asset;
        }
        return table;
    }

    // Replaces any earlier server. A launcher already running keeps the address it was started
    // with, so only one started after this call talks to the new server.
    void serve(ostrel::testing::Handler handler) {
        server_ = std::make_unique<TestServer>(std::move(handler));
    }
    void serve_release() { serve(ostrel::testing::routes(release_routes())); }

    // The release as if installed earlier, so the check finds it up to date.
    void install_release() {
        ostrel::testing::write_file((dir_ / "root/ostrel-client").string(), release_.client);
        // Sets the whole mode, read, write and execute for the owner and read and execute for the
        // others, so the installed client can be run whatever mode the write left.
        fs::permissions(dir_ / "root/ostrel-client", fs::perms(0755));
        for (const auto& [file, content] : release_.assets) {
            // Names such as "music/theme.ogg" need their own subdirectory; for a plain name this
            // creates the assets directory itself.
            fs::create_directories((dir_ / "root/assets" / file).parent_path());
            ostrel::testing::write_file((dir_ / "root/assets" / file).string(), content);
        }
    }

    // The launcher at `program` with `args`, on the install root `root` as spelled there.
    void start(std::vector<std::string> args = {}, const std::string& program = kLauncher,
               const std::optional<fs::path>& root = std::nullopt) {
        // Home and install root lie inside dir_, so the run log and the desktop entry can be
        // inspected there and vanish with it. For the update address update_url_ wins, then the
        // running server; with neither, the launcher gets loopback port 9, where the tests start
        // no server, which is how they play being offline.
        std::map<std::string, std::string> env{
            {"DISPLAY", xvfb_->display()},
            {"HOME", (dir_ / "home").string()},
            {"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
            {"OSTREL_INSTALL_ROOT", root.value_or(dir_ / "root").string()},
            {"OSTREL_SHOT_DIR", (dir_ / "shots").string()},
            {"OSTREL_UPDATE_URL",
             update_url_.value_or(server_ ? server_->base_url() : "http://127.0.0.1:9")},
        };
        // The program goes in front of its arguments, so options.args is the complete command
        // line.
        args.insert(args.begin(), program);
        SpawnOptions options;
        options.args = std::move(args);
        options.env = std::move(env);
        options.output = dir_ / "launcher.out";
        launcher_ = std::make_unique<Process>(options);
        // The wait ends on a window or on an exit, so a launcher that dies at once fails the test
        // without using up the whole limit. The second assertion then tells the two outcomes
        // apart, with the launcher's output as the message.
        ASSERT_TRUE(eventually([&] { return window_id().has_value() || launcher_->poll(); }))
            << slurp(dir_ / "launcher.out");
        ASSERT_TRUE(window_id().has_value()) << slurp(dir_ / "launcher.out");
    }

    ostrel::testing::ChildResult run(std::vector<std::string> args) const {
        return run_on_display(xvfb_->display(), std::move(args));
    }

    std::optional<std::string> window_id() const { return find_window(xvfb_->display()); }

    // The qualified name is required: inside the class a plain window_position would find this
    // member, which takes no argument, and hide the free function. The same goes for frame_where
    // below.
    Point window_position() const { return ostrel::e2e::window_position(xvfb_->display()); }

    // Pointer actions at logical points of the window (the display has scale 1).
    void click(Point at) const {
        // Looks up the window's position on every call, so points stay valid after a drag. With
        // the window at (440, 60), the point (200, 355) is clicked at (640, 415) on the display.
        const Point w = window_position();
        run({"xdotool", "mousemove", std::to_string(w.x + at.x), std::to_string(w.y + at.y),
             "click", "1"});
    }
    // The second argument is an offset, not a target. The pointer moves in two steps while the
    // button is held: an offset of (100, 50) goes first to (50, 25) from the press, then to (100,
    // 50), where the button is released.
    void drag(Point from, Point by) const {
        const Point w = window_position();
        const Point a{w.x + from.x, w.y + from.y};
        run({"xdotool", "mousemove", std::to_string(a.x), std::to_string(a.y), "mousedown", "1",
             "mousemove", std::to_string(a.x + by.x / 2), std::to_string(a.y + by.y / 2),
             "mousemove", std::to_string(a.x + by.x), std::to_string(a.y + by.y), "mouseup", "1"});
    }

    // Key strokes as a player types them, with the window holding the input focus.
    void type_keys(const std::vector<std::string>& keys) const {
        const auto id = window_id();
        ASSERT_TRUE(id.has_value());
        // With --sync xdotool waits until the window has the focus, without which the first
        // strokes could be lost. Keys are xdotool names such as "shift+Tab", 80 ms apart. The
        // ASSERT above only leaves this method, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        std::vector<std::string> args{"xdotool", "windowfocus", "--sync", *id,
                                      "key",     "--delay",     "80"};
        args.insert(args.end(), keys.begin(), keys.end());
        EXPECT_EQ(run(args).exit_code, 0);
    }

    // The newest saved frame, once one satisfies `condition`.
    std::optional<Frame> frame_where(const std::function<bool(const Frame&)>& condition,
                                     std::chrono::milliseconds limit = kPatience) const {
        // Leaves the free function's last argument, the log position to search from, at its
        // default. A test that must not accept a frame saved before some action calls the free
        // function itself and passes that position.
        return ostrel::e2e::frame_where(dir_ / "shots", condition, limit);
    }

    // Waits for the primary button at the top of the action panel (Download or Play) and
    // returns its vertical middle.
    std::optional<int> wide_green_button() const {
        // Filled in by the condition on the frame that satisfied it, and still empty when the wait
        // runs out. The column x = 110 lies inside a 232 px button centred at 200 (84 to 315) but
        // outside the 150 px Retry button (125 to 274). The limit of 300 excludes the Play button
        // that sits lower after a finished install. Rows 270 and 320 would give 295.
        std::optional<int> middle;
        frame_where([&](const Frame& f) {
            const auto rows = f.green_button_at(110);
            if (!rows || rows->first > 300) return false;
            middle = (rows->first + rows->second) / 2;
            return true;
        });
        return middle;
    }

    std::string received_by_client() const { return slurp(dir_ / "client.args"); }
    // The events of the run log, without their time stamps.
    std::vector<std::string> run_log_events() const {
        std::vector<std::string> events;
        std::istringstream in(slurp(dir_ / "home/.local/state/ostrel/loader.log"));
        for (std::string line; std::getline(in, line);) {
            // Cuts after the first space, so a stamped "... repair: started" becomes "repair:
            // started". Without a space, npos + 1 wraps round to 0 and the line is kept whole.
            events.push_back(line.substr(std::min(line.size(), line.find(' ') + 1)));
        }
        return events;
    }
    // When the run log noted `event` first, by its time stamp (UTC, to the millisecond).
    std::optional<std::chrono::system_clock::time_point> logged_at(const std::string& event) const {
        std::istringstream in(slurp(dir_ / "home/.local/state/ostrel/loader.log"));
        for (std::string line; std::getline(in, line);) {
            const auto space = line.find(' ');
            // The whole text after the stamp has to equal the event; a line that merely starts
            // with it does not count.
            if (space == std::string::npos || line.substr(space + 1) != event) continue;
            std::tm parts{};
            int millis = 0;
            // All seven numbers must be read. The first matching line decides: if its stamp can't
            // be read, the search ends without a time and does not go on to a later line.
            if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &parts.tm_year,
                            &parts.tm_mon, &parts.tm_mday, &parts.tm_hour, &parts.tm_min,
                            &parts.tm_sec, &millis) != 7) {
                return std::nullopt;
            }
            // std::tm counts years from 1900 and months from 0, so 2025-06 becomes 125 and 5.
            // timegm then reads the fields as UTC; mktime would shift them by the machine's time
            // zone.
            parts.tm_year -= 1900;
            parts.tm_mon -= 1;
            return std::chrono::system_clock::from_time_t(::timegm(&parts)) +
                   std::chrono::milliseconds(millis);
        }
        return std::nullopt;
    }
    bool run_log_has(const std::string& event) const {
        const auto events = run_log_events();
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    fs::path root() const { return dir_ / "root"; }
    fs::path desktop_entry() const {
        return dir_ / "home/.local/share/applications/ostrel.desktop";
    }

    fs::path dir_;
    Release release_;
    std::optional<std::string> update_url_;
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<Process> launcher_;
};

// Layout of the action panel in logical pixels, below the header.
constexpr Point kPlay{200, 295};
// Repair and Delete sit at these heights, and Play at 295, once the check has found an up-to-date
// installation. Other phases lay the panel out differently, which is why the tests take the height
// of Download and Retry from a saved frame instead.
constexpr Point kRepair{200, 355};
constexpr Point kDelete{200, 409};
// Holds only while an install is running, so a test first waits for a frame without the wide green
// button before clicking here.
constexpr Point kCancel{200, 327};
constexpr Point kClose{376, 24};
// Above the Play button and clear of the others, so a press here takes hold of the window and not
// of a control.
constexpr Point kEmptyPanel{200, 240};

TEST_F(WindowTest, link_start_installs_starts_the_client_with_the_link_and_closes) {
    serve_release();
    // Space, quotes, dollar sign, ampersand and backquotes would each be split, expanded or
    // dropped if the link passed through a shell unquoted, so an exact match at the client shows
    // that none of that happened.
    const std::string link = "ostrel://join/room 42?name=\"Ann's\"&cost=$5&cmd=`id`";
    ASSERT_NO_FATAL_FAILURE(start({link}));
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "client.args"); }, kPatience))
        << slurp(dir_ / "launcher.out");
    const auto status = launcher_->wait_exit(kPatience);
    const auto seen_closed = std::chrono::system_clock::now();
    ASSERT_EQ(status, 0) << slurp(dir_ / "launcher.out");
    // The link arrived as the one argument, byte for byte.
    EXPECT_EQ(received_by_client(), "1\n" + link + std::string(1, '\0'));
    // The window stayed a while after the client started: measured from the run log's line, noted
    // before the window's own timer started, to an exit seen after it happened, so that neither a
    // late look by the test nor a busy machine can shorten it.
    const auto started = logged_at("client: started");
    ASSERT_TRUE(started.has_value()) << slurp(dir_ / "home/.local/state/ostrel/loader.log");
    EXPECT_GE(seen_closed - *started, 800ms);
    EXPECT_EQ(slurp(root() / "ostrel-client"), release_.client);
    EXPECT_EQ(slurp(root() / "assets/music/theme.ogg"), release_.assets[1].second);
}

TEST_F(WindowTest, download_click_installs_the_release) {
    serve_release();
    ASSERT_NO_FATAL_FAILURE(start());
    const auto download = wide_green_button();
    ASSERT_TRUE(download.has_value());
    // Without a link nothing may be installed before the click, even though the check has already
    // finished by the time Download is shown.
    EXPECT_FALSE(fs::exists(root() / "ostrel-client"));
    click({200, *download});
    ASSERT_TRUE(eventually([&] {
        // Compares contents and not mere existence, so the wait lasts until the files are
        // complete.
        return slurp(root() / "ostrel-client") == release_.client &&
               slurp(root() / "assets/levels.pak") == release_.assets[0].second;
    }));
    // Finished without a link offers Play, lower down under the completion caption.
    EXPECT_TRUE(frame_where([](const Frame& f) {
                    // The same column as in wide_green_button() but the other side of its limit of
                    // 300, which is what tells the Play button after an install from Download
                    // before it.
                    const auto rows = f.green_button_at(110);
                    return rows && rows->first > 300;
                }).has_value());
    EXPECT_FALSE(fs::exists(dir_ / "client.args"));
}

TEST_F(WindowTest, cancel_during_a_slow_download_goes_back_to_ready_to_install) {
    // Sent at 32 KiB every 50 ms, 4 MiB takes 128 pieces or about 6.4 seconds, long enough to
    // cancel in the middle. It has to be set before release_routes(), so that the manifest carries
    // the digest and size of this larger client.
    release_.client = std::string(4 * 1024 * 1024, 'C');
    auto table = release_routes();
    Response& client = table["/downloads/ostrel-client-" + release_.version];
    client.drip_interval = 50ms;
    client.drip_bytes = 32 * 1024;
    serve(ostrel::testing::routes(table));
    ASSERT_NO_FATAL_FAILURE(start());
    const auto download = wide_green_button();
    ASSERT_TRUE(download.has_value());
    click({200, *download});
    // The temporary file is the sign that the download has really begun; only then does cancelling
    // test that partial data is cleaned up.
    ASSERT_TRUE(eventually([&] {
        return fs::exists(ostrel::scratch_names(root(), root() / "ostrel-client").temporary);
    }));
    // Let a frame of the Installing phase with its Cancel button be drawn.
    ASSERT_TRUE(frame_where([](const Frame& f) { return !f.green_button_at(110); }).has_value());
    click(kCancel);
    EXPECT_TRUE(eventually([&] {
        return !fs::exists(root() / "ostrel-client") &&
               !fs::exists(ostrel::scratch_names(root(), root() / "ostrel-client").temporary);
    }));
    // Download is offered again.
    EXPECT_TRUE(wide_green_button().has_value());
    // Checked again after Download is back on screen, so an install that carried on behind the
    // window would be noticed.
    EXPECT_FALSE(fs::exists(root() / "ostrel-client"));
}

TEST_F(WindowTest, delete_clicked_twice_within_three_seconds_removes_the_installation) {
    install_release();
    serve_release();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wide_green_button().has_value());
    // The launcher writes the entry itself, while it runs. Without waiting for it, the later check
    // that it is gone could pass simply because it had not been written yet.
    ASSERT_TRUE(eventually([&] { return fs::exists(desktop_entry()); }));
    click(kDelete);
    // Long enough for a wrong deletion on the first click to show, and well inside the three
    // seconds in which the second click confirms.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(fs::exists(root() / "ostrel-client"));
    click(kDelete);
    EXPECT_TRUE(eventually([&] {
        return !fs::exists(root() / "ostrel-client") && !fs::exists(root() / "assets") &&
               !fs::exists(desktop_entry());
    }));
    // The launcher's own copy stays.
    EXPECT_TRUE(fs::exists(root() / "ostrel-loader"));
    EXPECT_TRUE(eventually(
        [&] { return run_log_has("delete: client and assets removed, desktop entry removed"); }));
}

TEST_F(WindowTest, delete_clicked_twice_three_and_a_half_seconds_apart_only_arms_again) {
    install_release();
    serve_release();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wide_green_button().has_value());
    click(kDelete);
    std::this_thread::sleep_for(3500ms);
    click(kDelete);
    // Gives a wrongly confirmed deletion a second to show. It must stay well below three seconds,
    // or the third click would find the button disarmed and only arm it again.
    std::this_thread::sleep_for(1000ms);
    EXPECT_TRUE(fs::exists(root() / "ostrel-client"));
    EXPECT_TRUE(fs::exists(root() / "assets/levels.pak"));
    // That second click armed the button anew: one more confirms.
    click(kDelete);
    EXPECT_TRUE(eventually([&] { return !fs::exists(root() / "ostrel-client"); }));
}

TEST_F(WindowTest, retry_after_the_server_came_back_finds_the_release) {
    // Flipped by the test while the server is answering requests, hence atomic. One server that
    // first fails and then works keeps the address the same, which the launcher reads only at its
    // start.
    std::atomic<bool> available{false};
    auto handler = ostrel::testing::routes(release_routes());
    serve([&available, handler](const Request& request) {
        if (!available.load()) {
            Response down;
            down.status = 503;
            return down;
        }
        return handler(request);
    });
    ASSERT_NO_FATAL_FAILURE(start());
    std::optional<int> retry;
    ASSERT_TRUE(frame_where([&](const Frame& f) {
                    // Retry is the narrow primary button; the wide column at x = 110 stays clear of
                    // it.
                    const auto rows = f.green_button_at(140);
                    // Retry is 150 px wide around x = 200, so it covers x = 140 but not x = 110. A
                    // green button at both columns is a wide one, from another phase.
                    if (!rows || f.green_button_at(110)) return false;
                    retry = (rows->first + rows->second) / 2;
                    return true;
                }).has_value());
    available.store(true);
    click({200, *retry});
    EXPECT_TRUE(wide_green_button().has_value());
    click({200, *wide_green_button()});
    EXPECT_TRUE(eventually([&] { return slurp(root() / "ostrel-client") == release_.client; }));
}

TEST_F(WindowTest, play_without_a_link_opens_the_arcade_through_a_second_launcher) {
    install_release();
    serve_release();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wide_green_button().has_value());
    click(kPlay);
    EXPECT_EQ(launcher_->wait_exit(kPatience), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "xdg-open.args"); }));
    // One argument was received: the count, a newline, then the address ended by a NUL byte.
    EXPECT_EQ(slurp(dir_ / "xdg-open.args"),
              "1\n" + std::string(ostrel::arcade_base_url()) + std::string(1, '\0'));
    EXPECT_FALSE(window_id().has_value());
    EXPECT_FALSE(fs::exists(dir_ / "client.args"));
    // Written before the launcher made way for its browsing copy.
    EXPECT_TRUE(run_log_has("play: opening the arcade in the browser"));
}

TEST_F(WindowTest, repair_and_a_window_closed_during_its_install_reach_the_run_log) {
    // At 32 KiB every 50 ms this takes 64 pieces, about 3.2 seconds, which leaves time to close
    // the window midway. Set before install_release() and release_routes(), so that the installed
    // file matches the manifest and the first check finds nothing to do.
    release_.client = std::string(2 * 1024 * 1024, 'C');
    install_release();
    auto table = release_routes();
    Response& client = table["/downloads/ostrel-client-" + release_.version];
    client.drip_interval = 50ms;
    client.drip_bytes = 32 * 1024;
    serve(ostrel::testing::routes(table));
    ASSERT_NO_FATAL_FAILURE(start());
    // The check must be over before the file is damaged; otherwise it could notice the damage
    // itself and offer an update in place of Play and Repair.
    ASSERT_TRUE(wide_green_button().has_value());
    // Damaged behind the launcher's back: Repair must fetch it again, slowly.
    ostrel::testing::write_file((root() / "ostrel-client").string(), "damaged");
    click(kRepair);
    ASSERT_TRUE(eventually([&] {
        return fs::exists(ostrel::scratch_names(root(), root() / "ostrel-client").temporary);
    }));
    ASSERT_NO_FATAL_FAILURE(type_keys({"Escape"}));
    EXPECT_EQ(launcher_->wait_exit(kPatience), 0);
    EXPECT_TRUE(run_log_has("repair: started"));
    const auto events = run_log_events();
    // The percentage depends on how far the download got before Escape, so the pattern leaves it
    // open. regex_match needs the whole event to fit, and the count below allows exactly one such
    // line.
    const std::regex closed(
        "window: closed during an install at [0-9]+%, the run stops unfinished");
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [&](const std::string& e) { return std::regex_match(e, closed); }),
              1)
        << slurp(dir_ / "home/.local/state/ostrel/loader.log");
}

// The player runs the launcher's own copy in the install root, as the desktop entry starts it.
// Its file must still start the browse relaunch when the root was reached by another spelling
// (which once made the launcher copy itself over its own running file) and when a second
// launcher has since replaced that file with its copy.
TEST_F(WindowTest, play_from_the_launcher_copy_in_the_root_opens_the_arcade) {
    struct Case {
        const char* name;
        fs::path root_spelled;
        bool replaced_while_running;
    };
    // Leads to the same directory as root(), so files put there through one spelling are seen
    // through the other. Created once, since both cases share it.
    fs::create_directory_symlink(root(), dir_ / "linked-root");
    for (const Case& c : {
             Case{"root through a symbolic link", dir_ / "linked-root", false},
             Case{"its file replaced by a second launcher", root(), true},
         }) {
        SCOPED_TRACE(c.name);
        // What the first case left would satisfy the second at once: the recorded xdg-open call
        // would end the wait for the browser, and the old frames would show a Play button before
        // the new window had drawn one.
        fs::remove(dir_ / "xdg-open.args");
        fs::remove_all(dir_ / "shots");
        fs::create_directories(dir_ / "shots");
        install_release();
        fs::copy_file(kLauncher, root() / "ostrel-loader", fs::copy_options::overwrite_existing);
        struct stat copy {};
        ASSERT_EQ(::stat((root() / "ostrel-loader").c_str(), &copy), 0);
        serve_release();
        ASSERT_NO_FATAL_FAILURE(start({}, (root() / "ostrel-loader").string(), c.root_spelled));
        ASSERT_TRUE(wide_green_button().has_value()) << slurp(dir_ / "launcher.out");
        struct stat running {};
        ASSERT_EQ(::stat((root() / "ostrel-loader").c_str(), &running), 0);
        // Putting a new file in place by a rename would give the path another inode. The same
        // number before and after the start shows that the running file was left where it was.
        EXPECT_EQ(running.st_ino, copy.st_ino) << "the launcher copied itself over its own file";
        if (c.replaced_while_running) {
            // Copied beside the file and renamed over it, because Linux refuses to write to a
            // program that is running. After the rename the path names a new inode, while the
            // running launcher still holds the old one.
            fs::copy_file(kLauncher, root() / "ostrel-loader.next");
            fs::rename(root() / "ostrel-loader.next", root() / "ostrel-loader");
        }
        click(kPlay);
        EXPECT_EQ(launcher_->wait_exit(kPatience), 0);
        ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "xdg-open.args"); }))
            << slurp(dir_ / "launcher.out");
        EXPECT_EQ(slurp(dir_ / "xdg-open.args"),
                  "1\n" + std::string(ostrel::arcade_base_url()) + std::string(1, '\0'));
        launcher_.reset();
    }
}

TEST_F(WindowTest, dragging_the_panel_moves_the_window_and_the_close_button_does_not) {
    install_release();
    serve_release();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wide_green_button().has_value());
    const Point before = window_position();
    drag(kEmptyPanel, {100, 50});
    ASSERT_TRUE(eventually([&] { return window_position() != before; }, kPatience));
    const Point moved = window_position();
    // The window has to follow the pointer exactly, not just move: an offset of (100, 50) for the
    // pointer is the same offset for the window.
    EXPECT_EQ(moved, (Point{before.x + 100, before.y + 50}));

    drag(kClose, {60, 60});
    // Nothing should happen here, so there is no event to wait for; the pause gives a wrong move
    // time to become visible before the position is compared.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(window_position(), moved);
    // A drag that started on the close button is no click either.
    EXPECT_FALSE(launcher_->poll());

    click(kClose);
    EXPECT_EQ(launcher_->wait_exit(kPatience), 0);
}

TEST_F(WindowTest, a_slow_drag_with_pauses_keeps_moving_the_window_with_the_pointer) {
    install_release();
    serve_release();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wide_green_button().has_value());
    const Point before = window_position();
    const Point press{before.x + kEmptyPanel.x, before.y + kEmptyPanel.y};
    // Offsets count from the point of the press and not from the previous step, so the last one in
    // the list below, (50, 15), is also the whole distance the window has to travel.
    const auto to = [&](int dx, int dy) {
        return std::vector<std::string>{"mousemove", std::to_string(press.x + dx),
                                        std::to_string(press.y + dy)};
    };
    // Steps with the pointer held still between them, as a hand drags.
    std::vector<std::string> drag{
        "xdotool", "mousemove", std::to_string(press.x), std::to_string(press.y), "mousedown", "1"};
    for (const auto& [dx, dy, pause] : {std::tuple{10, 0, "0.5"}, std::tuple{20, 0, "0.5"},
                                        std::tuple{30, 0, "0.3"}, std::tuple{50, 15, "0.3"}}) {
        for (std::string& word : to(dx, dy)) drag.push_back(std::move(word));
        drag.insert(drag.end(), {"sleep", pause});
    }
    drag.insert(drag.end(), {"mouseup", "1"});
    // All steps go into a single xdotool command, so the button stays down from the first move to
    // the last and the pauses fall within one drag.
    run(drag);
    const Point expected{before.x + 50, before.y + 15};
    EXPECT_TRUE(eventually([&] { return window_position() == expected; }, kPatience))
        << "the window is at " << window_position() << " instead of " << expected;
    // The release ended the move: the pointer goes on alone.
    run({"xdotool", "mousemove_relative", "30", "30"});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(window_position(), expected);
}

TEST_F(WindowTest, tab_shows_a_focus_ring_and_enter_and_space_press_the_focused_button) {
    install_release();
    serve_release();
    ASSERT_NO_FATAL_FAILURE(start());
    // Takes the pointer away from the buttons, so that hovering can't change the pixels compared
    // below.
    run({"xdotool", "mousemove", "1000", "700"});
    ASSERT_TRUE(wide_green_button().has_value());
    // A ring 2 px wide, 2 px away from the button's left edge at x = 84.
    const auto ring_around = [](int middle) {
        return [middle](const Frame& f) {
            // The button begins at x = 84. Its gap covers 82 and 83, where the bare panel must
            // show, and the ring covers 80 and 81. One sample in each proves both the ring and its
            // distance.
            return f.at(80, middle) == Pixel{240, 243, 238, 255} && f.at(82, middle) == kPanel;
        };
    };
    // Counted before the Tab key is sent, so the frame accepted below has to be one saved after
    // this point.
    const std::size_t before_keys = harness_log_lines(dir_ / "shots").size();
    const auto unfocused = frame_where([](const Frame&) { return true; });
    ASSERT_TRUE(unfocused.has_value());
    EXPECT_FALSE(ring_around(kPlay.y)(*unfocused));
    ASSERT_NO_FATAL_FAILURE(type_keys({"Tab"}));
    EXPECT_TRUE(
        ostrel::e2e::frame_where(dir_ / "shots", ring_around(kPlay.y), kPatience, before_keys))
        << "no focus ring around Play";

    // Repair, then Delete; Enter arms it, Space confirms.
    ASSERT_NO_FATAL_FAILURE(type_keys({"Tab", "Tab", "Return"}));
    EXPECT_TRUE(frame_where(ring_around(kDelete.y))) << "no focus ring around Delete";
    // Enter must only have armed the button. The pause lets a wrong deletion show, yet leaves
    // Space well within the three seconds that confirm.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(fs::exists(root() / "ostrel-client"));
    ASSERT_NO_FATAL_FAILURE(type_keys({"space"}));
    EXPECT_TRUE(eventually(
        [&] { return !fs::exists(root() / "ostrel-client") && !fs::exists(root() / "assets"); }));
}

TEST_F(WindowTest, shift_tab_walks_back_from_the_close_button_and_escape_closes) {
    serve_release();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wide_green_button().has_value());
    // Backwards from nothing: the close button first, then Download.
    ASSERT_NO_FATAL_FAILURE(type_keys({"shift+Tab", "shift+Tab", "Return"}));
    EXPECT_TRUE(eventually([&] { return slurp(root() / "ostrel-client") == release_.client; }));
    // The install above shows that Enter reached Download; that the launcher still runs shows it
    // did not press the close button passed on the way.
    EXPECT_FALSE(launcher_->poll());
    ASSERT_NO_FATAL_FAILURE(type_keys({"Escape"}));
    EXPECT_EQ(launcher_->wait_exit(kPatience), 0);
}

TEST_F(WindowTest, a_version_in_greek_cyrillic_and_georgian_shows_its_letters) {
    release_.version = "2.0-Ωμέγα-Жук-ქართ";
    serve_release();
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string status = "Ostrel v" + release_.version + " - ready to install.";
    // Question marks in their place would make a line of another width.
    const std::string stand_ins = "Ostrel v2.0-" + std::string(5, '?') + "-" + std::string(3, '?') +
                                  "-" + std::string(4, '?') + " - ready to install.";
    // Guards the test itself: if both lines were nearly equally wide in this font, the measurement
    // below could not tell letters from question marks and would prove nothing.
    ASSERT_GE(
        std::fabs(text_width(status, kStatusTextSize) - text_width(stand_ins, kStatusTextSize)),
        10.0F);
    // Kept outside the condition, so that the failure message can name the last width measured.
    int ink = 0;
    EXPECT_TRUE(frame_where([&](const Frame& f) {
                    ink = f.status_line_ink_width();
                    return ink_matches_text(ink, status, kStatusTextSize);
                }).has_value())
        << "the status line is " << ink << " px wide; with its letters it would be "
        << text_width(status, kStatusTextSize) << ", with question marks "
        << text_width(stand_ins, kStatusTextSize);
}

// The renderer's characters are 16 bits wide: an emoji shows as one replacement mark, however
// many code points make it (a family of three joined by joiners, a flag of two letters).
TEST_F(WindowTest, an_emoji_in_a_version_shows_as_one_replacement_mark) {
    // Eight code points that make three visible characters: one single emoji, a family of three
    // people with two joiners (five code points), and a flag of two letters. Hence three marks in
    // the expected line and eight in the one it must not resemble.
    release_.version =
        "1.0-\U0001F3AE\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F1E9\U0001F1EA";
    serve_release();
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string shown = "Ostrel v1.0-\uFFFD\uFFFD\uFFFD - ready to install.";
    std::string marks = "Ostrel v1.0-";
    for (int i = 0; i < 8; ++i) marks += "\uFFFD";
    marks += " - ready to install.";
    // Five extra marks must make a clear difference in width, or the measurement could not tell
    // the two lines apart.
    ASSERT_GE(std::fabs(text_width(shown, kStatusTextSize) - text_width(marks, kStatusTextSize)),
              10.0F);
    int ink = 0;
    EXPECT_TRUE(frame_where([&](const Frame& f) {
                    ink = f.status_line_ink_width();
                    return ink_matches_text(ink, shown, kStatusTextSize);
                }).has_value())
        << "the status line is " << ink << " px wide; with one mark per character it would be "
        << text_width(shown, kStatusTextSize) << ", with one per code point "
        << text_width(marks, kStatusTextSize);
}

TEST_F(WindowTest, saved_frames_have_transparent_corners_the_panel_and_a_full_green_bar) {
    install_release();
    serve_release();
    ASSERT_NO_FATAL_FAILURE(start());
    const auto frame = frame_where([](const Frame& f) {
        // Looks at the middle and at the last column of the bar, so a frame saved while the bar
        // was still filling is not accepted.
        return f.at(200, 558) == kAccentGreen && f.at(371, 558) == kAccentGreen;
    });
    ASSERT_TRUE(frame.has_value());
    // The points 3 px in from two opposite corners must be transparent as well, which a panel with
    // square corners would fail.
    for (const Point corner : {Point{0, 0}, Point{399, 0}, Point{0, 599}, Point{399, 599},
                               Point{3, 3}, Point{396, 596}}) {
        EXPECT_EQ(frame->at(corner.x, corner.y).a, 0) << corner;
    }
    for (const Point inside : {Point{10, 300}, Point{389, 300}, Point{200, 480}, Point{30, 40}}) {
        EXPECT_EQ(frame->at(inside.x, inside.y), kPanel) << inside;
    }
    // The bar runs 28 px in from each side; with progress 1.0 it is green end to end.
    for (int x = 28; x < 372; ++x) {
        // ASSERT stops at the first wrong column; otherwise a bar that is too short could report
        // up to 344 failures.
        ASSERT_EQ(frame->at(x, 558), kAccentGreen) << "x = " << x;
    }
    EXPECT_NE(frame->at(27, 558), kAccentGreen);
    EXPECT_NE(frame->at(372, 558), kAccentGreen);
}

// What a premultiplied colour painted at full strength over an opaque pixel leaves.
Pixel over(ostrel::Colour top, Pixel below) {
    // The top value is already multiplied by its alpha, so only the pixel below is scaled. A top
    // of 40 with alpha 51 over 100 gives 40 + 100 * 0.8 = 120. With alpha 255 nothing of the pixel
    // below is left.
    const auto blend = [&](int t, int b) {
        return static_cast<int>(std::lround(t + b * (1.0 - top.a / 255.0)));
    };
    return {blend(top.r, below.r), blend(top.g, below.g), blend(top.b, below.b), 255};
}

// Allows two steps per colour channel for rounding in the renderer: 52 matches 54 but not 55.
// Alpha has to be equal.
bool close_to(Pixel a, Pixel b) {
    return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2 &&
           a.a == b.a;
}

TEST_F(WindowTest, the_panel_border_and_the_button_outlines_are_one_crisp_pixel) {
    install_release();
    serve_release();
    ASSERT_NO_FATAL_FAILURE(start());
    run({"xdotool", "mousemove", "1000", "700"});  // nothing hovered
    ASSERT_TRUE(wide_green_button().has_value());
    // This point lies inside the Delete button, so a frame in which it differs from the bare panel
    // has the buttons drawn.
    const auto frame = frame_where([](const Frame& f) { return f.at(200, 409) != kPanel; });
    ASSERT_TRUE(frame.has_value());

    const Pixel border{52, 58, 52, 255};
    const Pixel repair_fill = over({50, 50, 50, 8}, kPanel);
    // The fill lies on the panel and the outline lies on the fill, so the expected outline colours
    // below are blended over this result and not over the panel directly.
    const Pixel delete_fill =
        over(ostrel::scaled_in_linear_light({228, 100, 86, 255}, 16.0F / 255.0F), kPanel);
    // A pair of neighbouring pixels across one edge. The outer must have the full outline colour
    // and the next one inwards none of it; a line lying between two pixels would tint both and
    // fail on either.
    struct Edge {
        const char* what;
        Point outline;
        Pixel outline_colour;
        Point inside;
        Pixel inside_colour;
    };
    const Edge edges[] = {
        {"panel left", {0, 300}, border, {1, 300}, kPanel},
        {"panel right", {399, 300}, border, {398, 300}, kPanel},
        {"panel top", {200, 0}, border, {200, 1}, kPanel},
        {"panel bottom", {200, 599}, border, {200, 598}, kPanel},
        {"Repair left", {84, 355}, over({52, 58, 52, 255}, repair_fill), {85, 355}, repair_fill},
        {"Delete left", {84, 409}, over({156, 66, 56, 110}, delete_fill), {85, 409}, delete_fill},
        {"Delete right",
         {315, 409},
         over({156, 66, 56, 110}, delete_fill),
         {314, 409},
         delete_fill},
    };
    for (const Edge& edge : edges) {
        EXPECT_TRUE(close_to(frame->at(edge.outline.x, edge.outline.y), edge.outline_colour))
            << edge.what << ": " << frame->at(edge.outline.x, edge.outline.y) << " instead of "
            << edge.outline_colour;
        EXPECT_TRUE(close_to(frame->at(edge.inside.x, edge.inside.y), edge.inside_colour))
            << edge.what << " inside: " << frame->at(edge.inside.x, edge.inside.y) << " instead of "
            << edge.inside_colour;
    }
}

// Texts from outside (a server's error, a version) in every element that holds one: nothing of
// them may show outside it, and a shortened status line reaches the run log whole, once.
TEST_F(WindowTest, long_texts_from_outside_stay_inside_their_elements) {
    const std::string long_version = "2.0.0-rc.1+build.20250602.a1b2c3d";
    std::string long_path = "http://127.0.0.1:9";
    for (int i = 0; i < 8; ++i) long_path += "/a-rather-long-path-to-the-update-server";
    // One situation to set up and what to expect of it. The loop restores the common starting
    // state first and then calls arrange, so arrange only has to make what differs and must do it
    // before the launcher starts.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // The status line as shown once the window has settled.
        std::function<bool(const std::string&)> settled;
        int button_width;            // the green button's, 0 for none
        std::string logged_whole;    // how the status line's whole text starts; empty: it fits
        std::string logged_failure;  // what the run log's failure line holds besides
    };
    const Case cases[] = {
        // The short reason, whole; the URL and curl's words are in the run log.
        {"offline with a client installed", [&] { install_release(); },
         [](const std::string& s) {
             return s == "Offline (server can't be reached) - playing installed version.";
         },
         232, "", "failure: update check: http://127.0.0.1:9/downloads/manifest.json: Connection"},
        {"a long version on the update button",
         [&] {
             // The version is set first, because the manifest is built from it. The client written
             // afterwards no longer matches the manifest's digest, so the check offers an update.
             release_.version = long_version;
             install_release();
             ostrel::testing::write_file((root() / "ostrel-client").string(), "an older client");
             serve_release();
         },
         [](const std::string& s) { return s.starts_with("Update available - v"); }, 232, "", ""},
        {"a long version ready to install",
         [&] {
             release_.version = long_version;
             serve_release();
         },
         [](const std::string& s) { return s.ends_with(" - ready to install."); }, 232, "", ""},
        {"a failed check's long reason", [&] { update_url_ = long_path; },
         [](const std::string& s) { return s.starts_with("Can't reach "); }, 150, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts afresh: the launcher goes before the files it writes to are removed,
        // and with no server and no address set, a case that arranges neither is offline. Old
        // frames and the old status log must go, or the last case's text could count as settled.
        launcher_.reset();
        server_.reset();
        update_url_.reset();
        release_.version = "1.4.2";
        fs::remove_all(root());
        fs::remove_all(dir_ / "home/.local/state");
        fs::remove_all(dir_ / "shots");
        fs::create_directories(dir_ / "shots");
        c.arrange();
        ASSERT_NO_FATAL_FAILURE(start());
        std::string shown;
        ASSERT_TRUE(eventually([&] {
            std::istringstream in(slurp(dir_ / "shots/status.log"));
            for (std::string line; std::getline(in, line);) {
                // Earlier phases write lines of their own, so only a line that fits the case is
                // kept, and the newest of them wins.
                if (c.settled(line)) shown = line;
            }
            return !shown.empty();
        })) << slurp(dir_ / "shots/status.log");
        // Counted after the settled text was seen, so the frame taken next was saved later and
        // shows that text and not a phase before it.
        const std::size_t from = harness_log_lines(dir_ / "shots").size();
        const auto frame = ostrel::e2e::frame_where(
            dir_ / "shots", [](const Frame&) { return true; }, kPatience, from);
        ASSERT_TRUE(frame.has_value());

        // Between the panel's edge and its 28 px margins nothing but the panel shows.
        for (int y = 48; y < 580; ++y) {
            // Columns 0 and 399 are left out because they hold the panel's border. The bar and the
            // texts may use 28 to 371, so 27 and 372 are the first columns that must stay empty.
            for (const int x : {1, 10, 20, 27, 372, 380, 390, 398}) {
                ASSERT_EQ(frame->at(x, y), kPanel) << "(" << x << ", " << y << ") in " << shown;
            }
        }
        if (c.button_width > 0) {
            // A width of 232 gives 84 and 316, a width of 150 gives 125 and 275; the right value
            // is the first column past the button. The sample column 16 px in from the left edge
            // then stays within the button for both widths.
            const int left = 200 - c.button_width / 2;
            const int right = 200 + c.button_width / 2;
            const auto rows = frame->green_button_at(left + 16);
            ASSERT_TRUE(rows.has_value());
            // The button stays above the status line, and its text inside the button.
            EXPECT_LT(rows->second, kWindowHeight - 60 - 13);
            for (int y = rows->first; y < rows->second; ++y) {
                for (int x = 28; x < 372; ++x) {
                    // Jumps over the button in one step, with one column to spare on each side for
                    // soft edges. For a width of 232, x goes from 83 straight to 317, and that
                    // column is checked in the same pass.
                    if (x >= left - 1 && x <= right) x = right + 1;
                    ASSERT_EQ(frame->at(x, y), kPanel) << "(" << x << ", " << y << ")";
                }
            }
        }
        if (!c.logged_failure.empty()) {
            // The launcher is let go before its log is read. The failure is looked for as part of
            // the text, since a time stamp comes before it and more of the reason may follow.
            launcher_.reset();
            EXPECT_NE(slurp(dir_ / "home/.local/state/ostrel/loader.log").find(c.logged_failure),
                      std::string::npos)
                << slurp(dir_ / "home/.local/state/ostrel/loader.log");
        }
        if (!c.logged_whole.empty()) {
            EXPECT_NE(shown.find("\u2026"), std::string::npos) << shown;
            // Once, however many frames showed it.
            std::this_thread::sleep_for(500ms);
            launcher_.reset();
            std::istringstream log(slurp(dir_ / "home/.local/state/ostrel/loader.log"));
            int whole = 0;
            for (std::string line; std::getline(log, line);) {
                const auto at = line.find(" status: ");
                if (at == std::string::npos) continue;
                ++whole;
                const std::string text = line.substr(at + 9);
                EXPECT_TRUE(text.starts_with(c.logged_whole)) << line;
                EXPECT_TRUE(c.settled(text)) << line;
            }
            EXPECT_EQ(whole, 1);
        }
    }
}

}  // namespace
