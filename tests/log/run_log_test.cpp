#include "log/run_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/test_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrel::runlog::FetchOutcome;
using ostrel::runlog::FetchSource;
using ostrel::runlog::FileRecord;
using ostrel::runlog::Writer;
using ostrel::testing::read_file;
using ostrel::testing::ScopedEnv;
using ostrel::testing::TempDir;
using ostrel::testing::write_file;

namespace {

TEST(RunLog, start_line_gives_the_length_of_a_link_and_never_its_text) {
    const std::string link = "ostrel://join/room-7?token=SECRET";
    const std::string line = ostrel::runlog::start_line("ostrel-loader 1.2.3", "/r", link);
    EXPECT_EQ(line, "start: ostrel-loader 1.2.3, root /r, link given (33 bytes)");
    EXPECT_EQ(line.find("SECRET"), std::string::npos);
    EXPECT_EQ(ostrel::runlog::start_line("ostrel-loader 1.2.3", "/r", std::nullopt),
              "start: ostrel-loader 1.2.3, root /r, no link");
}

TEST(RunLog, file_lines_carry_name_bytes_seconds_source_and_outcome) {
    struct Case {
        FileRecord record;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"ostrel-client-2.0.0", 1048576, 0.5, FetchOutcome::Ok, FetchSource::Whole, ""},
         "fetched: ostrel-client-2.0.0, 1048576 bytes over the network, 0.50 s, whole file, ok"},
        {{"assets/a.pak", 10, 1.0, FetchOutcome::Cancelled, FetchSource::Resumed, ""},
         "fetched: assets/a.pak, 10 bytes over the network, 1.00 s, resumed, cancelled"},
        {{"assets/b.pak", 0, 0.125, FetchOutcome::Failed, FetchSource::Rebuilt,
          "http://h/downloads/assets/b.pak: status code 404"},
         "fetched: assets/b.pak, 0 bytes over the network, 0.12 s, rebuilt from chunks, failed: "
         "http://h/downloads/assets/b.pak: status code 404"},
        // A value with a line break must not start a second, forged event.
        {{"x\n2000-01-01T00:00:00.000Z install: finished", 1, 0, FetchOutcome::Ok,
          FetchSource::Whole, ""},
         "fetched: x\\x0a2000-01-01T00:00:00.000Z install: finished, 1 bytes over the network, "
         "0.00 s, whole file, ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(ostrel::runlog::file_line(c.record), c.line);
}

TEST(RunLog, log_path_follows_an_absolute_state_home_else_home) {
    struct Case {
        std::optional<std::string> state_home;
        std::optional<std::string> home;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {"/s", "/h", fs::path("/s/ostrel/loader.log")},
        {"relative", "/h", fs::path("/h/.local/state/ostrel/loader.log")},
        {std::nullopt, "/h", fs::path("/h/.local/state/ostrel/loader.log")},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        ScopedEnv env;
        c.state_home ? env.set("XDG_STATE_HOME", *c.state_home) : env.unset("XDG_STATE_HOME");
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        EXPECT_EQ(ostrel::runlog::default_log_path(), c.expected)
            << c.state_home.value_or("-") << " " << c.home.value_or("-");
    }
}

TEST(RunLog, writer_creates_private_directories_and_appends_in_order) {
    TempDir dir;
    const fs::path file = fs::path(dir.path()) / "state/ostrel/loader.log";
    {
        Writer writer(file);
        writer.add("one");
        writer.add("two");
        ASSERT_TRUE(writer.flush(5s));
    }
    {
        Writer writer(file);
        writer.add("three");
    }  // the destructor writes what is still queued
    EXPECT_EQ(read_file(file.string()), "one\ntwo\nthree\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
}

TEST(RunLog, log_moves_to_dot_one_before_it_would_pass_the_cap) {
    TempDir dir;
    const fs::path file = fs::path(dir.path()) / "loader.log";
    Writer writer(file, 50);  // lines of 20 bytes with their line feed
    for (char c : std::string("abcdefg")) {
        writer.add(std::string(19, c));
        ASSERT_TRUE(writer.flush(5s));
    }
    // a b | c d | e f | g: the second move replaced the first loader.log.1.
    EXPECT_EQ(read_file(file.string() + ".1"),
              std::string(19, 'e') + "\n" + std::string(19, 'f') + "\n");
    EXPECT_EQ(read_file(file.string()), std::string(19, 'g') + "\n");
    EXPECT_FALSE(fs::exists(file.string() + ".2"));
}

TEST(RunLog, unwritable_log_is_skipped_without_a_trace) {
    TempDir dir;
    // A file where the directory should be stops even root from writing there.
    write_file(dir.path() + "/state", "not a directory");
    const fs::path file = fs::path(dir.path()) / "state/ostrel/loader.log";
    Writer writer(file);
    writer.add("lost");
    EXPECT_TRUE(writer.flush(5s));
    EXPECT_EQ(read_file(dir.path() + "/state"), "not a directory");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
