// One smoke run of the launcher on a Wayland compositor: weston nested in Xvfb, the launcher with
// WAYLAND_DISPLAY and no DISPLAY (so it cannot fall back to X11), started by a link against a
// release served by nginx.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/support/e2e_support.h"

using namespace std::chrono_literals;
using namespace ostrel::e2e;

namespace {

TEST(WaylandTest, link_start_installs_and_starts_the_client_natively_on_wayland) {
    ScratchDir dir("wayland");
    // Locals are destroyed in reverse order, so declaring the X display first keeps it alive until
    // the compositor nested in it is gone.
    const Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty());
    const Weston weston(xvfb.display(), dir / "run", dir / "weston.log");
    ASSERT_FALSE(weston.socket().empty()) << slurp(dir / "weston.log");

    const ReleaseSource source =
        write_release_source(dir / "src", "ostrel-client-1.0.0", stand_in_client(dir.path()),
                             {{"levels.pak", std::string(2000, 'L')}});
    ASSERT_EQ(publish_release("1.0.0", source, dir / "site").exit_code, 0);
    const Nginx nginx(dir / "site", dir / "nginx");
    ASSERT_FALSE(nginx.base_url().empty()) << nginx.failure();
    write_stand_in_desktop_tools(dir / "bin", dir.path());
    for (const char* sub : {"home", "root", "shots"}) fs::create_directories(dir / sub);

    const std::string link = "ostrel://join/wayland";
    SpawnOptions options;
    options.args = {kLauncher, link};
    options.env = {{"WAYLAND_DISPLAY", weston.socket()},
                   {"XDG_RUNTIME_DIR", weston.runtime_dir().string()},
                   {"HOME", (dir / "home").string()},
                   {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                   {"OSTREL_INSTALL_ROOT", (dir / "root").string()},
                   {"OSTREL_SHOT_DIR", (dir / "shots").string()},
                   {"OSTREL_UPDATE_URL", nginx.base_url()}};
    options.output = dir / "launcher.out";
    Process launcher(options);
    // The wait also ends when the launcher exits, so a failed start does not use up the whole of
    // kPatience. Its result is ignored because the assertion below decides.
    eventually(
        [&] { return recorded_arguments(dir / "client.args").has_value() || launcher.poll(); },
        kPatience);

    // The recorded arguments are an optional: if the client never ran it is empty, compares
    // unequal to the list, and the test fails with the launcher's output.
    ASSERT_EQ(recorded_arguments(dir / "client.args"), std::vector<std::string>{link})
        << slurp(dir / "launcher.out");
    EXPECT_EQ(launcher.wait_exit(kPatience), 0);
    EXPECT_EQ(slurp(dir / "root/ostrel-client"), slurp(source.client));
    EXPECT_TRUE(harness_log_is_well_formed(dir / "shots"));
}

TEST(WaylandTest, compositor_without_a_seat_is_refused_with_an_error_not_a_crash) {
    ScratchDir dir("wayland-seatless");
    const Weston weston("", dir / "run", dir / "weston.log");
    ASSERT_FALSE(weston.socket().empty()) << slurp(dir / "weston.log");
    fs::create_directories(dir / "home");

    SpawnOptions options;
    options.args = {kLauncher};
    options.env = {{"WAYLAND_DISPLAY", weston.socket()},
                   {"XDG_RUNTIME_DIR", weston.runtime_dir().string()},
                   {"HOME", (dir / "home").string()},
                   {"PATH", "/usr/bin:/bin"},
                   {"OSTREL_INSTALL_ROOT", (dir / "root").string()},
                   {"OSTREL_UPDATE_URL", "http://127.0.0.1:9"}};
    options.output = dir / "launcher.out";
    Process launcher(options);
    // A process killed by a signal is reported as 128 plus the signal number, so a segmentation
    // fault would give 139; exactly 1 means the launcher ended by itself.
    EXPECT_EQ(launcher.wait_exit(kPatience), 1);
    // With a start position of 0, rfind can match only at the very beginning, so any output ahead
    // of "Error: " fails the check.
    EXPECT_EQ(slurp(dir / "launcher.out").rfind("Error: ", 0), 0U) << slurp(dir / "launcher.out");
}

}  // namespace
