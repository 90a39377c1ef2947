// The real launcher window under Xvfb, driven with xdotool, against a release served on loopback.
// Everything is checked where a player would notice it: files on disk, what the stand-in client
// and desktop tools received, the window's place on the screen, and the pixels of saved frames.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "support/child.h"
#include "support/test_server.h"
#include "window/images.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrel::testing::Request;
using ostrel::testing::Response;
using ostrel::testing::TestServer;

namespace {

const std::string kLauncher = OSTREL_BINARY_DIR "/ostrel-loader";

using Clock = std::chrono::steady_clock;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// A child that dies with the test process, so no display server or launcher outlives a crash.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const fs::path& output, int keep_fd = -1) {
    // Everything is allocated before the fork: the test server's threads may hold the
    // allocator's lock at that moment.
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keep_fd) ::close(fd);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

class Xvfb {
  public:
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                      "+extension", "GLX", "-nolisten", "tcp", "-noreset"},
                     {{"PATH", "/usr/bin:/bin"}}, "/dev/null", fds[1]);
        ::close(fds[1]);
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        while (::poll(&ready, 1, 10000) > 0) {
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

class Process {
  public:
    Process(pid_t pid) : pid_(pid) {}
    ~Process() {
        if (!exit_code_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The exit status once the process has ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        eventually([this] { return poll(); }, limit);
        return exit_code_;
    }
    bool poll() {
        if (exit_code_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exit_code_.has_value();
    }

  private:
    pid_t pid_;
    std::optional<int> exit_code_;
};

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Point& p) {
    return out << "(" << p.x << ", " << p.y << ")";
}

struct Pixel {
    int r = 0;
    int g = 0;
    int b = 0;
    int a = 0;
    bool operator==(const Pixel&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Pixel& p) {
    return out << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

constexpr Pixel kPanel{20, 23, 20, 255};
constexpr Pixel kAccentGreen{157, 214, 106, 255};
constexpr Pixel kAccentHovered{174, 226, 128, 255};

struct Frame {
    ostrel::RgbaImage image;
    Pixel at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * 4;
        return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
    }
    // The rows of the first primary (green) button crossing column `x` below the header, as
    // [top, bottom); nullopt when there is none.
    std::optional<std::pair<int, int>> green_button_at(int x) const {
        int top = -1;
        for (int y = 250; y < 540; ++y) {
            const Pixel p = at(x, y);
            const bool green = p == kAccentGreen || p == kAccentHovered;
            if (green && top < 0) top = y;
            if (!green && top >= 0) return std::make_pair(top, y);
        }
        return std::nullopt;
    }
};

struct Release {
    std::string version = "1.4.2";
    std::string client;
    std::vector<std::pair<std::string, std::string>> assets;  // file, content

    std::string manifest() const {
        std::string json = "{\"version\": \"" + version +
                           "\", \"channels\": {\"linux-x64\": {\"file\": \"ostrel-client-" +
                           version + "\", \"sha256\": \"" + ostrel::testing::sha256_hex(client) +
                           "\", \"size\": " + std::to_string(client.size()) + "}}, \"assets\": [";
        for (std::size_t i = 0; i < assets.size(); ++i) {
            if (i > 0) json += ", ";
            json += "{\"file\": \"" + assets[i].first + "\", \"sha256\": \"" +
                    ostrel::testing::sha256_hex(assets[i].second) +
                    "\", \"size\": " + std::to_string(assets[i].second.size()) + "}";
        }
        return json + "]}";
    }
};

class WindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { xvfb_ = new Xvfb(); }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
        dir_ = fs::temp_directory_path() /
               ("ostrel-window-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        for (const char* sub : {"bin", "home", "root", "shots"}) fs::create_directories(dir_ / sub);
        for (const char* tool : {"xdg-open", "xdg-mime", "update-desktop-database"}) {
            ostrel::testing::write_script((dir_ / "bin" / tool).string(),
                                          record_arguments(dir_ / (std::string(tool) + ".args")));
        }
        // The stand-in client notes its process id, records its arguments and stays running,
        // as a game would, until the test ends it.
        release_.client = "#!/bin/sh\necho $$ > '" + (dir_ / "client.pid").string() + "'\n" +
                          record_arguments(dir_ / "client.args") + "exec sleep 30\n";
        release_.assets = {{"levels.pak", std::string(3000, 'L')},
                           {"music/theme.ogg", std::string(5000, 'M')}};
    }

    void TearDown() override {
        launcher_.reset();
        server_.reset();
        const std::string client_pid = slurp(dir_ / "client.pid");
        if (!client_pid.empty()) ::kill(std::stoi(client_pid), SIGKILL);
        fs::remove_all(dir_);
    }

    // A shell body that writes its argument count and then each argument NUL-terminated, and
    // publishes the record in one rename so a reader never sees half of it.
    static std::string record_arguments(const fs::path& record) {
        const std::string file = record.string();
        return "printf '%s\\n' \"$#\" > '" + file + ".tmp'\nfor a in \"$@\"; do printf '%s\\0' " +
               "\"$a\" >> '" + file + ".tmp'; done\nmv '" + file + ".tmp' '" + file + "'\n";
    }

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

    void serve(ostrel::testing::Handler handler) {
        server_ = std::make_unique<TestServer>(std::move(handler));
    }
    void serve_release() { serve(ostrel::testing::routes(release_routes())); }

    // The release as if installed earlier, so the check finds it up to date.
    void install_release() {
        ostrel::testing::write_file((dir_ / "root/ostrel-client").string(), release_.client);
        fs::permissions(dir_ / "root/ostrel-client", fs::perms(0755));
        for (const auto& [file, content] : release_.assets) {
            fs::create_directories((dir_ / "root/assets" / file).parent_path());
            ostrel::testing::write_file((dir_ / "root/assets" / file).string(), content);
        }
    }

    void start(std::vector<std::string> args = {}) {
        std::map<std::string, std::string> env{
            {"DISPLAY", xvfb_->display()},
            {"HOME", (dir_ / "home").string()},
            {"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
            {"OSTREL_INSTALL_ROOT", (dir_ / "root").string()},
            {"OSTREL_SHOT_DIR", (dir_ / "shots").string()},
            {"OSTREL_UPDATE_URL", server_ ? server_->base_url() : "http://127.0.0.1:9"},
        };
        args.insert(args.begin(), kLauncher);
        launcher_ = std::make_unique<Process>(spawn(args, env, dir_ / "launcher.out"));
        ASSERT_TRUE(eventually([&] { return window_id().has_value() || launcher_->poll(); }))
            << slurp(dir_ / "launcher.out");
        ASSERT_TRUE(window_id().has_value()) << slurp(dir_ / "launcher.out");
    }

    ostrel::testing::ChildResult run(std::vector<std::string> args) const {
        ostrel::testing::ChildOptions options;
        options.env = std::map<std::string, std::string>{{"DISPLAY", xvfb_->display()},
                                                         {"PATH", "/usr/bin:/bin"}};
        options.timeout = 10s;
        const std::string program = "/usr/bin/" + args.front();
        args.erase(args.begin());
        return ostrel::testing::run_child(program, args, options);
    }

    std::optional<std::string> window_id() const {
        const auto found = run({"xdotool", "search", "--name", "^Ostrel$"});
        if (found.exit_code != 0 || found.out.empty()) return std::nullopt;
        return found.out.substr(0, found.out.find('\n'));
    }

    Point window_position() const {
        const auto id = window_id();
        if (!id) return {-1, -1};
        const auto shell = run({"xdotool", "getwindowgeometry", "--shell", *id}).out;
        Point p;
        std::istringstream lines(shell);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("X=", 0) == 0) p.x = std::stoi(line.substr(2));
            if (line.rfind("Y=", 0) == 0) p.y = std::stoi(line.substr(2));
        }
        return p;
    }

    // Pointer actions at logical points of the window (the display has scale 1).
    void click(Point at) const {
        const Point w = window_position();
        run({"xdotool", "mousemove", std::to_string(w.x + at.x), std::to_string(w.y + at.y),
             "click", "1"});
    }
    void drag(Point from, Point by) const {
        const Point w = window_position();
        const Point a{w.x + from.x, w.y + from.y};
        run({"xdotool", "mousemove", std::to_string(a.x), std::to_string(a.y), "mousedown", "1",
             "mousemove", std::to_string(a.x + by.x / 2), std::to_string(a.y + by.y / 2),
             "mousemove", std::to_string(a.x + by.x), std::to_string(a.y + by.y), "mouseup", "1"});
    }

    // The newest saved frame, once one satisfies `condition`.
    std::optional<Frame> frame_where(const std::function<bool(const Frame&)>& condition,
                                     std::chrono::milliseconds limit = 15s) const {
        std::optional<Frame> found;
        std::string last_path;
        eventually(
            [&] {
                const std::string log = slurp(dir_ / "shots/harness.log");
                const auto at = log.rfind("saved ");
                if (at == std::string::npos) return false;
                const std::string path = log.substr(at + 6, log.find('\n', at) - at - 6);
                if (path == last_path) return false;
                last_path = path;
                const std::string png = slurp(path);
                auto image = ostrel::decode_png_rgba(
                    {reinterpret_cast<const unsigned char*>(png.data()), png.size()});
                if (!image || image->width != 400 || image->height != 600) return false;
                Frame frame{std::move(*image)};
                if (!condition(frame)) return false;
                found = std::move(frame);
                return true;
            },
            limit);
        return found;
    }

    // Waits for the primary button at the top of the action panel (Download or Play) and
    // returns its vertical middle.
    std::optional<int> wide_green_button() const {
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
    fs::path root() const { return dir_ / "root"; }
    fs::path desktop_entry() const {
        return dir_ / "home/.local/share/applications/ostrel.desktop";
    }

    static Xvfb* xvfb_;
    fs::path dir_;
    Release release_;
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<Process> launcher_;
};

Xvfb* WindowTest::xvfb_ = nullptr;

// Layout of the action panel in logical pixels, below the header.
constexpr Point kPlay{200, 295};
constexpr Point kDelete{200, 409};
constexpr Point kCancel{200, 327};
constexpr Point kClose{376, 24};
constexpr Point kEmptyPanel{200, 240};

TEST_F(WindowTest, link_start_installs_starts_the_client_with_the_link_and_closes) {
    serve_release();
    const std::string link = "ostrel://join/room 42?name=\"Ann's\"&cost=$5&cmd=`id`";
    ASSERT_NO_FATAL_FAILURE(start({link}));
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "client.args"); }, 20s))
        << slurp(dir_ / "launcher.out");
    const auto started = Clock::now();
    const auto status = launcher_->wait_exit(5s);
    const auto closed_after = Clock::now() - started;
    ASSERT_EQ(status, 0) << slurp(dir_ / "launcher.out");
    // The link arrived as the one argument, byte for byte.
    EXPECT_EQ(received_by_client(), "1\n" + link + std::string(1, '\0'));
    EXPECT_GE(closed_after, 800ms);
    EXPECT_LE(closed_after, 2500ms);
    EXPECT_EQ(slurp(root() / "ostrel-client"), release_.client);
    EXPECT_EQ(slurp(root() / "assets/music/theme.ogg"), release_.assets[1].second);
}

TEST_F(WindowTest, download_click_installs_the_release) {
    serve_release();
    ASSERT_NO_FATAL_FAILURE(start());
    const auto download = wide_green_button();
    ASSERT_TRUE(download.has_value());
    EXPECT_FALSE(fs::exists(root() / "ostrel-client"));
    click({200, *download});
    ASSERT_TRUE(eventually([&] {
        return slurp(root() / "ostrel-client") == release_.client &&
               slurp(root() / "assets/levels.pak") == release_.assets[0].second;
    }));
    // Finished without a link offers Play, lower down under the completion caption.
    EXPECT_TRUE(frame_where([](const Frame& f) {
                    const auto rows = f.green_button_at(110);
                    return rows && rows->first > 300;
                }).has_value());
    EXPECT_FALSE(fs::exists(dir_ / "client.args"));
}

TEST_F(WindowTest, cancel_during_a_slow_download_goes_back_to_ready_to_install) {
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
    ASSERT_TRUE(eventually([&] { return fs::exists(root() / "ostrel-client.download"); }));
    // Let a frame of the Installing phase with its Cancel button be drawn.
    ASSERT_TRUE(frame_where([](const Frame& f) { return !f.green_button_at(110); }).has_value());
    click(kCancel);
    EXPECT_TRUE(eventually([&] {
        return !fs::exists(root() / "ostrel-client") &&
               !fs::exists(root() / "ostrel-client.download");
    }));
    // Download is offered again.
    EXPECT_TRUE(wide_green_button().has_value());
    EXPECT_FALSE(fs::exists(root() / "ostrel-client"));
}

TEST_F(WindowTest, delete_clicked_twice_within_three_seconds_removes_the_installation) {
    install_release();
    serve_release();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wide_green_button().has_value());
    ASSERT_TRUE(eventually([&] { return fs::exists(desktop_entry()); }));
    click(kDelete);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(fs::exists(root() / "ostrel-client"));
    click(kDelete);
    EXPECT_TRUE(eventually([&] {
        return !fs::exists(root() / "ostrel-client") && !fs::exists(root() / "assets") &&
               !fs::exists(desktop_entry());
    }));
    // The launcher's own copy stays.
    EXPECT_TRUE(fs::exists(root() / "ostrel-loader"));
}

TEST_F(WindowTest, delete_clicked_twice_three_and_a_half_seconds_apart_only_arms_again) {
    install_release();
    serve_release();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wide_green_button().has_value());
    click(kDelete);
    std::this_thread::sleep_for(3500ms);
    click(kDelete);
    std::this_thread::sleep_for(1000ms);
    EXPECT_TRUE(fs::exists(root() / "ostrel-client"));
    EXPECT_TRUE(fs::exists(root() / "assets/levels.pak"));
    // That second click armed the button anew: one more confirms.
    click(kDelete);
    EXPECT_TRUE(eventually([&] { return !fs::exists(root() / "ostrel-client"); }));
}

TEST_F(WindowTest, retry_after_the_server_came_back_finds_the_release) {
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
    EXPECT_EQ(launcher_->wait_exit(5s), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "xdg-open.args"); }));
    EXPECT_EQ(slurp(dir_ / "xdg-open.args"),
              "1\n" + std::string(ostrel::arcade_base_url()) + std::string(1, '\0'));
    EXPECT_FALSE(window_id().has_value());
    EXPECT_FALSE(fs::exists(dir_ / "client.args"));
}

TEST_F(WindowTest, dragging_the_panel_moves_the_window_and_the_close_button_does_not) {
    install_release();
    serve_release();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wide_green_button().has_value());
    const Point before = window_position();
    drag(kEmptyPanel, {100, 50});
    ASSERT_TRUE(eventually([&] { return window_position() != before; }, 3s));
    const Point moved = window_position();
    EXPECT_EQ(moved, (Point{before.x + 100, before.y + 50}));

    drag(kClose, {60, 60});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(window_position(), moved);
    // A drag that started on the close button is no click either.
    EXPECT_FALSE(launcher_->poll());

    click(kClose);
    EXPECT_EQ(launcher_->wait_exit(5s), 0);
}

TEST_F(WindowTest, saved_frames_have_transparent_corners_the_panel_and_a_full_green_bar) {
    install_release();
    serve_release();
    ASSERT_NO_FATAL_FAILURE(start());
    const auto frame = frame_where([](const Frame& f) {
        return f.at(200, 558) == kAccentGreen && f.at(371, 558) == kAccentGreen;
    });
    ASSERT_TRUE(frame.has_value());
    for (const Point corner : {Point{0, 0}, Point{399, 0}, Point{0, 599}, Point{399, 599},
                               Point{3, 3}, Point{396, 596}}) {
        EXPECT_EQ(frame->at(corner.x, corner.y).a, 0) << corner;
    }
    for (const Point inside : {Point{10, 300}, Point{389, 300}, Point{200, 480}, Point{30, 40}}) {
        EXPECT_EQ(frame->at(inside.x, inside.y), kPanel) << inside;
    }
    // The bar runs 28 px in from each side; with progress 1.0 it is green end to end.
    for (int x = 28; x < 372; ++x) {
        ASSERT_EQ(frame->at(x, 558), kAccentGreen) << "x = " << x;
    }
    EXPECT_NE(frame->at(27, 558), kAccentGreen);
    EXPECT_NE(frame->at(372, 558), kAccentGreen);
}

}  // namespace
