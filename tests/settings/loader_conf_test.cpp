/*
 * Checks how the loader's settings are read: the parsing of a rate, the merging of file and
 * environment, and the place the file is looked for. The table test writes a file, sets variables,
 * calls read_transfer_settings and compares both the settings and the exact warning text, so the
 * wording, order and line numbers of warnings are part of the contract. Its cases share one path
 * and one set of variables, so each iteration has to clear what the one before it left. Another
 * test puts something other than a regular file at the path and reads it on a second thread, so a
 * blocked read shows up as a failure.
 */
#include "settings/loader_conf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "support/env.h"
#include "support/test_server.h"

namespace ostrel {
namespace {

// K, M and G are powers of 1024 in either case, so "512K" is 524288. A number has to come first
// and nothing may stand between it and the suffix. Overflow is refused both in the digits and
// after scaling: 17179869184 is 2^34, which fits, but times 2^30 it is one more than 64 bits can
// hold.
TEST(LoaderConf, rates_read_as_curl_writes_them) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> rate;
    };
    for (const Case& c : {
             Case{"0", 0}, Case{"1000", 1000}, Case{"512K", 512 * 1024},
             Case{"2m", 2 * 1024 * 1024}, Case{"1G", 1ULL << 30U}, Case{"", std::nullopt},
             Case{"K", std::nullopt}, Case{"1.5M", std::nullopt}, Case{"-1", std::nullopt},
             Case{"10 M", std::nullopt}, Case{"99999999999999999999", std::nullopt},
             Case{"17179869184G", std::nullopt},  // 2^64 bytes
         }) {
        EXPECT_EQ(parse_rate(c.text), c.rate) << c.text;
    }
}

TEST(LoaderConf, file_values_then_environment_and_one_warning_per_bad_value) {
    testing::TempDir dir;
    const std::string path = dir.path() + "/loader.conf";
    testing::ScopedEnv env;
    // Values from the shell that runs the tests would override the file, so both variables are
    // cleared before the first case.
    env.unset("OSTREL_MAX_DOWNLOAD_RATE").unset("OSTREL_PARALLEL_DOWNLOADS");
    struct Case {
        const char* name;
        std::string file;  // empty: no file at all
        // A null pointer leaves the variable unset for the case; an empty string would be a set
        // but empty value.
        const char* env_rate;
        const char* env_parallel;
        std::uint64_t rate;
        int parallel;
        std::string warnings;
        std::optional<std::string> update_url = std::nullopt;
        bool raw_on_fast_lines = true;
    };
    // With the '#' in front this makes 199 characters, so a reader that cut lines at that length
    // would meet "max_download_rate = 1K" as a line of its own and apply a setting that is only
    // the tail of a comment.
    const std::string dashes(198, '-');
    // The long line is 20 characters of key and equals sign, these 190 digits and 23 more for the
    // second setting, which gives the 233 bytes named in the warning.
    const std::string long_value(190, '1');
    const std::string at = "ostrel-loader: " + path + ":";
    // What a refused line does to an earlier good one depends on why it was refused. An overlong
    // line is ignored, so the 2M before it stands. A bad value for a known key puts the default
    // back: "no" followed by "off" ends as true, and an empty update_url drops the URL set above
    // it. A bad environment value leaves the file's value alone.
    for (const Case& c : {
             Case{"no file", "", nullptr, nullptr, 0, 8, ""},
             Case{"both keys", "# comment\nmax_download_rate = 2M\nparallel_downloads=4\n", nullptr,
                  nullptr, 2 * 1024 * 1024, 4, ""},
             Case{"bad values", "max_download_rate = fast\n\nparallel_downloads = 33\n", nullptr,
                  nullptr, 0, 8,
                  at +
                      "1: bad value 'fast' for max_download_rate (bytes a second, K, M or G, 0 "
                      "for no cap); using the default\n" +
                      at +
                      "3: bad value '33' for parallel_downloads (a whole number from 1 to "
                      "32); using the default\n"},
             Case{"unknown key and a broken line", "parallel_downloads = 2\nspeed = 3\nnonsense\n",
                  nullptr, nullptr, 0, 2,
                  at + "2: unknown key speed; ignored\n" + at +
                      "3: not a 'key = value' line; ignored\n"},
             Case{"environment wins", "max_download_rate = 1M\nparallel_downloads = 2\n", "64K",
                  "16", 64 * 1024, 16, ""},
             Case{"bad environment leaves the file's value", "parallel_downloads = 2\n", nullptr,
                  "0", 0, 2,
                  "ostrel-loader: OSTREL_PARALLEL_DOWNLOADS: bad value '0' for parallel_downloads "
                  "(a whole number from 1 to 32); using the default\n"},
             // Longer than the INI reader's line: never applied in pieces, refused whole.
             Case{"a setting at the end of a long comment",
                  "#" + dashes + "max_download_rate = 1K\n", nullptr, nullptr, 0, 8, ""},
             Case{"a long line after a setting",
                  "max_download_rate = 2M\nmax_download_rate = " + long_value +
                      " max_download_rate = 1K\nparallel_downloads = 4\n",
                  nullptr, nullptr, 2 * 1024 * 1024, 4,
                  at + "2: line too long (233 bytes, at most 198 without a comment); ignored\n"},
             Case{"comments after values, and indented lines stand alone",
                  "max_download_rate = 2M # two megabytes\n"
                  "  parallel_downloads = 3 ; three\n"
                  "\tupdate_url = https://h.example/beta/#latest   # a channel\n",
                  nullptr, nullptr, 2 * 1024 * 1024, 3, "", "https://h.example/beta/#latest"},
             Case{"every broken line and its own number, CRLF too",
                  "nonsense\r\nparallel_downloads = 5\r\nmore nonsense\r\n", nullptr, nullptr, 0, 5,
                  at + "1: not a 'key = value' line; ignored\n" + at +
                      "3: not a 'key = value' line; ignored\n"},
             Case{"an empty update_url", "update_url = http://a.example\nupdate_url =\n", nullptr,
                  nullptr, 0, 8,
                  at + "2: bad value '' for update_url (the update server's base URL, in UTF-8); "
                       "using the default\n"},
             Case{"compressed forms kept to the end", "raw_on_fast_lines = no\n", nullptr, nullptr,
                  0, 8, "", std::nullopt, false},
             Case{"a raw_on_fast_lines that is neither yes nor no",
                  "raw_on_fast_lines = no\nraw_on_fast_lines = off\n", nullptr, nullptr, 0, 8,
                  at + "2: bad value 'off' for raw_on_fast_lines (yes or no); using the default\n",
                  std::nullopt, true},
         }) {
        SCOPED_TRACE(c.name);
        // Without this, a case with no file would read the one written for the case before.
        std::filesystem::remove(path);
        if (!c.file.empty()) testing::write_file(path, c.file);
        if (c.env_rate) env.set("OSTREL_MAX_DOWNLOAD_RATE", c.env_rate);
        if (c.env_parallel) env.set("OSTREL_PARALLEL_DOWNLOADS", c.env_parallel);
        std::string warnings;
        const TransferSettings settings = read_transfer_settings(path, warnings);
        EXPECT_EQ(settings.max_download_rate, c.rate);
        EXPECT_EQ(settings.parallel_downloads, c.parallel);
        EXPECT_EQ(settings.update_url, c.update_url);
        EXPECT_EQ(settings.raw_on_fast_lines, c.raw_on_fast_lines);
        // The whole text is compared, so an extra, missing or reordered warning fails the case.
        EXPECT_EQ(warnings, c.warnings);
        // Cases with null variables rely on this; otherwise "64K" and "16" would carry over into
        // the cases that follow.
        env.unset("OSTREL_MAX_DOWNLOAD_RATE").unset("OSTREL_PARALLEL_DOWNLOADS");
    }
}

// Read without blocking and only as a regular file: a FIFO must not hold the start up, and a
// directory is a settings file that cannot be read.
TEST(LoaderConf, a_fifo_or_a_directory_in_its_place_is_warned_about_and_the_defaults_hold) {
    testing::TempDir dir;
    testing::ScopedEnv env;
    env.unset("OSTREL_MAX_DOWNLOAD_RATE").unset("OSTREL_PARALLEL_DOWNLOADS");
    const std::string fifo = dir.path() + "/fifo.conf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = dir.path() + "/dir.conf";
    std::filesystem::create_directory(directory);
    const struct {
        std::string path;
        std::string warning;
    } cases[] = {
        {fifo, "ostrel-loader: " + fifo + ": not a regular file; using the defaults\n"},
        {directory, "ostrel-loader: " + directory + ": Is a directory; using the defaults\n"},
    };
    for (const auto& c : cases) {
        std::string warnings;
        // std::launch::async forces a real thread; a deferred call would not start until get(),
        // and wait_for could then never report it as ready.
        auto reading = std::async(std::launch::async,
                                  [&] { return read_transfer_settings(c.path, warnings); });
        // The failure is recorded without leaving the test, because the future's destructor would
        // wait for the blocked reader anyway.
        if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << c.path << " blocked the reading";
            // Let the blocked reader go, so the test can end.
            ::close(::open(c.path.c_str(), O_WRONLY | O_NONBLOCK));
        }
        // get() waits for the thread to finish, so the warnings string it fills by reference can
        // be read below without a race.
        const TransferSettings settings = reading.get();
        EXPECT_EQ(settings.max_download_rate, 0U);
        EXPECT_EQ(settings.parallel_downloads, 8);
        EXPECT_EQ(warnings, c.warning);
    }
}

// A relative XDG_CONFIG_HOME counts as unset and HOME is used with ".config" added. With neither
// variable there is no path at all, rather than one relative to the current directory.
TEST(LoaderConf, the_file_lives_under_the_xdg_config_home_else_home) {
    testing::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", "/cfg").set("HOME", "/home/p");
    EXPECT_EQ(loader_conf_path(), std::filesystem::path("/cfg/ostrel/loader.conf"));
    env.set("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(loader_conf_path(), std::filesystem::path("/home/p/.config/ostrel/loader.conf"));
    env.unset("XDG_CONFIG_HOME").unset("HOME");
    EXPECT_EQ(loader_conf_path(), std::nullopt);
}

}  // namespace
}  // namespace ostrel
