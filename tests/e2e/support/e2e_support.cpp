/*
 * Runs real programs for whole-program tests and reads back what they leave behind. Display
 * servers, the launcher and nginx's guard go through one fork-and-exec helper and are owned by
 * objects that end their process groups; short commands such as xdotool and openssl go through the
 * testing library's run_child. Results come back mainly as files: log lines, PNG frames and
 * recorded arguments, which are polled until they appear or a time limit passes. The player
 * fixture ties this together in one scratch directory, and its teardown order matters because
 * files in that directory are still needed to stop things.
 */
#include "e2e/support/e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/test_server.h"
#include "window/embedded_assets.h"
#include "window/fonts.h"
#include "window/style.h"

#include <imgui.h>

namespace ostrel::e2e {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, the same as an empty file, so callers that
// must tell the two apart have to check for the file themselves.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The condition runs at least once, even with a zero limit, and once more after the deadline, so
// something that came true during the last sleep still counts. The limit is checked between calls
// only: a slow condition can make the wait longer than asked.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

ScratchDir::ScratchDir(const std::string& label) {
    // mkdtemp overwrites the six X characters in this buffer with the name it picked, so the
    // string must be writable and holds the real path afterwards.
    std::string pattern =
        (fs::temp_directory_path() / ("ostrel-e2e-" + label + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // The error code overload keeps a failed removal from throwing out of a destructor, which
    // would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

namespace {

// In the parent this returns the child's pid, or -1 when the fork failed. The child does not
// return from here: it becomes the program or exits with 127. A program that cannot be run
// therefore shows up as exit code 127, not as a failed start.
pid_t spawn(const SpawnOptions& options, Lifetime lifetime) {
    // Everything is allocated before the fork: another thread (a test server's) may hold the
    // allocator's lock at that moment.
    std::vector<std::string> env_text;
    for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
    std::vector<char*> argv;
    for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The pointers are taken only after env_text is complete, because growing that vector could
    // move its strings and leave earlier pointers dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string output = options.output.string();
    const std::string cwd = options.working_directory.string();
    // Noted before the fork so that the child can tell whether its parent is still the one that
    // made it.
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    // A failed fork gives -1 and leaves here too, so the lines below run in the child alone.
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    if (lifetime == Lifetime::DiesWithTest) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died between the fork and the prctl, in which case the death signal
        // would not come. The child then has a different parent pid and leaves by itself.
        if (::getppid() != parent) ::_exit(127);
    }
    // Appending lets several processes write to one log without overwriting each other, and keeps
    // the output of an earlier run of the same test.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The child inherits whatever the test process has open. This also closes the two descriptors
    // opened above, whose copies at 0, 1 and 2 remain.
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != options.keep_fd) ::close(fd);
    }
    // The pipes handed over in keep_fd are made close-on-exec; clearing the flag lets this one
    // descriptor survive the exec.
    if (options.keep_fd >= 0) ::fcntl(options.keep_fd, F_SETFD, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

}  // namespace

Process::Process(const SpawnOptions& options, Lifetime lifetime) : pid_(spawn(options, lifetime)) {}

Process::~Process() {
    stop(200ms);
}

// The exit code is kept because a child can be reaped only once: later calls answer from the
// stored value instead of asking waitpid again.
bool Process::poll() {
    if (exit_code_) return true;
    // After a failed fork pid_ is -1, which waitpid takes to mean any child, so it could reap a
    // process that belongs to another object.
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A normal exit keeps its own code; a death by signal becomes 128 plus the signal number,
        // so SIGKILL (9) gives 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exit_code_.has_value();
}

// Running out of time does not end the program: the result is nullopt and it keeps running until
// stop() or the destructor.
std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
    eventually([this] { return poll(); }, limit);
    return exit_code_;
}

// The grace period is for the program itself. If it has already ended, whatever remains in its
// group gets SIGKILL directly after SIGTERM.
void Process::stop(std::chrono::milliseconds grace) {
    // Negating a pid of -1 would address process 1 rather than a group of ours.
    if (pid_ <= 0) return;
    // The group outlives its leader while anything it started is still in it.
    ::kill(-pid_, SIGTERM);
    if (!exit_code_) wait_exit(grace);
    ::kill(-pid_, SIGKILL);
    // Still not reaped after the grace period, so SIGKILL has just been sent to it; a blocking
    // wait collects it and leaves no zombie.
    if (!exit_code_) {
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
}

// Xvfb writes its chosen display number and a newline to the pipe once it is ready, so reading
// that line both learns the number and waits for the server. If any step fails, display_ stays
// empty.
Xvfb::Xvfb(const std::string& screen) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    SpawnOptions options;
    options.args = {"Xvfb",       "-displayfd", std::to_string(fds[1]),
                    "-screen",    "0",          screen,
                    "+extension", "GLX",        "-nolisten",
                    "tcp",        "-noreset"};
    options.env = {{"PATH", "/usr/bin:/bin"}};
    options.keep_fd = fds[1];
    process_ = std::make_unique<Process>(options);
    ::close(fds[1]);
    // This process's write end is closed by now, so if Xvfb exits early the read below meets the
    // end of the pipe at once instead of waiting for the time-out.
    std::string number;
    pollfd ready{fds[0], POLLIN, 0};
    // The 10 seconds apply to each byte, not to the whole number. A hang-up also makes poll return
    // a positive value; the read then gives 0 and ends the loop.
    while (::poll(&ready, 1, 10000) > 0) {
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    ::close(fds[0]);
    // The bytes "99" and a newline become ":99".
    if (!number.empty()) display_ = ":" + number;
}

namespace {

// Connecting proves more than finding the socket file, which exists from bind on, before the
// server listens.
bool socket_accepts(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the array holds leaves the last zero of the cleared struct in
    // place as terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

Weston::Weston(const std::string& x_display, const fs::path& runtime_dir, const fs::path& log)
    : runtime_dir_(runtime_dir) {
    fs::create_directories(runtime_dir_);
    // The XDG base directory specification asks for a runtime directory that only its owner can
    // access, mode 0700.
    fs::permissions(runtime_dir_, fs::perms::owner_all, fs::perm_options::replace);
    // The test's pid keeps socket names of parallel test processes apart.
    const std::string name = "ostrel-e2e-" + std::to_string(::getpid());
    SpawnOptions options;
    // Nested in an X server, the compositor has a seat, as every desktop session does; the
    // headless backend has none.
    const bool nested = !x_display.empty();
    options.args = {
        "weston",           nested ? "--backend=x11-backend.so" : "--backend=headless-backend.so",
        "--socket=" + name, "--idle-time=0",
        "--width=1024",     "--height=768",
        "--use-pixman",     "--no-config"};
    options.env = {{"PATH", "/usr/bin:/bin"}, {"XDG_RUNTIME_DIR", runtime_dir_.string()}};
    if (nested) options.env["DISPLAY"] = x_display;
    options.output = log;
    process_ = std::make_unique<Process>(options);
    // The wait ends when the socket accepts or when weston exits, so an early death does not use
    // up kPatience. The second poll() tells the two apart: the name is published only if weston is
    // still running.
    if (eventually([&] { return socket_accepts(runtime_dir_ / name) || process_->poll(); },
                   kPatience) &&
        !process_->poll()) {
        socket_ = name;
    }
}

// The first argument is a bare program name that gets joined to /usr/bin/, so the list must not be
// empty. It is taken by value because that element is removed before the rest is passed on.
testing::ChildResult run_on_display(const std::string& display, std::vector<std::string> args) {
    testing::ChildOptions options;
    options.env =
        std::map<std::string, std::string>{{"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}};
    options.timeout = kPatience;
    const std::string program = "/usr/bin/" + args.front();
    args.erase(args.begin());
    return testing::run_child(program, args, options);
}

bool set_x_resources(const std::string& display, const std::string& resources) {
    return run_on_display(display, {"xprop", "-root", "-format", "RESOURCE_MANAGER", "8s", "-set",
                                    "RESOURCE_MANAGER", resources})
               .exit_code == 0;
}

// xdotool's --shell form prints one KEY=value line per field. Each line is matched by its prefix
// and the number read after it: "WIDTH=400" cut at 6 gives 400. Other lines are ignored, and a
// field that is not printed stays 0.
std::optional<Geometry> window_geometry(const std::string& display) {
    const auto id = find_window(display);
    if (!id) return std::nullopt;
    const auto shell =
        run_on_display(display, {"xdotool", "getwindowgeometry", "--shell", *id}).out;
    Geometry g;
    std::istringstream lines(shell);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("X=", 0) == 0) g.x = std::stoi(line.substr(2));
        if (line.rfind("Y=", 0) == 0) g.y = std::stoi(line.substr(2));
        if (line.rfind("WIDTH=", 0) == 0) g.width = std::stoi(line.substr(6));
        if (line.rfind("HEIGHT=", 0) == 0) g.height = std::stoi(line.substr(7));
    }
    return g;
}

std::ostream& operator<<(std::ostream& out, const Point& p) {
    return out << "(" << p.x << ", " << p.y << ")";
}

std::ostream& operator<<(std::ostream& out, const Pixel& p) {
    return out << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

// Pixels are stored row by row, four bytes each. In a 400 px wide image, (10, 2) starts at byte (2
// * 400 + 10) * 4 = 3240. Coordinates are not checked, so callers must stay inside the image.
Pixel Frame::at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * 4;
    return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
}

// Scans down rows 250 to 539 and ends at the first row that is not green after a green one: green
// in rows 300 to 343 gives {300, 344}. A label pixel in this column ends the run early, so choose
// x beside the text. A button still green at row 539 is not reported, as its end was not seen.
std::optional<std::pair<int, int>> Frame::green_button_at(int x) const {
    int top = -1;
    for (int y = 250; y < 540; ++y) {
        const Pixel p = at(x, y);
        // The pointer may rest on the button after a click, so the hovered shade counts as well.
        const bool green = p == kAccentGreen || p == kAccentHovered;
        if (green && top < 0) top = y;
        if (!green && top >= 0) return std::make_pair(top, y);
    }
    return std::nullopt;
}

// One differing pixel is enough for a column, so the rest of it is skipped. Columns are visited
// left to right, 28 to 371, which makes the latest hit the right edge; gaps between letters do not
// matter. Both returned columns are inclusive.
std::optional<std::pair<int, int>> Frame::ink_columns(int top, int bottom) const {
    std::optional<std::pair<int, int>> found;
    for (int x = 28; x < kWindowWidth - 28; ++x) {
        for (int y = top; y < bottom; ++y) {
            if (at(x, y) == kPanel) continue;
            if (!found) found = std::make_pair(x, x);
            found->second = x;
            break;
        }
    }
    return found;
}

int Frame::status_line_ink_width() const {
    // The line ends 60 px above the window's bottom edge, above the progress bar.
    const auto columns = ink_columns(kWindowHeight - 82, kWindowHeight - 60);
    return columns ? columns->second - columns->first + 1 : 0;
}

bool Frame::progress_bar_empty() const {
    // One row, 558, stands for the whole bar, and only the exact accent colour counts as filled.
    for (int x = 28; x < kWindowWidth - 28; ++x) {
        if (at(x, kWindowHeight - 42) == kAccentGreen) return false;
    }
    return true;
}

float text_width(std::string_view text, float size) {
    // The atlas and fonts are built on the first call and kept, so glyphs added for one text
    // remain for the next. The atlas comes first because statics are destroyed in reverse order,
    // which lets it outlive the fonts built on it.
    static ImFontAtlas atlas;
    static const std::unique_ptr<FontSet> fonts = [] {
        auto built = std::make_unique<FontSet>();
        built->build(atlas, embedded::inter_font(), 1.0F);
        return built;
    }();
    // As the window does: characters beyond the atlas are added before the text is laid out.
    fonts->note_text(text);
    if (fonts->wants_glyphs()) fonts->build(atlas, embedded::inter_font(), 1.0F);
    return layout_single_line(*fonts, text, size).x;
}

// Accepts up to 3 px less and 1 px more than the laid-out width: for 100 px, ink of 97 to 101. It
// compares widths only, so another text of similar width passes too.
bool ink_matches_text(int ink_width, std::string_view text, float size) {
    const float laid_out = text_width(text, size);
    return static_cast<float>(ink_width) >= laid_out - 3.0F &&
           static_cast<float>(ink_width) <= laid_out + 1.0F;
}

std::optional<Frame> read_frame(const fs::path& png) {
    const std::string bytes = slurp(png);
    if (bytes.empty()) return std::nullopt;
    auto image =
        decode_png_rgba({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    if (!image || image->width != kWindowWidth || image->height != kWindowHeight) {
        return std::nullopt;
    }
    return Frame{std::move(*image), png};
}

// A last line whose newline has not been written yet is returned as well, so a caller reading
// during a run may see it cut short.
std::vector<std::string> harness_log_lines(const fs::path& shot_dir) {
    std::vector<std::string> lines;
    std::istringstream in(slurp(shot_dir / "harness.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each poll looks only at the newest saved frame, so frames that came and went between two polls
// are not shown to the condition.
std::optional<Frame> frame_where(const fs::path& shot_dir,
                                 const std::function<bool(const Frame&)>& condition,
                                 std::chrono::milliseconds limit, std::size_t from_line) {
    std::optional<Frame> found;
    std::string last_path;
    eventually(
        [&] {
            const std::vector<std::string> lines = harness_log_lines(shot_dir);
            std::string path;
            // Counting down with i one past the index avoids wrapping below zero, and the loop
            // does nothing when from_line is at or beyond the end.
            for (std::size_t i = lines.size(); i > from_line; --i) {
                if (lines[i - 1].rfind("saved ", 0) == 0) {
                    path = lines[i - 1].substr(6);
                    break;
                }
            }
            // A frame that was already tried is not decoded again on every poll. The path is noted
            // before the file is read, so a picture that fails to decode is not retried until
            // another path turns up. A path first seen cut short differs from the full one, which
            // is then tried normally.
            if (path.empty() || path == last_path) return false;
            last_path = path;
            auto frame = read_frame(path);
            if (!frame || !condition(*frame)) return false;
            found = std::move(frame);
            return true;
        },
        limit);
    return found;
}

::testing::AssertionResult harness_log_is_well_formed(const fs::path& shot_dir,
                                                      std::size_t from_line, Pictures pictures) {
    // Walks the new lines once, comparing each with what came before: counts of requests and
    // events, the number of the latest save, and whether the previous line was a picture event.
    const std::vector<std::string> all = harness_log_lines(shot_dir);
    if (all.size() <= from_line) {
        if (pictures == Pictures::MaybeNone) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no new log lines";
    }
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(from_line),
                                         all.end());
    if (lines.front() != "requesting screenshot") {
        return ::testing::AssertionFailure()
               << "the run's log starts with '" << lines.front() << "'";
    }
    int requests = 0;
    int events = 0;
    unsigned number = 0;
    bool after_event = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // Callers stream the reason onto the returned failure. The line number counts from 1 in
        // the whole log, not from from_line.
        const auto fail = [&] {
            return ::testing::AssertionFailure()
                   << "line " << from_line + i + 1 << " '" << line << "' ";
        };
        const bool is_result = line.rfind("saved ", 0) == 0 ||
                               line.rfind("save failed: ", 0) == 0 ||
                               line == "from_raw returned None";
        if (line == "requesting screenshot") {
            ++requests;
        } else if (line.rfind("event: screenshot ", 0) == 0) {
            // Events may lag behind requests but not overtake them, so a last request left
            // unanswered when the window closed is accepted.
            if (++events > requests) return fail() << "arrived without a request";
            if (line != "event: screenshot 400x600") return fail() << "is not the window's size";
        } else if (is_result) {
            if (!after_event) return fail() << "does not follow a picture event";
            // A failed save uses up a number while a picture that could not be made does not:
            // saved, failed, saved must name shot_001.png and then shot_003.png.
            if (line != "from_raw returned None") ++number;
            if (line.rfind("saved ", 0) == 0) {
                char name[32];
                std::snprintf(name, sizeof name, "shot_%03u.png", number);
                const fs::path expected = shot_dir / name;
                if (line != "saved " + expected.string()) {
                    return fail() << "should name " << expected;
                }
                if (!read_frame(expected)) return fail() << "names no window-sized PNG";
            }
        } else {
            return fail() << "is no harness log line";
        }
        // Set last, so that the next line sees whether it directly follows an event; anything in
        // between breaks the pair.
        after_event = line.rfind("event: screenshot ", 0) == 0;
    }
    if (number == 0 && pictures == Pictures::AtLeastOne) {
        return ::testing::AssertionFailure() << "no picture was saved";
    }
    return ::testing::AssertionSuccess();
}

// The pattern is anchored so that titles merely containing the name do not match. If several
// windows match, the first one listed is used.
std::optional<std::string> find_window(const std::string& display) {
    const auto found = run_on_display(display, {"xdotool", "search", "--name", "^Ostrel$"});
    if (found.exit_code != 0 || found.out.empty()) return std::nullopt;
    return found.out.substr(0, found.out.find('\n'));
}

Point window_position(const std::string& display) {
    const auto id = find_window(display);
    if (!id) return {-1, -1};
    const auto shell =
        run_on_display(display, {"xdotool", "getwindowgeometry", "--shell", *id}).out;
    Point p;
    std::istringstream lines(shell);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("X=", 0) == 0) p.x = std::stoi(line.substr(2));
        if (line.rfind("Y=", 0) == 0) p.y = std::stoi(line.substr(2));
    }
    return p;
}

// xdotool moves in screen pixels, so the window's corner is added: a window at (312, 84) and the
// point (200, 300) give (512, 384). The outcome is not reported, so have the window up before
// calling.
void click(const std::string& display, Point at) {
    const Point w = window_position(display);
    run_on_display(display, {"xdotool", "mousemove", std::to_string(w.x + at.x),
                             std::to_string(w.y + at.y), "click", "1"});
}

// For the arguments "a b" and "c" the file holds "2", a newline, "a b", NUL, "c", NUL. NUL cannot
// occur inside an argument, so spaces and line breaks survive. The path is placed between single
// quotes in the script and must not contain one.
std::string record_arguments(const fs::path& record) {
    const std::string file = record.string();
    return "printf '%s\\n' \"$#\" > '" + file + ".tmp'\nfor a in \"$@\"; do printf '%s\\0' " +
           "\"$a\" >> '" + file + ".tmp'; done\nmv '" + file + ".tmp' '" + file + "'\n";
}

// Only the first newline ends the count, so arguments may contain newlines. A program run without
// arguments gives an empty list, which differs from nullopt.
std::optional<std::vector<std::string>> recorded_arguments(const fs::path& record) {
    if (!fs::exists(record)) return std::nullopt;
    const std::string text = slurp(record);
    const auto newline = text.find('\n');
    if (newline == std::string::npos) return std::nullopt;
    std::vector<std::string> args;
    std::size_t at = newline + 1;
    while (at < text.size()) {
        const auto nul = text.find('\0', at);
        if (nul == std::string::npos) break;
        args.push_back(text.substr(at, nul - at));
        at = nul + 1;
    }
    // A count that disagrees with the arguments found means the record is incomplete or damaged,
    // so it is treated as absent.
    if (std::to_string(args.size()) != text.substr(0, newline)) return std::nullopt;
    return args;
}

// Only `bin` is created here. The directory `records` must exist by the time a tool runs, or its
// redirection fails and nothing is recorded.
void write_stand_in_desktop_tools(const fs::path& bin, const fs::path& records) {
    fs::create_directories(bin);
    for (const char* tool : {"xdg-open", "xdg-mime", "update-desktop-database"}) {
        testing::write_script((bin / tool).string(),
                              record_arguments(records / (std::string(tool) + ".args")));
    }
}

std::string stand_in_client(const fs::path& records, const std::string& marker,
                            std::size_t padding) {
    // exec keeps the shell's process id, so the number written from $$ is also that of the sleep.
    // The id is written before the arguments, so whoever sees client.args can already read
    // client.pid. The sleep limits a forgotten client to 30 seconds.
    std::string script = "#!/bin/sh\n# stand-in client " + marker + "\necho $$ > '" +
                         (records / "client.pid").string() + "'\n" +
                         record_arguments(records / "client.args") + "exec sleep 30\n";
    // Comment lines after the exec are never read, so any size keeps it a working program.
    const std::string line = "# " + std::string(78, 'x') + "\n";
    // Each filler line is 81 bytes including its newline, and the remainder becomes blank lines: a
    // padding of 200 gives two lines (162 bytes) and 38 newlines, exactly the size asked for.
    while (padding >= line.size()) {
        script += line;
        padding -= line.size();
    }
    return script + std::string(padding, '\n');
}

ReleaseSource write_release_source(const fs::path& dir, const std::string& client_name,
                                   const std::string& client_content,
                                   const std::vector<std::pair<std::string, std::string>>& assets) {
    fs::create_directories(dir);
    // Without assets the member stays nullopt, and publish_release then leaves out --assets
    // altogether.
    ReleaseSource source{dir / client_name, std::nullopt};
    testing::write_file(source.client.string(), client_content);
    if (!assets.empty()) {
        source.assets = dir / "assets";
        for (const auto& [file, content] : assets) {
            fs::create_directories((*source.assets / file).parent_path());
            testing::write_file((*source.assets / file).string(), content);
        }
    }
    return source;
}

testing::ChildResult publish_release(const std::string& version, const ReleaseSource& source,
                                     const fs::path& out, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--version", version, "--client",
                                  "linux-x64=" + source.client.string()};
    if (source.assets) {
        args.push_back("--assets");
        args.push_back(source.assets->string());
    }
    args.push_back("--out");
    args.push_back(out.string());
    // These tests follow raw files by name and byte count; compressed delivery has tests of its
    // own (tests/install/compressed_*_test.cpp, tests/update/publish_compressed_test.cpp).
    args.push_back("--no-compress");
    // Extra arguments come last, after the fixed ones.
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_child(kPublish, args);
}

std::optional<TestCa> make_openssl_ca(const fs::path& dir) {
    fs::create_directories(dir);
    TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    // Commands run inside `dir`, which is why they use bare file names while the returned paths
    // include the directory.
    const auto openssl = [&](std::vector<std::string> args) {
        testing::ChildOptions options;
        options.working_directory = dir.string();
        const auto result = testing::run_child("/usr/bin/openssl", args, options);
        return result.exit_code == 0;
    };
    // Clients check the host against subjectAltName, so both the name and the loopback address are
    // listed. The extensions come from a file because signing a request does not copy them from it
    // by default.
    testing::write_file((dir / "server.ext").string(),
                        "basicConstraints=CA:FALSE\n"
                        "keyUsage=digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\n"
                        "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // Three steps, each needing the files of the one before: a self-signed CA, a server key with
    // its signing request, then the certificate signed by the CA. The && chain stops at the first
    // failure. -nodes leaves the keys without a passphrase, so nothing waits for one to be typed.
    const bool made =
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                 "/CN=Ostrel e2e test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 "server.key", "-out", "server.csr", "-subj", "/CN=localhost"}) &&
        openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
    if (!made) return std::nullopt;
    return ca;
}

Nginx::Nginx(const fs::path& root, const fs::path& state_dir, NginxOptions options,
             std::optional<int> port)
    : root_(root), state_dir_(state_dir) {
    fs::create_directories(state_dir_);
    std::vector<std::string> args{"start", root.string(), state_dir_.string(), "--access-log"};
    if (options.tls) {
        args.insert(args.end(), {"--tls", options.tls->server_certificate.string(),
                                 options.tls->server_key.string()});
    }
    if (options.http2) args.push_back("--http2");
    if (!options.limit_rate.empty()) args.insert(args.end(), {"--limit-rate", options.limit_rate});
    if (port) args.insert(args.end(), {"--port", std::to_string(*port)});
    testing::ChildOptions child;
    child.timeout = kPatience;
    const auto started = testing::run_child(kServe, args, child);
    // The script's error output and nginx's own log are joined into failure_ before stop() clears
    // up whatever was partly started. base_url_ stays empty, which is how callers notice.
    if (started.exit_code != 0) {
        failure_ = started.err + slurp(state_dir_ / "error.log");
        stop();
        return;
    }
    base_url_ = started.out.substr(0, started.out.find('\n'));

    // nginx was started by a script that has ended, so it is no child of ours: a guard that
    // outlives a crash of this process stops it when the pipe's last writer (this process) goes.
    int fds[2];
    // Close-on-exec keeps the write end out of other programs started later; a copy held there
    // would keep the guard waiting after this process is gone.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    guard_pipe_ = fds[1];
    SpawnOptions guard;
    // Nothing is written to the pipe, so the shell's read blocks until the write end closes and
    // then the shell turns into the stop command.
    guard.args = {"/bin/sh", "-c",
                  "read _ <&" + std::to_string(fds[0]) + "; exec '" + kServe + "' stop '" +
                      state_dir_.string() + "'"};
    guard.env = {{"PATH", "/usr/bin:/bin"}};
    // Only the read end is kept in the guard. Its inherited copy of the write end is closed in
    // spawn(); otherwise the guard would hold its own pipe open and not see it end.
    guard.keep_fd = fds[0];
    // The guard must not receive the parent-death signal, since the death of this process is the
    // moment it has to act.
    guard_ = std::make_unique<Process>(guard, Lifetime::OutlivesTest);
    ::close(fds[0]);
}

Nginx::~Nginx() {
    stop();
}

// Closing the pipe wakes the guard, which runs the stop command once more, so it has to happen
// before the wait. Waiting for the guard to finish keeps its late stop from hitting a server
// started afterwards on the same state directory. A repeated call finds no pipe and no guard and
// only runs the script again.
void Nginx::stop() {
    testing::ChildOptions child;
    child.timeout = kPatience;
    testing::run_child(kServe, {"stop", state_dir_.string()}, child);
    if (guard_pipe_ >= 0) {
        ::close(guard_pipe_);
        guard_pipe_ = -1;
    }
    if (guard_) {
        guard_->wait_exit(kPatience);
        guard_.reset();
    }
}

std::vector<std::string> Nginx::access_log() const {
    std::vector<std::string> lines;
    std::istringstream in(slurp(state_dir_ / "access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The line part "GET /downloads/a HTTP/1.1" 200 512 becomes that path, status 200 and 512 bytes.
// Lines of other methods do not match and are left out.
std::vector<Nginx::Served> Nginx::requests() const {
    static const std::regex request(R"re("GET ([^ ]+) HTTP/[0-9.]+" ([0-9]+) ([0-9]+) )re");
    std::vector<Served> served;
    for (const std::string& line : access_log()) {
        std::smatch match;
        // scripts/serve asks for "/" to see that nginx is up.
        if (std::regex_search(line, match, request) && match[1] != "/") {
            served.push_back({match[1], std::stoi(match[2]), std::stoull(match[3])});
        }
    }
    return served;
}

// Entries with the same connection number shared one connection, which lets a test see reuse. The
// probe for "/" is left out here too.
std::vector<Nginx::Carried> Nginx::connections() const {
    // "{connection} {request on it} {protocol} "{request line}" {status} {body bytes}"
    static const std::regex line_format(
        R"re(^([0-9]+) [0-9]+ (HTTP/[0-9.]+) "GET ([^ ]+) [^"]*" ([0-9]+) )re");
    std::vector<Carried> carried;
    std::istringstream in(slurp(state_dir_ / "connections.log"));
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_search(line, match, line_format) && match[3] != "/") {
            carried.push_back({std::stoull(match[1]), match[2], match[3], std::stoi(match[4])});
        }
    }
    return carried;
}

// Other statuses, such as 206 for a partial answer or 404, are not counted as served.
std::vector<std::string> Nginx::served_paths() const {
    std::vector<std::string> paths;
    for (const Served& s : requests()) {
        if (s.status == 200) paths.push_back(s.path);
    }
    return paths;
}

std::vector<Nginx::Served> Nginx::requests_by_file() const {
    // The live tree and the objects are hard links into the publisher's store: an object and the
    // file it holds share an inode.
    std::map<std::pair<dev_t, ino_t>, std::string> by_inode;
    const fs::path live = root_ / "downloads";
    std::error_code error;
    // With the error code overloads a missing or unreadable tree ends the walk instead of
    // throwing; paths not found in the map then keep their object URLs.
    for (auto it = fs::recursive_directory_iterator(live, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string relative = it->path().lexically_relative(live).string();
        // Only these two directories at the top of the tree are passed over. Walking them would
        // enter the same inodes under their stored names and could hide the live ones.
        if (relative == "objects" || relative == "releases") {
            it.disable_recursion_pending();
            continue;
        }
        struct stat info {};
        if (it->is_regular_file() && ::stat(it->path().c_str(), &info) == 0) {
            // emplace keeps the first name seen for an inode, so live files sharing one inode are
            // all reported under a single one of their names.
            by_inode.emplace(std::make_pair(info.st_dev, info.st_ino), "/downloads/" + relative);
        }
    }
    std::vector<Served> served = requests();
    for (Served& s : served) {
        struct stat info {};
        // The leading slash is cut off because joining an absolute path would replace root_
        // instead of extending it.
        if (s.path.rfind("/downloads/objects/", 0) != 0 ||
            ::stat((root_ / s.path.substr(1)).c_str(), &info) != 0) {
            continue;
        }
        // Inode numbers are unique only within one file system, so the device is part of the key.
        const auto found = by_inode.find({info.st_dev, info.st_ino});
        if (found != by_inode.end()) s.path = found->second;
    }
    return served;
}

std::vector<std::string> Nginx::served_files() const {
    std::vector<std::string> files;
    for (const Served& s : requests_by_file()) {
        if (s.status == 200) files.push_back(s.path);
    }
    return files;
}

std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(slurp(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void PlayerSuite::set_up_player(const std::string& name, std::initializer_list<const char*> more) {
    // If the display is missing this returns before scratch_ is made, which TearDown has to allow
    // for.
    ASSERT_NO_FATAL_FAILURE(XvfbSuite::SetUp());
    scratch_ = std::make_unique<ScratchDir>(name);
    for (const char* sub : {"home", "root", "site", "records"}) {
        fs::create_directories(dir() / sub);
    }
    for (const char* sub : more) fs::create_directories(dir() / sub);
    write_stand_in_desktop_tools(dir() / "bin", records());
}

// The launcher goes first so that it cannot start another client. The client's pid file and
// nginx's state are still needed to stop them, so the scratch directory goes last. After a failed
// setup scratch_ is null and records() must not be called.
void PlayerSuite::TearDown() {
    launcher_.reset();
    if (scratch_) stop_client();
    nginx_.reset();
    scratch_.reset();
}

// An empty or missing pid file means no client ran, and nothing is signalled. Removing both
// records keeps a second call from signalling an old pid that may since belong to another process,
// and lets the next client's arguments be told from the last one's.
void PlayerSuite::stop_client() {
    const std::string client_pid = slurp(records() / "client.pid");
    if (!client_pid.empty()) ::kill(std::stoi(client_pid), SIGKILL);
    fs::remove(records() / "client.pid");
    fs::remove(records() / "client.args");
}

std::map<std::string, std::string> PlayerSuite::player_env(
    const std::string& update_url, const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> env{
        {"DISPLAY", xvfb_->display()},
        {"HOME", (dir() / "home").string()},
        {"PATH", (dir() / "bin").string() + ":/usr/bin:/bin"},
        {"OSTREL_INSTALL_ROOT", root().string()},
        {"OSTREL_UPDATE_URL", update_url},
    };
    // Assigned after the defaults, so an entry with the same name replaces the default.
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
}

void PlayerSuite::start_launcher(std::vector<std::string> args, const std::string& update_url,
                                 const std::map<std::string, std::string>& extra) {
    SpawnOptions options;
    options.args = std::move(args);
    options.env = player_env(update_url, extra);
    options.output = dir() / "launcher.out";
    // The new launcher starts before the assignment destroys the previous one, so the two overlap
    // briefly; reset launcher_ first if that matters.
    launcher_ = std::make_unique<Process>(options);
    // This only shows that the fork worked. A program that could not be run is seen later as exit
    // code 127.
    ASSERT_TRUE(launcher_->started());
}

}  // namespace ostrel::e2e
