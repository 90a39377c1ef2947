// Start-up of the real launcher program: browse mode, the install root, the copy of itself and the
// desktop registration, with stand-in desktop tools that record what they receive. Without a
// display the window cannot open, which ends each normal start right after the part under test.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "settings/settings.h"
#include "support/child.h"

namespace fs = std::filesystem;
using ostrel::testing::ChildOptions;
using ostrel::testing::run_child;
using ostrel::testing::write_script;

namespace {

const std::string kLauncher = OSTREL_BINARY_DIR "/ostrel-loader";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ostrel-startup-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "downloads");
        // The launcher as a player would have it: a file in a download folder.
        fs::copy_file(kLauncher, dir_ / "downloads/ostrel-loader");
        for (const char* tool : {"xdg-open", "xdg-mime", "update-desktop-database"}) {
            const std::string record = (dir_ / (std::string(tool) + ".args")).string();
            write_script((dir_ / "bin" / tool).string(),
                         "sleep 0.2\n: > '" + record +
                             ".tmp'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record +
                             ".tmp'; done\nmv '" + record + ".tmp' '" + record + "'\n");
        }
        env_ = {{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
                {"HOME", (dir_ / "home").string()},
                {"OSTREL_UPDATE_URL", "http://127.0.0.1:9"}};
    }
    void TearDown() override { fs::remove_all(dir_); }

    ostrel::testing::ChildResult launch(const fs::path& program,
                                        std::vector<std::string> args = {}) {
        ChildOptions options;
        options.env = env_;
        options.working_directory = dir_.string();
        options.timeout = std::chrono::seconds(60);
        return run_child(program.string(), args, options);
    }

    fs::path root() const { return dir_ / "home/.local/share/ostrel"; }
    fs::path entry() const { return dir_ / "home/.local/share/applications/ostrel.desktop"; }

    // Only a safety net: the tools run detached, and a busy machine may start them late.
    static bool wait_for(const fs::path& p) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(p) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return fs::exists(p);
    }

    fs::path dir_;
    std::map<std::string, std::string> env_;
};

TEST_F(StartupTest, browse_opens_exactly_the_arcade_and_leaves_no_trace) {
    const auto result = launch(dir_ / "downloads/ostrel-loader", {"--browse", "ostrel://ignored"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    ASSERT_TRUE(wait_for(dir_ / "xdg-open.args"));
    // The update URL points elsewhere; browsing still goes to the arcade.
    EXPECT_EQ(slurp(dir_ / "xdg-open.args"), std::string(ostrel::arcade_base_url()) + "\n");
    EXPECT_FALSE(fs::exists(dir_ / "home/.local"));
    EXPECT_FALSE(fs::exists(dir_ / "xdg-mime.args"));
}

TEST_F(StartupTest, browse_without_xdg_open_still_exits_quietly) {
    env_["PATH"] = (dir_ / "home").string();
    const auto result = launch(dir_ / "downloads/ostrel-loader", {"--browse"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out + result.err, "");
}

TEST_F(StartupTest, normal_start_copies_itself_registers_and_reports_a_missing_display) {
    const auto result = launch(dir_ / "downloads/ostrel-loader", {"ostrel://join/42"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err.rfind("Error: ", 0), 0U) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);

    const fs::path copy = root() / "ostrel-loader";
    EXPECT_EQ(slurp(copy), slurp(kLauncher));
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755U);

    EXPECT_EQ(slurp(entry()), "[Desktop Entry]\nType=Application\nName=Ostrel\nExec=\"" +
                                  copy.string() +
                                  "\" "
                                  "%u\nIcon=ostrel\nTerminal=false\nCategories=Game;\nMimeType=x-"
                                  "scheme-handler/ostrel;\n");
    // Both tools had finished before the launcher went on: their records exist at exit.
    EXPECT_EQ(slurp(dir_ / "xdg-mime.args"), "default\nostrel.desktop\nx-scheme-handler/ostrel\n");
    EXPECT_EQ(slurp(dir_ / "update-desktop-database.args"),
              (dir_ / "home/.local/share/applications").string() + "\n");
}

TEST_F(StartupTest, start_from_the_copy_makes_no_new_copy) {
    launch(dir_ / "downloads/ostrel-loader");
    const fs::path copy = root() / "ostrel-loader";
    struct stat before {};
    ASSERT_EQ(::stat(copy.c_str(), &before), 0);
    fs::remove(entry());
    launch(copy);
    struct stat after {};
    ASSERT_EQ(::stat(copy.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_NE(slurp(entry()).find("Exec=\"" + copy.string() + "\" %u\n"), std::string::npos);
}

TEST_F(StartupTest, install_root_with_blank_quote_and_percent_gives_a_working_entry) {
    // Blanks and quotes are escaped in the entry; a '%' would be dropped by GLib-based desktops,
    // so such a root is registered through the link under HOME.
    const fs::path quoted_root = dir_ / "My \"Games\"";
    env_["OSTREL_INSTALL_ROOT"] = quoted_root.string();
    launch(dir_ / "downloads/ostrel-loader");
    ASSERT_TRUE(fs::exists(quoted_root / "ostrel-loader"));
    EXPECT_NE(slurp(entry()).find("Exec=\"" + dir_.string() +
                                  "/My \\\\\"Games\\\\\"/ostrel-loader\" %u\n"),
              std::string::npos)
        << slurp(entry());

    const fs::path percent_root = dir_ / "My \"Games\" 100%";
    const fs::path link = dir_ / "home/.local/bin/ostrel-loader";
    env_["OSTREL_INSTALL_ROOT"] = percent_root.string();
    launch(dir_ / "downloads/ostrel-loader");
    ASSERT_TRUE(fs::exists(percent_root / "ostrel-loader"));
    EXPECT_NE(slurp(entry()).find("Exec=\"" + link.string() + "\" %u\n"), std::string::npos)
        << slurp(entry());
    EXPECT_EQ(fs::read_symlink(link), percent_root / "ostrel-loader");
}

TEST_F(StartupTest, without_home_start_up_goes_on_silently) {
    env_.erase("HOME");
    env_["OSTREL_INSTALL_ROOT"] = (dir_ / "root").string();
    const auto result = launch(dir_ / "downloads/ostrel-loader");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err.rfind("Error: ", 0), 0U);
    EXPECT_TRUE(fs::exists(dir_ / "root/ostrel-loader"));
    EXPECT_FALSE(fs::exists(dir_ / "xdg-mime.args"));
}

TEST_F(StartupTest, uncreatable_root_and_missing_tools_do_not_stop_start_up) {
    std::ofstream(dir_ / "file") << "a file where a directory should be";
    env_["OSTREL_INSTALL_ROOT"] = (dir_ / "file/root").string();
    env_["PATH"] = "/nonexistent";
    const auto result = launch(dir_ / "downloads/ostrel-loader", {std::string("\xff\xfe")});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err.rfind("Error: ", 0), 0U);
    // With no copy possible the entry names the program where it lies.
    EXPECT_NE(
        slurp(entry()).find("Exec=\"" + (dir_ / "downloads/ostrel-loader").string() + "\" %u\n"),
        std::string::npos);
}

// A player who starts from the menu never sees stderr: what was wrong with the settings is in the
// run log too, after the start line, which names the server that the settings chose.
TEST_F(StartupTest, settings_warnings_and_the_update_server_reach_the_run_log) {
    env_.erase("OSTREL_UPDATE_URL");
    fs::create_directories(dir_ / "home/.config/ostrel");
    std::ofstream(dir_ / "home/.config/ostrel/loader.conf")
        << "update_url = http://127.0.0.1:9/beta/ # the beta channel\nspeed = 3\n";
    const auto result = launch(dir_ / "downloads/ostrel-loader");
    EXPECT_EQ(result.exit_code, 1);
    const std::string conf = (dir_ / "home/.config/ostrel/loader.conf").string();
    const std::string warning = conf + ":2: unknown key speed; ignored";
    EXPECT_EQ(result.err.rfind("ostrel-loader: " + warning + "\n", 0), 0U) << result.err;
    const std::string log = slurp(dir_ / "home/.local/state/ostrel/loader.log");
    const std::size_t start = log.find(" start: ");
    const std::size_t settings = log.find(" settings: " + warning + "\n");
    EXPECT_NE(log.find("update server http://127.0.0.1:9/beta/, no link\n"), std::string::npos)
        << log;
    EXPECT_NE(settings, std::string::npos) << log;
    EXPECT_LT(start, settings);
}

TEST_F(StartupTest, version_and_help_print_and_touch_nothing) {
    fs::create_directories(dir_ / "root");
    env_["OSTREL_INSTALL_ROOT"] = (dir_ / "root").string();
    // A bad download setting is the install's business: printing the version says nothing of it.
    env_["OSTREL_PARALLEL_DOWNLOADS"] = "lots";
    struct Case {
        std::vector<std::string> args;
        std::string expected;  // a pattern for the whole of standard output
    };
    const std::string version =
        R"(ostrel-loader [0-9]+\.[0-9]+\.[0-9]+( \(commit [0-9a-f]{12}\))?\n)";
    const std::string help = R"(usage: ostrel-loader [\s\S]*OSTREL_UPDATE_URL[\s\S]*)"
                             R"(loader\.conf[\s\S]*here )" +
                             (dir_ / "home/.local/state/ostrel/loader.log").string() + "\n";
    const std::vector<Case> cases = {
        {{"--version"}, version},
        {{"--help"}, help},
        {{"-h"}, help},
        // Only the first argument counts, so a link behind it changes nothing.
        {{"--version", "ostrel://join/1"}, version},
    };
    for (const Case& c : cases) {
        const auto result = launch(dir_ / "downloads/ostrel-loader", c.args);
        EXPECT_EQ(result.exit_code, 0) << c.args[0];
        EXPECT_TRUE(std::regex_match(result.out, std::regex(c.expected, std::regex::ECMAScript)))
            << result.out;
        EXPECT_EQ(result.err, "");
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "home"));
    EXPECT_TRUE(fs::is_empty(dir_ / "root"));
    EXPECT_FALSE(fs::exists(dir_ / "xdg-mime.args"));
    EXPECT_FALSE(fs::exists(dir_ / "xdg-open.args"));
}

}  // namespace
