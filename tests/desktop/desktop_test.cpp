/*
 * Checks how a launcher is registered as the handler of ostrel links on a Linux desktop. The
 * parameterised suite compares the text of the desktop entry for difficult paths. The fixture then
 * runs the whole registration against a temporary HOME, with small scripts in front on PATH, and
 * reads from the files left behind what was written, which tools ran and in what order. The last
 * test uses the installed desktop tools instead and follows a link until it reaches the program.
 */
#include "desktop/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "support/child.h"
#include "support/env.h"

namespace fs = std::filesystem;
using ostrel::testing::ScopedEnv;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison
// instead of throwing.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The line goes in as it is: callers pass the whole "Exec=" line with its quoting already done.
std::string entry_for(const std::string& exec_line) {
    return "[Desktop Entry]\nType=Application\nName=Ostrel\n" + exec_line +
           "\nIcon=ostrel\nTerminal=false\nCategories=Game;\nMimeType=x-scheme-handler/ostrel;\n";
}

struct EntryCase {
    const char* name;
    std::string path;
    std::string exec_line;  // empty: no entry at all
};

class DesktopEntryTextTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(DesktopEntryTextTest, exec_line_quotes_the_path_and_escapes_reserved_characters) {
    // An empty exec_line means that the function has to return no value at all, which differs from
    // returning an empty text.
    const std::optional<std::string> expected =
        GetParam().exec_line.empty() ? std::nullopt
                                     : std::optional<std::string>(entry_for(GetParam().exec_line));
    EXPECT_EQ(ostrel::desktop_entry_text(GetParam().path), expected);
}

// Two layers of escaping meet in Exec. Inside quotes, a quote, dollar, backtick or backslash gets
// a backslash before it, and then the entry's string format doubles each backslash. So a quote
// ends up behind two backslashes, and a single backslash becomes four. A percent sign is doubled
// because it introduces codes such as %u. A byte that is not UTF-8 becomes the replacement
// character, EF BF BD. The case names become part of the test names, so they hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, DesktopEntryTextTest,
    ::testing::Values(EntryCase{"plain", "/home/p/.local/share/ostrel/ostrel-loader",
                                R"(Exec="/home/p/.local/share/ostrel/ostrel-loader" %u)"},
                      EntryCase{"blank", "/home/p/My Games/ostrel-loader",
                                R"(Exec="/home/p/My Games/ostrel-loader" %u)"},
                      EntryCase{"percent", "/g/100%/l", R"(Exec="/g/100%%/l" %u)"},
                      EntryCase{"quote", "/g/a\"b/l", R"(Exec="/g/a\\"b/l" %u)"},
                      EntryCase{"dollar", "/g/$HOME/l", R"(Exec="/g/\\$HOME/l" %u)"},
                      EntryCase{"backtick", "/g/`id`/l", R"(Exec="/g/\\`id\\`/l" %u)"},
                      EntryCase{"backslash", "/g/a\\b/l", R"(Exec="/g/a\\\\b/l" %u)"},
                      EntryCase{"not_utf8", "/g/\xff/l", "Exec=\"/g/\xEF\xBF\xBD/l\" %u"},
                      // A line break would add a key of its own; no other control character
                      // has an escape in the format.
                      EntryCase{"line_break", "/g/odd\nExec=evil/l", ""},
                      EntryCase{"tab", "/g/a\tb/l", ""},
                      EntryCase{"escape",
                                "/g/a\x1b"
                                "b/l",
                                ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Stand-in desktop tools that record their arguments, one line per argument, after a short sleep
// so the test can tell that start-up waited for them.
class RegisterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart. The directory is
        // cleared first in case an earlier process with the same id left one.
        dir_ = fs::temp_directory_path() / ("ostrel-desktop-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "home");
        for (const char* tool : {"xdg-mime", "update-desktop-database"}) add_tool(tool);
        env_.set("HOME", (dir_ / "home").string());
        env_.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
    }
    void TearDown() override { fs::remove_all(dir_); }

    void add_tool(const std::string& name) {
        // Each run overwrites the tool's .args file, whose existence thus shows that the tool ran,
        // and appends a time and the tool's name to the shared "order" file. Both happen after the
        // sleep, so a caller that does not wait finds neither.
        const fs::path script = dir_ / "bin" / name;
        std::ofstream(script)
            << "#!/bin/sh\nsleep 0.2\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \""
            << (dir_ / (name + ".args")).string() << "\"\ndate +%s%N >> \""
            << (dir_ / "order").string() << "\"\necho " << name << " >> \""
            << (dir_ / "order").string() << "\"\n";
        // The stream above is a temporary and is closed at the end of its statement. That matters
        // because Linux refuses to execute a file that is still open for writing.
        fs::permissions(script, static_cast<fs::perms>(0755), fs::perm_options::replace);
    }

    fs::path applications() const { return dir_ / "home/.local/share/applications"; }

    fs::path dir_;
    ScopedEnv env_;
};

TEST_F(RegisterTest, writes_the_entry_and_runs_both_tools_in_order_waiting_for_each) {
    const auto started = std::chrono::steady_clock::now();
    ostrel::register_desktop_entry("/opt/o/ostrel-loader");
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(slurp(applications() / "ostrel.desktop"),
              entry_for(R"(Exec="/opt/o/ostrel-loader" %u)"));
    EXPECT_EQ(slurp(dir_ / "xdg-mime.args"), "default\nostrel.desktop\nx-scheme-handler/ostrel\n");
    EXPECT_EQ(slurp(dir_ / "update-desktop-database.args"), applications().string() + "\n");
    const std::string order = slurp(dir_ / "order");
    // The argument files checked above show that both tools ran; this compares only which name was
    // logged first.
    EXPECT_LT(order.find("xdg-mime"), order.find("update-desktop-database"));
    // Two sleeps of 0.2 s, one after the other. Tools started together, or not waited for, would
    // finish the call sooner.
    EXPECT_GE(elapsed, std::chrono::milliseconds(400));
}

// Menus look the entry's icon up by name in the icon theme, whose per-user place is below HOME.
TEST_F(RegisterTest, the_entry_names_an_icon_that_the_registration_puts_in_the_users_theme) {
    const fs::path icon = dir_ / "home/.local/share/icons/hicolor/scalable/apps/ostrel.svg";
    fs::create_directories(icon.parent_path());
    // An older icon is already in place, so the comparison with the logo below passes only if the
    // registration overwrites it.
    std::ofstream(icon) << "<svg>an older logo</svg>";
    ostrel::register_desktop_entry("/opt/o/ostrel-loader");
    EXPECT_NE(slurp(applications() / "ostrel.desktop").find("\nIcon=ostrel\n"), std::string::npos);
    EXPECT_EQ(slurp(icon), slurp(fs::path(OSTREL_SOURCE_DIR) / "assets/logo.svg"));

    // The packaged launcher's own icon of that name takes over with its entry.
    ostrel::take_over_user_entry(dir_ / "root");
    EXPECT_FALSE(fs::exists(applications() / "ostrel.desktop"));
    EXPECT_FALSE(fs::exists(icon));
}

TEST_F(RegisterTest, a_second_registration_writes_the_same_bytes) {
    ostrel::register_desktop_entry("/opt/o/ostrel-loader");
    const std::string first = slurp(applications() / "ostrel.desktop");
    // The second call finds the entry of the first. Appending to it, or writing anything that
    // varies from call to call, would break the equality.
    ostrel::register_desktop_entry("/opt/o/ostrel-loader");
    EXPECT_EQ(slurp(applications() / "ostrel.desktop"), first);
}

TEST_F(RegisterTest, missing_xdg_mime_still_runs_the_cache_update) {
    fs::remove(dir_ / "bin" / "xdg-mime");
    // Without the system directories an installed xdg-mime cannot step in for the removed one. The
    // other script then finds no sleep or date, but its shell carries on after those failures and
    // still writes its arguments.
    env_.set("PATH", (dir_ / "bin").string());
    ostrel::register_desktop_entry("/opt/o/ostrel-loader");
    EXPECT_TRUE(fs::exists(applications() / "ostrel.desktop"));
    EXPECT_TRUE(fs::exists(dir_ / "update-desktop-database.args"));
}

TEST_F(RegisterTest, entry_path_that_is_a_directory_runs_no_tool) {
    // Writing over a directory fails whatever the permissions, so this holds for root as well.
    fs::create_directories(applications() / "ostrel.desktop");
    // With no entry written there is nothing to announce, so neither tool may start.
    ostrel::register_desktop_entry("/opt/o/ostrel-loader");
    EXPECT_FALSE(fs::exists(dir_ / "xdg-mime.args"));
    EXPECT_FALSE(fs::exists(dir_ / "update-desktop-database.args"));
}

TEST_F(RegisterTest, path_the_entry_cannot_carry_is_registered_through_a_link_under_home) {
    const fs::path link = dir_ / "home/.local/bin/ostrel-loader";
    // A percent sign leads to the link too, although the entry text has an escape for it. The
    // rounds share one HOME, so each has to replace the link left by the one before.
    for (const char* root : {"/g/100%", "/g/odd\nExec=evil", "/g/\xff", "relative%"}) {
        SCOPED_TRACE(root);
        const fs::path program = fs::path(root) / "ostrel-loader";
        ostrel::register_desktop_entry(program);
        EXPECT_EQ(slurp(applications() / "ostrel.desktop"),
                  entry_for("Exec=\"" + link.string() + "\" %u"));
        // The target has to be absolute even for the relative root, because a relative target
        // would be resolved from the link's own directory. The programs do not exist; read_symlink
        // reads the link without following it.
        EXPECT_EQ(fs::read_symlink(link), fs::absolute(program));
        EXPECT_EQ(slurp(dir_ / "xdg-mime.args"),
                  "default\nostrel.desktop\nx-scheme-handler/ostrel\n");
        // Removed so that the next round cannot pass on the arguments recorded in this one.
        fs::remove(dir_ / "xdg-mime.args");
    }
}

TEST_F(RegisterTest, path_that_no_entry_can_carry_is_refused_with_one_line) {
    // The line break rules out naming the program directly, so registration depends on the link.
    // Each case below then blocks the link in its own way: by a HOME that no entry can name, or by
    // a regular file in its place.
    const fs::path odd_program = "/g/odd\nExec=evil/ostrel-loader";
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    for (const Case& c : {
             Case{"home with a control character",
                  [&] {
                      fs::create_directories(dir_ / "home\x01");
                      env_.set("HOME", (dir_ / "home\x01").string());
                  }},
             Case{"a file of the player's where the link goes",
                  [&] {
                      env_.set("HOME", (dir_ / "home").string());
                      fs::create_directories(dir_ / "home/.local/bin");
                      std::ofstream(dir_ / "home/.local/bin/ostrel-loader") << "mine";
                  }},
         }) {
        SCOPED_TRACE(c.name);
        c.arrange();
        ::testing::internal::CaptureStderr();
        ostrel::register_desktop_entry(odd_program);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        // The program's path contains a line break itself, so a message that printed it raw would
        // come out as two lines.
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
        EXPECT_TRUE(printed.ends_with('\n')) << printed;
        EXPECT_FALSE(fs::exists(applications() / "ostrel.desktop"));
        EXPECT_FALSE(fs::exists(dir_ / "home\x01/.local/share/applications/ostrel.desktop"));
        EXPECT_FALSE(fs::exists(dir_ / "xdg-mime.args"));
    }
    // The player's file must still hold its own content: it may not be replaced by a link.
    EXPECT_EQ(slurp(dir_ / "home/.local/bin/ostrel-loader"), "mine");
}

TEST_F(RegisterTest, without_home_nothing_is_written_and_no_tool_runs) {
    env_.unset("HOME");
    ostrel::register_desktop_entry("/opt/o/ostrel-loader");
    // The program's path is an ordinary one, so the missing HOME is the only thing that can stop
    // the registration.
    EXPECT_FALSE(fs::exists(dir_ / "home/.local"));
    EXPECT_FALSE(fs::exists(dir_ / "xdg-mime.args"));
}

// The real desktop tools and GLib's own launcher: whatever the install root, the link reaches the
// launcher with the link as its one argument.
TEST_F(RegisterTest, links_open_through_gio_for_any_install_root) {
    env_.set("PATH", "/usr/bin:/bin");
    // These variables can send the tools to other directories or to the ways of a particular
    // desktop. Without them, everything is looked up below the test's HOME.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS",
                             "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"}) {
        env_.unset(name);
    }
    const std::string link = "ostrel://join/room-1";
    const fs::path record = dir_ / "received";
    for (const char* root : {"plain", "My Games", "100%", "odd\nExec=evil", "\xff"}) {
        SCOPED_TRACE(root);
        const fs::path program = dir_ / "roots" / root / "ostrel-loader";
        fs::create_directories(program.parent_path());
        // The script writes under a temporary name and then renames. The loop below waits for the
        // final name to exist, so it cannot read a half-written record.
        ostrel::testing::write_script(
            program.string(), "printf '%s\\n' \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                                  record.string() + ".tmp' '" + record.string() + "'\n");
        // A record left by the previous root would end the wait at once and pass for this one.
        fs::remove(record);
        ostrel::register_desktop_entry(program);

        ostrel::testing::ChildOptions options;
        // The data directory named here is never created, so no handler installed on the system
        // can take the link in place of the entry under test.
        options.env = std::map<std::string, std::string>{
            {"HOME", (dir_ / "home").string()},
            {"PATH", "/usr/bin:/bin"},
            {"XDG_DATA_DIRS", (dir_ / "no-system-entries").string()}};
        options.timeout = std::chrono::seconds(60);
        const auto opened = ostrel::testing::run_child("/usr/bin/gio", {"open", link}, options);
        EXPECT_EQ(opened.exit_code, 0) << opened.err;
        // gio may return before the launched program has done its work, so the record is polled
        // for up to 10 seconds (400 times 25 ms).
        for (int i = 0; i < 400 && !fs::exists(record); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // One line per argument: a path split at its blank, or an extra argument, would change the
        // record.
        EXPECT_EQ(slurp(record), link + "\n");
        const auto valid = ostrel::testing::run_child(
            "/usr/bin/desktop-file-validate", {(applications() / "ostrel.desktop").string()});
        EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
    }
}

}  // namespace
