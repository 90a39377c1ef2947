// The launcher updating itself, as a player meets it: a release published with a launcher build
// (a stand-in script answering --version), a link start from the desktop, and an old download of
// the launcher started again afterwards.

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e_support.h"

namespace ostrel::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kLink = "ostrel://join/room-9";

class SelfUpdateTest : public PlayerSuite {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_player("self-update", {"builds"})); }

    fs::path copy() const { return root() / "ostrel-loader"; }
    std::string run_log() const { return slurp(dir() / "home/.local/state/ostrel/loader.log"); }

    // Publishes a client and `loader_script` as the release's launcher build, and serves it; a
    // later call replaces the release in place.
    void publish_and_serve(const std::string& loader_script) {
        const fs::path loader = dir() / "builds" / "ostrel-loader";
        {
            std::ofstream out(loader);
            out << loader_script;
        }
        fs::permissions(loader, fs::perms(0755));
        const ReleaseSource source = write_release_source(
            dir() / "src", "ostrel-client-1.0.0", stand_in_client(records()), {{"a.pak", "A"}});
        const auto published = publish_release("1.0.0", source, dir() / "site",
                                               {"--loader", loader.string(), "--replace"});
        ASSERT_EQ(published.exit_code, 0) << published.err;
        nginx_.reset();  // one server per state directory
        nginx_ = std::make_unique<Nginx>(dir() / "site", dir() / "nginx");
        ASSERT_FALSE(nginx_->base_url().empty()) << nginx_->failure();
    }

    // Starts `program` with the link as a browser would and waits for it to start the client and
    // end; its exit status.
    std::optional<int> link_start(const std::string& program) {
        fs::remove(records() / "client.args");
        start_launcher({program, kLink}, nginx_->base_url());
        if (!launcher_ || !launcher_->started()) return std::nullopt;
        EXPECT_TRUE(eventually(
            [&] { return recorded_arguments(records() / "client.args").has_value(); }, kPatience))
            << slurp(dir() / "launcher.out");
        return launcher_->wait_exit(kPatience);
    }
};

TEST_F(SelfUpdateTest, link_start_installs_the_releases_launcher_and_an_old_download_leaves_it) {
    const std::string build = "#!/bin/sh\necho 'ostrel-loader 99.0.0'\n";
    ASSERT_NO_FATAL_FAILURE(publish_and_serve(build));

    EXPECT_EQ(link_start(kLauncher), 0);
    EXPECT_EQ(recorded_arguments(records() / "client.args"), std::vector<std::string>{kLink});
    // Placed before the process ended, although the client was started first.
    EXPECT_EQ(slurp(copy()), build);
    EXPECT_NE(run_log().find("launcher update: installed ostrel-loader 99.0.0"), std::string::npos)
        << run_log();
    // Menu and link starts reach the copy, so the next one runs the new build.
    const std::string entry = slurp(dir() / "home/.local/share/applications/ostrel.desktop");
    EXPECT_NE(entry.find("Exec=\"" + copy().string() + "\" %u"), std::string::npos) << entry;

    // The old launcher, started again from where it was downloaded, keeps the update's copy and
    // registers it, and the client still starts.
    EXPECT_EQ(link_start(kLauncher), 0);
    EXPECT_EQ(slurp(copy()), build);
    EXPECT_EQ(slurp(dir() / "home/.local/share/applications/ostrel.desktop"), entry);
}

// A build that passes its digest but does not run properly on the player's machine (the
// stand-ins answer correctly only where the release was published, without an install root in
// their environment) is not installed; the client starts all the same.
TEST_F(SelfUpdateTest, build_that_fails_its_check_here_is_not_installed_and_the_client_starts) {
    struct Case {
        const char* name;
        std::string on_the_players_machine;
        std::string why;
    };
    for (const Case& c : {
             Case{"answers another version", "echo 'ostrel-loader 98.0.0'",
                  "it is version 98.0.0, the release names 99.0.0"},
             Case{"exits 1", "exit 1", "--version ended with status 1"},
         }) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(
            publish_and_serve("#!/bin/sh\nif [ -n \"$OSTREL_INSTALL_ROOT\" ]; then " +
                              c.on_the_players_machine + "; fi\necho 'ostrel-loader 99.0.0'\n"));

        EXPECT_EQ(link_start(kLauncher), 0);
        EXPECT_EQ(recorded_arguments(records() / "client.args"), std::vector<std::string>{kLink});
        // The start-up copy of the running launcher stays the copy.
        EXPECT_EQ(slurp(copy()), slurp(kLauncher));
        EXPECT_NE(run_log().find("launcher update: ostrel-loader 99.0.0 not installed: " + c.why),
                  std::string::npos)
            << run_log();
        const std::string client_pid = slurp(records() / "client.pid");
        if (!client_pid.empty()) ::kill(std::stoi(client_pid), SIGKILL);
        fs::remove(records() / "client.pid");
    }
}

}  // namespace
}  // namespace ostrel::e2e
