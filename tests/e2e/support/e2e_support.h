#pragma once

// Fixtures for whole-program tests: display servers, the launcher as a child process, saved
// frames, stand-in desktop tools and clients that record what they receive, a real web server
// (nginx through scripts/serve) and releases laid out by the publishing tool.
//
// Every process started here runs in its own process group and dies with the test process; the
// owning object ends the whole group in its destructor, so a failing test leaves nothing running.

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child.h"
#include "window/images.h"

namespace ostrel::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline const std::string kLauncher = OSTREL_BINARY_DIR "/ostrel-loader";
inline const std::string kPublish = OSTREL_BINARY_DIR "/tools/ostrel-publish";
inline const std::string kServe = OSTREL_SOURCE_DIR "/scripts/serve";

// How long a test waits for an event before it gives up. Only a failing test ever waits that
// long, so it is generous: a machine loaded five times over its cores must never reach it.
inline constexpr std::chrono::seconds kPatience{60};

// The whole file, or empty when it cannot be read.
std::string slurp(const fs::path& path);

// Polls `condition` every 10 ms until it holds or `limit` has passed; the last answer.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = kPatience);

// A fresh directory for one test, removed with everything in it by the destructor.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& label);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& relative) const { return path_ / relative; }

  private:
    fs::path path_;
};

struct SpawnOptions {
    std::vector<std::string> args;  // args[0] is the program, looked up in the env's PATH
    std::map<std::string, std::string> env;
    fs::path output = "/dev/null";  // stdout and stderr, appended
    int keep_fd = -1;               // one extra descriptor left open in the child
    fs::path working_directory;     // empty: the test's own
};

// A child process in its own process group, normally killed when the test process dies. The
// destructor kills the group (the program and whatever it started without a new session) and
// reaps the program.
enum class Lifetime { DiesWithTest, OutlivesTest };

class Process {
  public:
    explicit Process(const SpawnOptions& options, Lifetime lifetime = Lifetime::DiesWithTest);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // True once the program has ended; reaps it.
    bool poll();
    // The exit status (128 + signal when killed) once the program has ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    std::optional<int> exit_code() const { return exit_code_; }
    // Ends the whole group now: SIGTERM, then SIGKILL after `grace`.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// An X server of its own on a display number the server picks itself (-displayfd), so parallel
// runs never collide. With GLX, 24-bit colour and a 1024x768 screen unless `screen` says otherwise
// ("1920x1080x24"). It never resets, so resources set on it stay after their setter has left.
class Xvfb {
  public:
    explicit Xvfb(const std::string& screen = "1024x768x24");
    const std::string& display() const { return display_; }  // ":N", empty if it did not start

  private:
    std::unique_ptr<Process> process_;
    std::string display_;
};

// One Xvfb for every test of a suite, started before the first and stopped after the last.
// A derived SetUp begins with ASSERT_NO_FATAL_FAILURE(XvfbSuite::SetUp()).
class XvfbSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { xvfb_ = new Xvfb(); }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override { ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start"; }

    static inline Xvfb* xvfb_ = nullptr;
};

// A Wayland compositor on a socket of its own in `runtime_dir` (XDG_RUNTIME_DIR), drawing into a
// window on the X server `x_display` (Xvfb); with an empty `x_display`, a headless one without
// any input seat.
class Weston {
  public:
    Weston(const std::string& x_display, const fs::path& runtime_dir, const fs::path& log);
    // Empty unless the compositor came up and its socket accepts connections.
    const std::string& socket() const { return socket_; }
    const fs::path& runtime_dir() const { return runtime_dir_; }

  private:
    fs::path runtime_dir_;
    std::unique_ptr<Process> process_;
    std::string socket_;
};

// Runs one of /usr/bin's programs on `display` and waits for it (kPatience at most).
testing::ChildResult run_on_display(const std::string& display, std::vector<std::string> args);

// Sets the X resources of `display` (the RESOURCE_MANAGER property of its root window, as xrdb
// does) to `resources`, for example "Xft.dpi:\t192\n"; true when it worked.
bool set_x_resources(const std::string& display, const std::string& resources);

// The launcher window's place and size on `display`, in screen pixels; nullopt without a window.
struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
std::optional<Geometry> window_geometry(const std::string& display);

// ---- Saved frames ----

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Point& p);

struct Pixel {
    int r = 0;
    int g = 0;
    int b = 0;
    int a = 0;
    bool operator==(const Pixel&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Pixel& p);

constexpr Pixel kPanel{20, 23, 20, 255};
constexpr Pixel kAccentGreen{157, 214, 106, 255};
constexpr Pixel kAccentHovered{174, 226, 128, 255};
constexpr int kWindowWidth = 400;
constexpr int kWindowHeight = 600;

struct Frame {
    RgbaImage image;
    fs::path path;

    Pixel at(int x, int y) const;
    // The rows of the first primary (green) button crossing column `x` below the header, as
    // [top, bottom); nullopt when there is none.
    std::optional<std::pair<int, int>> green_button_at(int x) const;
    // The first and last columns in rows [top, bottom) where anything but the bare panel shows
    // (text, a button), searched between the panel's 28 px margins; nullopt when nothing does.
    std::optional<std::pair<int, int>> ink_columns(int top, int bottom) const;
    // The width in pixels of what the status line shows (0 when it is empty).
    int status_line_ink_width() const;
    // True when the progress bar's track holds no green at all.
    bool progress_bar_empty() const;
};

// The width the window gives `text` in its font at `size` logical pixels, laid out on one line.
// A line's ink is a pixel or two narrower (the glyphs' side bearings).
float text_width(std::string_view text, float size);
// The status line's text size.
constexpr float kStatusTextSize = 13.0F;

// True when a text line whose ink is `ink_width` pixels wide can be `text` at `size`.
bool ink_matches_text(int ink_width, std::string_view text, float size);

// A saved PNG decoded, or nullopt when it is missing, unreadable or not the window's size.
std::optional<Frame> read_frame(const fs::path& png);

// The lines of `harness.log` in `shot_dir`, without their "\n".
std::vector<std::string> harness_log_lines(const fs::path& shot_dir);

// The newest frame named by a "saved {}" line of the run log that satisfies `condition`,
// waiting up to `limit` for one. Only lines from index `from_line` on count, so a caller can
// insist on a frame saved after some event.
std::optional<Frame> frame_where(const fs::path& shot_dir,
                                 const std::function<bool(const Frame&)>& condition,
                                 std::chrono::milliseconds limit = kPatience,
                                 std::size_t from_line = 0);

// Whether a run must have saved a picture. A window that closes less than 0.5 s after it was
// made (a link start whose client was ready) closes before its first request.
enum class Pictures { AtLeastOne, MaybeNone };

// Checks the run log of `shot_dir` from line `from_line` on: it starts with "requesting
// screenshot", every picture event follows a request, every "saved {}" follows its event and
// names shot_001.png, shot_002.png, ... in `shot_dir` in turn, and every named file is a
// window-sized PNG. Failed saves keep their numbers. With Pictures::MaybeNone, a run that logged
// nothing, or closed before a requested picture arrived, passes too.
::testing::AssertionResult harness_log_is_well_formed(const fs::path& shot_dir,
                                                      std::size_t from_line = 0,
                                                      Pictures pictures = Pictures::AtLeastOne);

// ---- Pointer input on an X display ----

// The launcher's window on `display`, by its title.
std::optional<std::string> find_window(const std::string& display);
Point window_position(const std::string& display);
// A click at a logical point of the window (the display has scale 1).
void click(const std::string& display, Point at);

// ---- Stand-ins ----

// A shell body that writes its argument count and then each argument NUL-terminated to `record`,
// and publishes it in one rename so a reader never sees half of it.
std::string record_arguments(const fs::path& record);

// The arguments a stand-in recorded, or nullopt before it ran.
std::optional<std::vector<std::string>> recorded_arguments(const fs::path& record);

// Writes xdg-open, xdg-mime and update-desktop-database into `bin`, each recording its arguments
// in `records`/<tool>.args. Put `bin` first on the launcher's PATH.
void write_stand_in_desktop_tools(const fs::path& bin, const fs::path& records);

// A stand-in client program: notes its process id in `records`/client.pid, records its arguments
// in `records`/client.args and stays running, as a game would, until its group is ended.
// `padding` bytes of comment make it as large as a test needs (and change its digest).
std::string stand_in_client(const fs::path& records, const std::string& marker = "",
                            std::size_t padding = 0);

// ---- Releases and the web server ----

struct ReleaseSource {
    fs::path client;                 // the build to publish for linux-x64
    std::optional<fs::path> assets;  // the assets directory
};

// Writes a client build named `client_name` with `client_content` and the given assets
// (relative path, content) under `dir`, ready for publish_release.
ReleaseSource write_release_source(const fs::path& dir, const std::string& client_name,
                                   const std::string& client_content,
                                   const std::vector<std::pair<std::string, std::string>>& assets);

// Runs the built ostrel-publish, with `extra` arguments after the usual ones; its result.
testing::ChildResult publish_release(const std::string& version, const ReleaseSource& source,
                                     const fs::path& out,
                                     const std::vector<std::string>& extra = {});

// A test CA and a server certificate for localhost and 127.0.0.1 signed by it, made with the
// openssl command in `dir`.
struct TestCa {
    fs::path ca_certificate;  // trust this through SSL_CERT_FILE
    fs::path server_certificate;
    fs::path server_key;
};
std::optional<TestCa> make_openssl_ca(const fs::path& dir);

struct NginxOptions {
    std::optional<TestCa> tls;  // HTTPS with this CA's server certificate
    std::string limit_rate;     // nginx limit_rate per connection, e.g. "2m"; empty: none
    bool http2 = false;         // with `tls`: HTTP/2 offered by ALPN beside HTTP/1.1
};

// nginx serving `root` on a free loopback port through scripts/serve, with an access log.
class Nginx {
  public:
    // With `port`, on that loopback port instead of a free one (a server back where it was).
    Nginx(const fs::path& root, const fs::path& state_dir, NginxOptions options = {},
          std::optional<int> port = std::nullopt);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // "http://127.0.0.1:{port}" or "https://localhost:{port}"; empty if nginx did not start.
    // The port is that of the URL.
    const std::string& base_url() const { return base_url_; }
    // What scripts/serve said when it failed.
    const std::string& failure() const { return failure_; }
    struct Served {
        std::string path;
        int status = 0;
        std::uint64_t body_bytes = 0;
    };
    // Every GET in the order served.
    std::vector<Served> requests() const;
    // The request paths of successful GETs (status 200) in the order served.
    std::vector<std::string> served_paths() const;
    // served_paths(), with a content-addressed object named by the file of the live release it
    // holds ("/downloads/objects/ab/ab12…" as "/downloads/assets/levels.pak"), so a test states
    // which files a run fetched whichever URL carried them.
    std::vector<std::string> served_files() const;
    // requests(), with objects named the same way.
    std::vector<Served> requests_by_file() const;
    // Every access log line, as nginx wrote it.
    std::vector<std::string> access_log() const;
    // Which connection carried each GET, in the order served.
    struct Carried {
        std::uint64_t connection = 0;  // nginx's serial number of the connection
        std::string protocol;          // "HTTP/1.1", "HTTP/2.0"
        std::string path;
        int status = 0;
    };
    std::vector<Carried> connections() const;
    void stop();

  private:
    fs::path root_;
    fs::path state_dir_;
    std::string base_url_;
    std::string failure_;
    // Stops the server if this process dies without running the destructor (a crash, or a
    // test-runner time-out): it waits for the end of a pipe only this process holds open.
    std::unique_ptr<Process> guard_;
    int guard_pipe_ = -1;
};

// The lines of a file, without their line breaks; none for a missing file.
std::vector<std::string> lines_of(const fs::path& path);

// A player's machine in a scratch directory: a home, an install root, a site for nginx to serve,
// the records that the stand-in desktop tools and clients write, and those tools first on PATH.
class PlayerSuite : public XvfbSuite {
  protected:
    // Call first in a derived SetUp: `name` names the scratch directory, `more` lists further
    // directories to make in it.
    void set_up_player(const std::string& name, std::initializer_list<const char*> more = {});
    // Ends the launcher, the client the stand-in recorded, nginx, then the scratch directory.
    void TearDown() override;

    fs::path dir() const { return scratch_->path(); }
    fs::path root() const { return dir() / "root"; }
    fs::path records() const { return dir() / "records"; }
    fs::path site() const { return dir() / "site"; }

    // Kills the client the stand-in recorded and forgets what it recorded.
    void stop_client();
    // What a launcher started by this player sees: the display, home, PATH, install root and
    // `update_url`, then `extra` on top.
    std::map<std::string, std::string> player_env(
        const std::string& update_url, const std::map<std::string, std::string>& extra = {}) const;
    // Starts `args` (the program first) as launcher_, in player_env, its output in launcher.out.
    void start_launcher(std::vector<std::string> args, const std::string& update_url,
                        const std::map<std::string, std::string>& extra = {});

    std::unique_ptr<ScratchDir> scratch_;
    std::unique_ptr<Nginx> nginx_;
    std::unique_ptr<Process> launcher_;
};

}  // namespace ostrel::e2e
