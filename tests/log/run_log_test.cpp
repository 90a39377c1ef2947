/*
 * Checks the texts and the files of the run log on two levels. Free functions turn values into one
 * bounded line; a Writer queues lines and puts them into a file in the order they were added, with
 * flush() or the destructor as the point after which the file can be read. The process-wide
 * functions share one log and build on each other: open() comes first, file_fetched() counts
 * files, and install_outcome() closes the batch and starts the count anew.
 */
#include "log/run_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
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

TEST(RunLog, start_line_names_the_update_server_and_gives_only_the_length_of_a_link) {
    const std::string link = "ostrel://join/room-7?token=SECRET";
    const std::string line =
        ostrel::runlog::start_line("ostrel-loader 1.2.3", "/r", "https://updates.example/x/", link);
    EXPECT_EQ(line,
              "start: ostrel-loader 1.2.3, root /r, update server https://updates.example/x/, "
              "link given (33 bytes)");
    EXPECT_EQ(line.find("SECRET"), std::string::npos);
    EXPECT_EQ(ostrel::runlog::start_line("ostrel-loader 1.2.3", "/r", "", std::nullopt),
              "start: ostrel-loader 1.2.3, root /r, update server , no link");
    // A password in the base URL stays out of the file players send around.
    EXPECT_EQ(ostrel::runlog::start_line("v", "/r", "https://ann:pw@cdn.example:8443/a@b?c",
                                         std::nullopt),
              "start: v, root /r, update server https://cdn.example:8443/a@b?c, no link");
}

TEST(RunLog, very_long_values_are_shortened_and_every_line_is_bounded) {
    const std::string huge(20 * 1024 * 1024, 'v');
    // The number in brackets is the length before shortening, 20 * 1024 * 1024 = 20971520. The
    // limit holds for each field, so the root and the server still follow the cut value.
    const std::string line = ostrel::runlog::start_line(huge, "/r", "http://h", std::nullopt);
    EXPECT_EQ(line, "start: " + std::string(ostrel::runlog::kMaxFieldBytes, 'v') +
                        "\u2026(20971520 bytes), root /r, update server http://h, no link");
    // Shortened between characters, never inside one.
    std::string odd = "x";  // puts the limit in the middle of a two-byte character
    // The total of 8193 bytes is 1 + 2 * kMaxFieldBytes, which makes the limit 4096. After the "x"
    // each character starts at an odd offset, so one covers bytes 4095 and 4096. A cut after 4096
    // bytes would split it; the text therefore ends after 4095.
    for (std::size_t i = 0; i < ostrel::runlog::kMaxFieldBytes; ++i) odd += "\u00e9";
    const std::string failed =
        ostrel::runlog::file_line({"a", 0, 0, FetchOutcome::Failed, FetchSource::Whole, odd});
    EXPECT_TRUE(failed.ends_with(", failed: " + odd.substr(0, ostrel::runlog::kMaxFieldBytes - 1) +
                                 "\u2026(8193 bytes)"))
        << failed.substr(failed.size() - 40);

    TempDir dir;
    const fs::path file = fs::path(dir.path()) / "loader.log";
    {
        // Lines that arrive ready-made meet a second limit, kMaxLineBytes, in the writer itself.
        // It marks the cut with an ellipsis but gives no length.
        Writer writer(file);
        writer.add(huge);
    }
    EXPECT_EQ(read_file(file.string()),
              std::string(ostrel::runlog::kMaxLineBytes, 'v') + "\u2026\n");
}

TEST(RunLog, file_lines_carry_name_bytes_seconds_source_and_outcome) {
    struct Case {
        FileRecord record;
        std::string line;
    };
    // Seconds are printed with two decimals. 0.125 is exact in binary, so it lies halfway and goes
    // to the even digit, 0.12 and not 0.13. A failed record has its error text after the outcome.
    const std::vector<Case> cases = {
        {{"ostrel-client-2.0.0", 1048576, 0.5, FetchOutcome::Ok, FetchSource::Whole, ""},
         "fetched: ostrel-client-2.0.0, 1048576 bytes over the network, 0.50 s, whole file, ok"},
        {{"assets/a.pak", 10, 1.0, FetchOutcome::Cancelled, FetchSource::Resumed, ""},
         "fetched: assets/a.pak, 10 bytes over the network, 1.00 s, resumed, cancelled"},
        {{"assets/c.pak", 7, 0.25, FetchOutcome::Stopped, FetchSource::Whole, ""},
         "fetched: assets/c.pak, 7 bytes over the network, 0.25 s, whole file, stopped"},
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
    // A relative XDG_STATE_HOME is treated as if it were not set. An empty HOME gives no path at
    // all; joining it blindly would lead to /.local/state in the file system's root.
    const std::vector<Case> cases = {
        {"/s", "/h", fs::path("/s/ostrel/loader.log")},
        {"relative", "/h", fs::path("/h/.local/state/ostrel/loader.log")},
        {std::nullopt, "/h", fs::path("/h/.local/state/ostrel/loader.log")},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        ScopedEnv env;
        // The variable is unset explicitly where a case has none, because a value from the
        // environment the tests run in would otherwise decide the result.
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
        // A second writer on the same path has to append; opening with truncation would lose "one"
        // and "two".
        Writer writer(file);
        writer.add("three");
    }  // the destructor writes what is still queued
    EXPECT_EQ(read_file(file.string()), "one\ntwo\nthree\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    // The mask leaves the permission bits: the directory the writer created is open to its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700U);
}

TEST(RunLog, a_full_log_moves_to_dot_one_between_runs_so_a_run_stays_whole) {
    TempDir dir;
    const fs::path file = fs::path(dir.path()) / "loader.log";
    // Each line is the name filled up with dots to 19 bytes plus a line feed, 20 in all. Flushing
    // after every add() has each line written before the next one is queued, so the file grows in
    // known steps.
    const auto run = [&](const std::string& name, int lines) {
        Writer writer(file, 50);  // lines of 20 bytes with their line feed
        for (int i = 0; i < lines; ++i) {
            writer.add(name + std::string(19 - name.size(), '.'));
            ASSERT_TRUE(writer.flush(5s));
        }
    };
    const auto lines = [](const std::string& name, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += name + std::string(19 - name.size(), '.') + "\n";
        return text;
    };
    run("first", 2);
    run("second", 5);  // starts below the size and passes it: stays whole in the file
    EXPECT_EQ(read_file(file.string()), lines("first", 2) + lines("second", 5));
    EXPECT_FALSE(fs::exists(file.string() + ".1"));
    // The file now holds 7 lines or 140 bytes, over the size of 50, so this writer moves it to .1
    // before its first line. The run before it started at 40 bytes, below the size, and was
    // therefore left alone.
    run("third", 1);
    EXPECT_EQ(read_file(file.string() + ".1"), lines("first", 2) + lines("second", 5));
    EXPECT_EQ(read_file(file.string()), lines("third", 1));
    // A run gone wild still rolls, at kRunawayFactor times the size.
    run("wild", 25);
    // The 20 bytes of "third" and 19 wild lines make 400, eight times the size of 50. The next
    // line starts a new file, which gets the remaining 25 - 19 = 6. The older .1 is replaced, so
    // the first two runs are gone and there is never a .2.
    EXPECT_EQ(read_file(file.string() + ".1"), lines("third", 1) + lines("wild", 19));
    EXPECT_EQ(read_file(file.string()), lines("wild", 6));
    EXPECT_FALSE(fs::exists(file.string() + ".2"));
}

TEST(RunLog, symbolic_links_at_the_log_and_its_older_name_are_never_written_through) {
    TempDir dir;
    const fs::path file = fs::path(dir.path()) / "loader.log";
    const fs::path target = fs::path(dir.path()) / "precious";
    write_file(target.string(), "keep me\n");
    fs::create_symlink(target, file);
    {
        Writer writer(file);
        writer.add("one");
        // True although the line went nowhere: flush() reports that the queue is done with, not
        // that the text reached a file.
        ASSERT_TRUE(writer.flush(5s));
    }
    EXPECT_EQ(read_file(target.string()), "keep me\n");
    EXPECT_TRUE(fs::is_symlink(file));

    // A roll replaces a link at loader.log.1 and leaves its target alone.
    fs::remove(file);
    // 61 bytes are over the size of 50, so the writer below has to roll before it adds "two".
    write_file(file.string(), std::string(60, 'x') + "\n");
    fs::create_symlink(target, file.string() + ".1");
    {
        Writer writer(file, 50);
        writer.add("two");
    }
    EXPECT_EQ(read_file(target.string()), "keep me\n");
    // Together with the untouched target this shows that .1 is now the old log itself and no
    // longer a link.
    EXPECT_EQ(read_file(file.string() + ".1"), std::string(60, 'x') + "\n");
    EXPECT_EQ(read_file(file.string()), "two\n");
}

// The process's own log: an install of many files keeps its start and end in one file.
TEST(RunLog, a_big_install_lists_its_first_files_and_sums_up_the_rest) {
    TempDir dir;
    const fs::path file = fs::path(dir.path()) / "loader.log";
    ostrel::runlog::open(file);
    ostrel::runlog::add("start: here");
    const std::size_t extra = 7;
    // The checks below put assets/999 at index kMaxListedFiles, after the start line, so the limit
    // is 1000 and the files run from 0 to 1006. Seven are past the limit: 1001 failed and is
    // listed all the same, while the other six, 1000 and 1002 to 1006, are only counted.
    for (std::size_t i = 0; i < ostrel::runlog::kMaxListedFiles + extra; ++i) {
        FileRecord record{
            "assets/" + std::to_string(i), 100, 0.0, FetchOutcome::Ok, FetchSource::Whole, ""};
        if (i == ostrel::runlog::kMaxListedFiles + 1) record.outcome = FetchOutcome::Failed;
        if (i == ostrel::runlog::kMaxListedFiles + 2) record.outcome = FetchOutcome::Cancelled;
        ostrel::runlog::file_fetched(record);
    }
    // Writes the summary of the unlisted files ahead of its own line, and sets the count back for
    // the next install.
    ostrel::runlog::install_outcome("failed: x");
    // The next install lists its files again.
    ostrel::runlog::file_fetched(
        {"assets/again", 1, 0.0, FetchOutcome::Ok, FetchSource::Whole, ""});
    ostrel::runlog::flush(5s);

    std::vector<std::string> lines;
    std::istringstream in(read_file(file.string()));
    // Lines of the process-wide log begin with a word of their own that changes from run to run;
    // everything up to the first space is dropped before comparing.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(line.find(' ') + 1));
    // Start line, listed files, the failed file, the summary, the install line and the file of the
    // next install.
    ASSERT_EQ(lines.size(), 1 + ostrel::runlog::kMaxListedFiles + 1 + 1 + 1 + 1);
    EXPECT_EQ(lines.front(), "start: here");
    EXPECT_EQ(lines[ostrel::runlog::kMaxListedFiles],
              "fetched: assets/999, 100 bytes over the "
              "network, 0.00 s, whole file, ok");
    EXPECT_EQ(lines[ostrel::runlog::kMaxListedFiles + 1].find("fetched: assets/1001, "), 0U);
    EXPECT_NE(lines[ostrel::runlog::kMaxListedFiles + 1].find(", failed: "), std::string::npos);
    // Six files of 100 bytes each give the 600; the failed one is not counted again because it has
    // its own line.
    EXPECT_EQ(lines[ostrel::runlog::kMaxListedFiles + 2],
              "fetched: 6 more files, not listed one by one: 5 ok, 1 cancelled, 600 bytes over "
              "the network");
    EXPECT_EQ(lines[ostrel::runlog::kMaxListedFiles + 3], "install: failed: x");
    EXPECT_EQ(lines.back(),
              "fetched: assets/again, 1 bytes over the network, 0.00 s, whole file, ok");
}

// Texts from the manifest reach events that are not built field by field (the launcher's own
// update names its version): one event is still one line, and no byte of it drives a terminal.
TEST(RunLog, control_characters_in_an_event_are_escaped_so_it_stays_one_line) {
    TempDir dir;
    const fs::path file = fs::path(dir.path()) / "loader.log";
    {
        Writer writer(file);
        writer.add(
            "launcher update: installed ostrel-loader 2\n2099-01-01T00:00:00.000Z install: "
            "finished\x1b[2J\x7f\r");
    }

    const std::string text = read_file(file.string());
    // The one line feed is the writer's own, at the end of the line. The one inside the event was
    // turned into the four characters \x0a.
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text,
              "launcher update: installed ostrel-loader 2\\x0a2099-01-01T00:00:00.000Z install: "
              "finished\\x1b[2J\\x7f\\x0d\n");
}

TEST(RunLog, unwritable_log_is_skipped_without_a_trace) {
    TempDir dir;
    // A file where the directory should be stops even root from writing there.
    write_file(dir.path() + "/state", "not a directory");
    const fs::path file = fs::path(dir.path()) / "state/ostrel/loader.log";
    Writer writer(file);
    writer.add("lost");
    // Nothing could be written, yet the flush succeeds at once as far as the caller can tell: a
    // log that cannot be opened must not hold up the launcher.
    EXPECT_TRUE(writer.flush(5s));
    EXPECT_EQ(read_file(dir.path() + "/state"), "not a directory");
    // The only entry is the file "state", so no log was put in some other place instead.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
