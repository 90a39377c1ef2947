// Two launchers on one install root, as a player gets them with a second click on a game link or
// on the menu entry while the first is still open. The second start must hand what it was
// started with to the first and leave, and the installation must come out as one launcher alone
// would leave it: one download, a whole client, no transient files, every link at a client.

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
#include <vector>

#include "e2e/support/e2e_support.h"
#include "install/scratch.h"
#include "support/test_server.h"

using namespace std::chrono_literals;
using namespace ostrel::e2e;

namespace {

// Also part of the published client's file name, "ostrel-client-3.1.0", which is the path
// client_downloads() counts; the installed copy is plain "ostrel-client".
const std::string kVersion = "3.1.0";
// Compared with status.log and with the width of the drawn status line, so it has to match the
// launcher's own wording to the letter, ellipsis included.
const std::string kWaitingText = "Another launcher is working on this installation\u2026";
const std::string kWaitingNextStep =
    "This window goes on by itself once the other launcher has finished. To go on now, close the "
    "other Ostrel window.";

// A client that appends the link it was started with to `record`, one line per start, and ends.
std::string link_recording_client(const fs::path& record, std::size_t padding) {
    // The script exits before the padding, so the shell never reaches those lines and the size
    // does not change what the client does.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\nexit 0\n";
    // One filler line is 81 bytes. For 1 MiB (1048576) the loop adds 12945 of them, 1048545 bytes,
    // and the remaining 31 bytes become newlines, so exactly `padding` bytes are added to the
    // script.
    const std::string line = "# " + std::string(78, 'x') + "\n";
    for (; padding >= line.size(); padding -= line.size()) script += line;
    return script + std::string(padding, '\n');
}

// Puts one release behind a throttled server and lets a test run several launchers side by side.
// They share the install root and the runtime directory unless a test overrides them, and the
// tests judge the outcome by the links the client recorded, the server's request list and the
// files left in the root.
class InstanceTest : public PlayerSuite {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_player("instance", {"other-root", "run", "shots"}));
        // XDG_RUNTIME_DIR has to be accessible to its owner alone, so the mode is set outright
        // instead of being left to the umask.
        fs::permissions(dir() / "run", fs::perms::owner_all);

        // 1 MiB at 512 KiB a second: a first install lasts some two seconds.
        client_ = link_recording_client(links(), 1024 * 1024);
        const ReleaseSource source = write_release_source(
            dir() / "src", "ostrel-client-" + kVersion, client_, {{"levels.pak", "levels"}});
        const auto published = publish_release(kVersion, source, dir() / "site");
        ASSERT_EQ(published.exit_code, 0) << published.err;
        NginxOptions slow;
        slow.limit_rate = "512k";
        nginx_ = std::make_unique<Nginx>(dir() / "site", dir() / "nginx", slow);
        ASSERT_FALSE(nginx_->base_url().empty()) << nginx_->failure();
    }

    void TearDown() override {
        // The launchers go first, while the server and the display they use are still there.
        launchers_.clear();
        PlayerSuite::TearDown();
    }

    fs::path links() const { return dir() / "records/links"; }

    // Starts one more launcher and returns a reference that stays valid as others are added,
    // because launchers_ holds pointers and growing it does not move the processes. A failed start
    // is reported with EXPECT, since ASSERT cannot be used in a function that returns a value.
    Process& start(const std::vector<std::string>& args,
                   std::map<std::string, std::string> extra = {}) {
        // try_emplace keeps a value the caller passed in `extra`; otherwise the launchers share
        // this directory, where the owner's socket appears.
        extra.try_emplace("XDG_RUNTIME_DIR", (dir() / "run").string());
        SpawnOptions options;
        options.args = {kLauncher};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.env = player_env(nginx_->base_url(), extra);
        options.output = dir() / "launchers.out";
        launchers_.push_back(std::make_unique<Process>(options));
        EXPECT_TRUE(launchers_.back()->started());
        return *launchers_.back();
    }

    // The windows on the display, top-most first.
    std::vector<std::string> stacking() const {
        std::vector<std::string> ids;
        std::istringstream out(
            run_on_display(xvfb_->display(), {"xwininfo", "-root", "-children"}).out);
        for (std::string line; std::getline(out, line);) {
            if (line.find("\"Ostrel\"") == std::string::npos) continue;
            std::istringstream words(line);
            std::string id;
            words >> id;
            // xwininfo prints ids in hex and xdotool in decimal, so they are converted to compare
            // equal to window_of(): 0x1400003 becomes "20971523".
            ids.push_back(std::to_string(std::stoul(id, nullptr, 16)));
        }
        return ids;
    }

    // Gives the decimal id of the launcher's visible window, or nothing while there is none, so it
    // can be polled. --all makes xdotool require both the pid and the name; without it a window
    // matching either would do, such as another launcher's.
    std::optional<std::string> window_of(const Process& launcher) const {
        const auto found = run_on_display(xvfb_->display(),
                                          {"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                           std::to_string(launcher.pid()), "--name", "^Ostrel$"});
        if (found.exit_code != 0 || found.out.empty()) return std::nullopt;
        return found.out.substr(0, found.out.find('\n'));
    }

    // Counts requests, not distinct files, so a client fetched twice gives 2.
    int client_downloads() const {
        const auto served = nginx_->served_files();
        return static_cast<int>(
            std::count(served.begin(), served.end(), "/downloads/ostrel-client-" + kVersion));
    }

    void expect_whole_installation() const {
        // Compared inside EXPECT_TRUE so that a mismatch does not print the client's megabyte of
        // script.
        EXPECT_TRUE(slurp(root() / "ostrel-client") == client_) << "the client is not whole";
        EXPECT_EQ(slurp(root() / "assets/levels.pak"), "levels");
        for (const auto& entry : fs::recursive_directory_iterator(root())) {
            const std::string ext = entry.path().extension().string();
            EXPECT_TRUE(ext != ".download" && ext != ".old") << entry.path();
        }
    }

    // The client's exact bytes as published, kept to compare with the installed file.
    std::string client_;
    std::vector<std::unique_ptr<Process>> launchers_;
};

TEST_F(InstanceTest, second_link_during_a_first_install_is_handed_over_and_downloaded_once) {
    Process& first = start({"ostrel://join/room-1"});
    const auto first_started = Clock::now();
    // The temporary file appearing is the sign that the client's download has begun.
    ASSERT_TRUE(eventually(
        [&] {
            return fs::exists(ostrel::scratch_names(root(), root() / "ostrel-client").temporary);
        },
        kPatience))
        << slurp(dir() / "launchers.out");
    // Places the second start about midway through the two-second download, so the first launcher
    // is still installing when the link arrives.
    std::this_thread::sleep_until(first_started + 1s);

    Process& second = start({"ostrel://join/room-2"});
    EXPECT_EQ(second.wait_exit(kPatience), 0);
    EXPECT_FALSE(first.poll()) << "the first launcher ended before the install did";
    EXPECT_FALSE(fs::exists(links())) << "a client started before the install was done";

    ASSERT_EQ(first.wait_exit(kPatience), 0) << slurp(dir() / "launchers.out");
    // The link that came last replaced the one still waiting for the install.
    EXPECT_EQ(lines_of(links()), std::vector<std::string>{"ostrel://join/room-2"});
    EXPECT_EQ(client_downloads(), 1);
    expect_whole_installation();
    // The start that only handed its link over is in the run log too, for support to see.
    const auto log = lines_of(dir() / "home/.local/state/ostrel/loader.log");
    const auto starts = std::count_if(log.begin(), log.end(), [](const std::string& line) {
        return line.find("start: ") != std::string::npos &&
               line.find("link given (20 bytes)") != std::string::npos;
    });
    EXPECT_EQ(starts, 2) << slurp(dir() / "home/.local/state/ostrel/loader.log");
}

TEST_F(InstanceTest, second_start_without_a_link_raises_the_first_window_and_exits) {
    Process& first = start({});
    std::optional<std::string> first_window;
    ASSERT_TRUE(
        eventually([&] { return (first_window = window_of(first)).has_value(); }, kPatience));
    // A launcher of another installation opens on top of it.
    Process& other = start({}, {{"OSTREL_INSTALL_ROOT", (dir() / "other-root").string()}});
    std::optional<std::string> other_window;
    ASSERT_TRUE(
        eventually([&] { return (other_window = window_of(other)).has_value(); }, kPatience));
    // The first window must be seen underneath before the next start; otherwise the check for
    // raising could pass with nothing having been raised.
    ASSERT_TRUE(eventually(
        [&] {
            const auto order = stacking();
            return order.size() == 2 && order.front() == *other_window;
        },
        kPatience));

    EXPECT_EQ(start({}).wait_exit(kPatience), 0);
    // Expecting two windows also shows that the third start left none of its own behind.
    EXPECT_TRUE(eventually(
        [&] {
            const auto order = stacking();
            return order.size() == 2 && order.front() == *first_window;
        },
        kPatience))
        << "the first window was not raised";
    // Being raised must not end the first launcher: it was given no link and stays open.
    EXPECT_FALSE(first.poll());
}

TEST_F(InstanceTest, start_while_the_owner_is_stopped_waits_for_it_then_runs) {
    Process& first = start({"ostrel://join/room-1"});
    ASSERT_TRUE(eventually(
        [&] {
            return fs::exists(ostrel::scratch_names(root(), root() / "ostrel-client").temporary);
        },
        kPatience))
        << slurp(dir() / "launchers.out");
    // Stopped in the middle of its download, the owner is alive but cannot answer, which is
    // neither a working owner nor a dead one.
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);

    // The shot directory is given to the second launcher alone, so the frames and logs read below
    // cannot come from the first.
    Process& second =
        start({"ostrel://join/room-2"}, {{"OSTREL_SHOT_DIR", (dir() / "shots").string()}});
    // The text is recognised by its drawn width: a frame counts when the ink of its status line is
    // as wide as kWaitingText at the status text size.
    const auto waiting = frame_where(
        dir() / "shots",
        [](const Frame& f) {
            return ink_matches_text(f.status_line_ink_width(), kWaitingText, kStatusTextSize);
        },
        kPatience);
    EXPECT_TRUE(waiting.has_value()) << "no frame shows that the second launcher waits";
    // The status line says why it waits, once; the panel says what comes next.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir() / "shots/panel.log"); }));
    EXPECT_EQ(lines_of(dir() / "shots/panel.log").front(), kWaitingNextStep);
    EXPECT_EQ(lines_of(dir() / "shots/status.log").front(), kWaitingText);
    // While the owner is stopped the second launcher neither gives up nor starts a client by
    // itself.
    EXPECT_FALSE(second.poll());
    EXPECT_FALSE(fs::exists(links()));

    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    ASSERT_EQ(first.wait_exit(kPatience), 0) << slurp(dir() / "launchers.out");
    ASSERT_EQ(second.wait_exit(kPatience), 0) << slurp(dir() / "launchers.out");
    // Each link reached a client once: the stopped owner, woken, did not take the second one.
    EXPECT_EQ(lines_of(links()),
              (std::vector<std::string>{"ostrel://join/room-1", "ostrel://join/room-2"}));
    // One download for two launchers: the second used the client the first had installed.
    EXPECT_EQ(client_downloads(), 1);
    expect_whole_installation();
}

TEST_F(InstanceTest, socket_left_by_a_killed_owner_is_taken_over_by_the_next) {
    Process& killed = start({});
    ASSERT_TRUE(eventually([&] { return window_of(killed).has_value(); }, kPatience));
    // Lists whatever is in the runtime directory, which starts out empty, so a count of one stands
    // for the owner's socket.
    const auto sockets = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir() / "run"))
            found.push_back(entry.path());
        return found;
    };
    ASSERT_EQ(sockets().size(), 1U);
    ::kill(killed.pid(), SIGKILL);
    // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
    ASSERT_EQ(killed.wait_exit(kPatience), 128 + SIGKILL);
    // SIGKILL cannot be caught, so the launcher had no chance to remove its socket and the next
    // start finds a file nobody listens on.
    ASSERT_EQ(sockets().size(), 1U);

    Process& owner = start({});
    // Waiting for the window lets this launcher settle in as owner before the start with a link;
    // started together, either could become the owner.
    ASSERT_TRUE(eventually([&] { return window_of(owner).has_value(); }, kPatience));
    EXPECT_EQ(start({"ostrel://join/room-3"}).wait_exit(kPatience), 0);
    ASSERT_EQ(owner.wait_exit(kPatience), 0) << slurp(dir() / "launchers.out");
    // A single entry shows that the link reached the new owner through the replaced socket and
    // that the launcher handing it over started no client itself.
    EXPECT_EQ(lines_of(links()), std::vector<std::string>{"ostrel://join/room-3"});
    expect_whole_installation();
}

}  // namespace
