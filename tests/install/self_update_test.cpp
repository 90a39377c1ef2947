/*
 * Exercises the launcher's replacement of its own copy: reading a version out of `--version`
 * output, probing a candidate program, running a whole update against a test server, and deciding
 * from a manifest whether an update is wanted. Builds are small shell scripts, so a test controls
 * what the probe sees through what the script prints and how it exits. The fixture gives each test
 * a directory with an install `root` below it, and `update_to` serves a script, describes it in a
 * job and runs that job. Tests of a failing update first put "old launcher" at the copy's path and
 * then require those bytes to be there still.
 */
#include "install/self_update.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "install/fixture.h"
#include "settings/settings.h"
#include "support/test_server.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The second, empty iterator marks the end of the stream, so the whole file is taken, newlines
// included. A file that cannot be opened yields an empty string, not an error.
std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A stand-in launcher build: a shell script whose --version answer is `script_body`'s business.
std::string stand_in(const std::string& script_body) {
    // The first line is what lets the kernel start the text as a program; the execute permission
    // has to come from whoever writes the file.
    return "#!/bin/sh\n" + script_body + "\n";
}

testing::Response body_of(std::string body) {
    testing::Response response;
    response.body = std::move(body);
    return response;
}

TEST(LoaderVersionOutput, names_a_version_only_in_the_exact_first_line) {
    struct Case {
        const char* output;
        std::optional<std::string> version;
    };
    // A commit suffix is accepted only with hexadecimal digits, so "(commit xyz)" spoils the line
    // although the version before it is well formed. Whitespace counts too: a second space, or a
    // carriage return before the newline, yields no version. Text after the first newline is
    // ignored, which is why "more lines" does no harm, while a right answer on the second line
    // comes too late.
    for (const Case& c : {
             Case{"ostrel-loader 2.0.1\n", "2.0.1"},
             Case{"ostrel-loader 2.0.1", "2.0.1"},
             Case{"ostrel-loader 2.0.1 (commit 1fdd3659c1c1)\n", "2.0.1"},
             Case{"ostrel-loader 2.0.1\nmore lines\n", "2.0.1"},
             Case{"ostrel-loader 2.0.1 (commit xyz)\n", std::nullopt},
             Case{"ostrel-loader 2.0.1 beta\n", std::nullopt},
             Case{"ostrel-loader \n", std::nullopt},
             Case{"ostrel-loader  2.0.1\n", std::nullopt},
             Case{"Ostrel-loader 2.0.1\n", std::nullopt},
             Case{"something else\nostrel-loader 2.0.1\n", std::nullopt},
             Case{"ostrel-loader 2.0.1\r\n", std::nullopt},
             Case{"", std::nullopt},
         }) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(loader_version_of_output(c.output), c.version);
    }
}

class SelfUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time apart, and the test name
        // does so within one process. Ids are reused, so anything an earlier run left under the
        // same name is removed before the directory is made.
        dir_ = fs::temp_directory_path() /
               ("ostrel-self-update-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "root");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes beside `root`, not into it, so a probed program never shows up in a listing of the
    // install.
    fs::path write_program(const std::string& name, const std::string& text) {
        const fs::path path = dir_ / name;
        // The stream is a temporary that closes at the end of this statement. That matters because
        // Linux refuses to execute a file that is still open for writing.
        std::ofstream(path) << text;
        fs::permissions(path, fs::perms(0755));
        return path;
    }

    // Serves `build` as the release's launcher build of version `named` and runs an update of
    // the root's copy to it.
    SelfUpdateOutcome update_to(const std::string& build, const std::string& named) {
        // The same name and bytes go into the served route and into the job's channel, so the
        // download passes its digest check and the outcome depends on how the build answers. Each
        // call replaces `server_`, and with it the log of requests.
        const std::string file = "ostrel-loader-" + named + "-linux-x64";
        server_ = std::make_unique<testing::TestServer>(
            testing::routes({{"/downloads/" + file, body_of(build)}}));
        SelfUpdateJob job;
        job.base_url = server_->base_url();
        job.loader = LoaderBuild{named, install_testing::channel_for(file, build)};
        job.install_root = dir_ / "root";
        // With no delays listed there is no second attempt, so a failed download ends the run at
        // once.
        job.retry_delays = {};
        job.probe_limit = 2s;
        return run_self_update(job);
    }

    fs::path copy() const { return dir_ / "root" / "ostrel-loader"; }

    fs::path dir_;
    std::unique_ptr<testing::TestServer> server_;
};

TEST_F(SelfUpdateTest, probe_reads_the_version_and_says_why_a_build_has_none) {
    struct Case {
        const char* name;
        std::string script;
        std::optional<std::string> version;
        std::string problem;
    };
    // In the hanging case `exec` makes the sleep take over the shell's process, so ending that one
    // process also closes the output it holds open. In the last case the literal is split after
    // \x7f because a hexadecimal escape takes in every hex digit that follows, and the E of ELF is
    // one.
    for (const Case& c : {
             Case{"answers", stand_in("echo 'ostrel-loader 3.1.0'"), "3.1.0", ""},
             Case{"wrong text", stand_in("echo 'loader 3.1.0'"), std::nullopt,
                  "--version printed \"loader 3.1.0\", not \"ostrel-loader {version}\""},
             Case{"exits 1", stand_in("echo 'ostrel-loader 3.1.0'; exit 1"), std::nullopt,
                  "--version ended with status 1"},
             Case{"hangs with its output open", stand_in("exec sleep 30"), std::nullopt,
                  "it did not answer --version within 300 ms"},
             Case{"not a program",
                  "\x7f"
                  "ELF but not really",
                  std::nullopt, "it does not start: Exec format error (os error 8)"},
         }) {
        SCOPED_TRACE(c.name);
        const fs::path program = write_program("candidate", c.script);
        // The limit is far below the script's 30 seconds of sleep, and it is repeated word for
        // word in the expected problem, so the two have to change together.
        const VersionProbe probe = probe_loader_version(program, 300ms);
        EXPECT_EQ(probe.version, c.version);
        EXPECT_EQ(probe.problem, c.problem);
    }
}

TEST_F(SelfUpdateTest, verified_build_that_answers_takes_the_copys_place_and_is_recorded) {
    std::ofstream(copy()) << "old launcher";
    const std::string build = stand_in("echo 'ostrel-loader 3.1.0 (commit 0a1b2c)'");

    const SelfUpdateOutcome outcome = update_to(build, "3.1.0");
    EXPECT_EQ(outcome.kind, SelfUpdateOutcome::Kind::Installed) << outcome.message;
    EXPECT_EQ(read_all(copy()), build);
    EXPECT_EQ(install_testing::permission_bits(copy()), 0755U);
    EXPECT_EQ(read_all(InstallPaths{dir_ / "root"}.loader_update_record()), "3.1.0\n");
    EXPECT_EQ(install_testing::tree(dir_ / "root"), std::vector<std::string>{"ostrel-loader"});

    // Asked again, the copy is already the build: nothing is fetched.
    const std::size_t requests = server_->requests().size();
    // `requests` was read before this call because `update_to` puts a new server in place. The
    // zero below therefore counts the second run alone, and the one after it belongs to the first.
    EXPECT_EQ(update_to(build, "3.1.0").kind, SelfUpdateOutcome::Kind::UpToDate);
    EXPECT_EQ(server_->requests().size(), 0U);
    EXPECT_EQ(requests, 1U);
}

// What a build that cannot run here, or is not the release's, must never do: take the place of
// the copy that starts.
TEST_F(SelfUpdateTest, build_that_fails_its_check_leaves_the_copy_as_it_was) {
    struct Case {
        const char* name;
        std::string build;
        std::string why;
    };
    // Both builds arrive with the right digest, so only the probe can turn them down. The second
    // even prints the right version: the exit status outweighs the text.
    for (const Case& c : {
             Case{"another version", stand_in("echo 'ostrel-loader 3.0.9'"),
                  "it is version 3.0.9, the release names 3.1.0"},
             Case{"exits 1", stand_in("echo 'ostrel-loader 3.1.0'; exit 1"),
                  "--version ended with status 1"},
         }) {
        SCOPED_TRACE(c.name);
        // The directory is shared by the cases of this loop, so the old copy is written anew for
        // each one.
        std::ofstream(copy()) << "old launcher";
        const SelfUpdateOutcome outcome = update_to(c.build, "3.1.0");
        EXPECT_EQ(outcome.kind, SelfUpdateOutcome::Kind::Refused);
        EXPECT_EQ(outcome.message, c.why);
        EXPECT_EQ(read_all(copy()), "old launcher");
        EXPECT_FALSE(fs::exists(InstallPaths{dir_ / "root"}.loader_update_record()));
        EXPECT_EQ(install_testing::tree(dir_ / "root"), std::vector<std::string>{"ostrel-loader"});
    }
}

TEST_F(SelfUpdateTest, build_whose_bytes_differ_from_the_signed_digest_is_not_run) {
    std::ofstream(copy()) << "old launcher";
    // The served script creates this file as its first act. Its absence afterwards shows that the
    // script was never started, not merely that its answer was rejected.
    const fs::path ran = dir_ / "ran";
    const std::string file = "ostrel-loader-3.1.0-linux-x64";
    server_ = std::make_unique<testing::TestServer>(testing::routes(
        {{"/downloads/" + file,
          body_of(stand_in("touch " + ran.string() + "; echo 'ostrel-loader 3.1.0'"))}}));
    SelfUpdateJob job;
    job.base_url = server_->base_url();
    // The channel is made from other bytes than the server sends, while the file name matches, so
    // the download itself succeeds and the digest check is what fails.
    job.loader = LoaderBuild{"3.1.0", install_testing::channel_for(file, "the named bytes")};
    job.install_root = dir_ / "root";
    job.retry_delays = {};
    const SelfUpdateOutcome outcome = run_self_update(job);
    EXPECT_EQ(outcome.kind, SelfUpdateOutcome::Kind::Failed);
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(read_all(copy()), "old launcher");
}

// The launcher's own build missing on the server is a failed download of that build, named by
// its URL: the update check itself went well.
TEST_F(SelfUpdateTest, a_missing_build_fails_with_its_url_and_status_not_as_a_failed_check) {
    std::ofstream(copy()) << "old launcher";
    server_ = std::make_unique<testing::TestServer>(testing::routes({}));
    SelfUpdateJob job;
    job.base_url = server_->base_url();
    // The digest of "x" is never compared, since the server has no routes and answers 404 before
    // there are bytes to check.
    job.loader = LoaderBuild{"3.1.0", install_testing::channel_for("ostrel-loader-3.1.0", "x")};
    job.install_root = dir_ / "root";
    job.retry_delays = {};
    const SelfUpdateOutcome outcome = run_self_update(job);
    EXPECT_EQ(outcome.kind, SelfUpdateOutcome::Kind::Failed);
    EXPECT_EQ(outcome.message,
              server_->base_url() + "/downloads/ostrel-loader-3.1.0: status code 404");
    EXPECT_EQ(read_all(copy()), "old launcher");
}

TEST(SelfUpdateWanted, only_for_a_named_build_that_stays_below_downloads) {
    struct Case {
        const char* file;
        bool wanted;
    };
    for (const Case& c :
         {Case{"ostrel-loader-3.1.0-linux-x64", true}, Case{"../x", false}, Case{"a/b", false},
          Case{"x?y", false}, Case{"x%2f", false}, Case{"/etc/passwd", false}}) {
        SCOPED_TRACE(c.file);
        Manifest manifest;
        // Version, digest and size are the same in each case, so the answer depends on the file
        // name alone. Slashes, a question mark and a percent sign each rule a name out, as they
        // could lead the URL away from a plain file below downloads.
        manifest.loader = LoaderBuild{"3.1.0", Channel{c.file, std::string(64, 'a'), 1}};
        EXPECT_EQ(wants_self_update(manifest), c.wanted);
    }
    // A manifest that names no launcher build asks for no update.
    EXPECT_FALSE(wants_self_update(Manifest{}));
}

}  // namespace
}  // namespace ostrel
