// A start from a link starts the client while the window is still being made, only when the first
// check found the installation ready, and never once the window has taken over.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/child.h"
#include "support/test_server.h"
#include "window/loader_app.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace ostrel {
namespace {

constexpr const char* kLink = "ostrel://join/7";

class EarlyLaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::path(dir_.path()) / "root";
        fs::create_directories(root_);
        record_ = fs::path(dir_.path()) / "client.args";
    }

    void install_client() const {
        testing::write_script((root_ / "ostrel-client").string(),
                              "printf '%s' \"$1\" > '" + record_.string() + ".tmp'\nmv '" +
                                  record_.string() + ".tmp' '" + record_.string() + "'\n");
    }

    bool client_ran_within(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!fs::exists(record_) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        return fs::exists(record_);
    }

    testing::TempDir dir_;
    fs::path root_;
    fs::path record_;
    SharedState state_ = make_loader_state();
};

TEST_F(EarlyLaunchTest, ready_installation_starts_the_client_with_the_link_once) {
    install_client();
    EarlyLaunch early(state_, root_, kLink);
    state_->set_phase(phase::Ready{.offline = false, .version = "1.0.0"});
    ASSERT_TRUE(client_ran_within(20s));
    EXPECT_EQ(testing::read_file(record_.string()), kLink);
    EXPECT_TRUE(early.take_over().has_value());
    EXPECT_EQ(state_->status.get(), "Launching Ostrel\u2026");
}

// Whatever the order of the watch and the window's take-over, these never start the client early.
TEST_F(EarlyLaunchTest, other_verdicts_a_missing_client_and_a_late_verdict_are_left_to_the_window) {
    struct Case {
        const char* name;
        std::function<void(LoaderState&)> before_take_over;
        bool client_installed;
    };
    const Case cases[] = {
        {"update available",
         [](LoaderState& s) { s.set_phase(phase::UpdateAvailable{.version = "2.0.0"}); }, true},
        {"failed", [](LoaderState& s) { s.set_phase(phase::Failed{.message = "x"}); }, true},
        {"ready without a client",
         [](LoaderState& s) { s.set_phase(phase::Ready{.offline = true, .version = "x"}); }, false},
        {"still checking when the window takes over", [](LoaderState&) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root_ / "ostrel-client");
        if (c.client_installed) install_client();
        state_ = make_loader_state();
        EarlyLaunch early(state_, root_, kLink);
        c.before_take_over(*state_);
        EXPECT_FALSE(early.take_over().has_value());
        // A verdict after the take-over is the window's to act on.
        state_->set_phase(phase::Ready{.offline = false, .version = "1.0.0"});
        EXPECT_FALSE(client_ran_within(100ms));
    }
}

}  // namespace
}  // namespace ostrel
