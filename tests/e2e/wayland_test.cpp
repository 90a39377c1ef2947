// One smoke run of the launcher on a Wayland compositor: weston with its headless backend and GL
// renderer, the launcher with WAYLAND_DISPLAY and no DISPLAY, started by a link against a release
// served by nginx.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "e2e/support/e2e_support.h"
#include "support/child.h"

using namespace std::chrono_literals;
using namespace ostrel::e2e;

namespace {

TEST(WaylandTest, link_start_installs_and_starts_the_client_under_a_headless_compositor) {
    ScratchDir dir("wayland");
    const Weston weston(dir / "run", dir / "weston.log");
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
    eventually(
        [&] { return recorded_arguments(dir / "client.args").has_value() || launcher.poll(); },
        20s);

    if (launcher.exit_code() == 128 + SIGSEGV) {
        // Diagnosed rather than assumed: the crash counts as the known one only when the
        // compositor really offers no seat.
        ostrel::testing::ChildOptions info;
        info.env =
            std::map<std::string, std::string>{{"WAYLAND_DISPLAY", weston.socket()},
                                               {"XDG_RUNTIME_DIR", weston.runtime_dir().string()}};
        info.timeout = 10s;
        const auto globals = ostrel::testing::run_child("/usr/bin/weston-info", {}, info);
        ASSERT_EQ(globals.exit_code, 0) << globals.err;
        ASSERT_EQ(globals.out.find("'wl_seat'"), std::string::npos)
            << "the launcher crashed on a compositor that does offer a seat";
        GTEST_SKIP() << "weston's headless backend offers no wl_seat, and this SDL's Wayland "
                        "driver writes through the missing seat in SDL_Init (Wayland_InitMouse) "
                        "and crashes; EGL itself works there (weston-simple-egl draws)";
    }

    ASSERT_EQ(recorded_arguments(dir / "client.args"), std::vector<std::string>{link})
        << slurp(dir / "launcher.out");
    EXPECT_EQ(launcher.wait_exit(5s), 0);
    EXPECT_EQ(slurp(dir / "root/ostrel-client"), slurp(source.client));
    EXPECT_TRUE(harness_log_is_well_formed(dir / "shots"));
}

}  // namespace
