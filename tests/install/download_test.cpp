/*
 * Checks how one file is fetched and put in place, along with the path and status text helpers
 * used on the way. The download tests set up a local server with `serve_routes`, call `download`,
 * and then compare the outcome with the files on disk and with the progress and status left in the
 * shared state. `serve_routes` has to come first, because `download` takes its base address from
 * the running server. Across the failures and the cancelled run, the rule is that whatever stood
 * at the destination stays as it was, while a temporary file remains in some cases and not in
 * others.
 */
#include "install/download.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "install/fixture.h"
#include "update/failure_wording.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using install_testing::present;
using install_testing::RecordingRepainter;
using install_testing::scratch_of;
using testing::read_file;
using testing::text;
using testing::write_file;
namespace fs = std::filesystem;

// Only a dot in the last path component counts, so `dir.d/plain` gains an extension instead of
// losing part of its directory. A leading dot belongs to the name, and a trailing dot is replaced,
// not doubled. The extension is passed without its dot.
TEST(WithExtension, replaces_what_follows_the_last_dot_of_the_name) {
    struct Case {
        const char* dest;
        const char* expected;
    };
    for (const Case& c : {
             Case{"ostrel-client", "ostrel-client.download"},
             Case{"/root/ostrel-client", "/root/ostrel-client.download"},
             Case{"assets/music.ogg", "assets/music.download"},
             Case{"assets/pack.data.bin", "assets/pack.data.download"},
             Case{"assets/.hidden", "assets/.hidden.download"},
             Case{"dir.d/plain", "dir.d/plain.download"},
             Case{"trailing.", "trailing.download"},
         }) {
        EXPECT_EQ(with_extension(c.dest, "download"), fs::path(c.expected)) << c.dest;
    }
    EXPECT_EQ(with_extension("assets/pack.data.bin", "old"), fs::path("assets/pack.data.old"));
}

TEST(DownloadStatusText, rounds_to_nearest_with_halves_to_even) {
    struct Case {
        float fraction;
        float rate;
        const char* expected;
    };
    for (const Case& c : {
             Case{0.5F, 1.0F, "Downloading Ostrel\u2026 50%  \u00B7  1.0 MB/s"},
             Case{0.0F, 0.0F, "Downloading Ostrel\u2026 0%  \u00B7  0.0 MB/s"},
             Case{1.0F, 1234.56F, "Downloading Ostrel\u2026 100%  \u00B7  1234.6 MB/s"},
             Case{0.125F, 0.25F, "Downloading Ostrel\u2026 12%  \u00B7  0.2 MB/s"},
             Case{0.375F, 0.75F, "Downloading Ostrel\u2026 38%  \u00B7  0.8 MB/s"},
             Case{0.625F, 2.25F, "Downloading Ostrel\u2026 62%  \u00B7  2.2 MB/s"},
             Case{0.005F, 0.05F, "Downloading Ostrel\u2026 0%  \u00B7  0.1 MB/s"},
             // 0.35f lies just under 0.35 and 0.05f just over 0.05: the float itself is rounded.
             Case{0.999F, 0.35F, "Downloading Ostrel\u2026 100%  \u00B7  0.3 MB/s"},
             Case{0.994F, 9.96F, "Downloading Ostrel\u2026 99%  \u00B7  10.0 MB/s"},
         }) {
        EXPECT_EQ(download_status_text(c.fraction, c.rate), c.expected)
            << c.fraction << " " << c.rate;
    }
}

// Gives each test its own directory, state and client. `root_` is the temporary directory itself,
// so a listing of the tree shows every file a download leaves behind.
class DownloadTest : public ::testing::Test {
  protected:
    DownloadTest()
        : state_(make_loader_state()),
          repainter_(std::make_shared<RecordingRepainter>(state_)),
          repaint_(repainter_),
          root_(dir_.path()) {}

    // `total` and `before` set the scale of the progress: the bytes of the whole run, and those
    // already counted before this file. Their zero defaults suit tests that don't look at a share
    // of a larger run.
    DownloadOutcome download(const std::string& path, const fs::path& dest,
                             const std::string& sha256, std::uint64_t total = 0,
                             std::uint64_t before = 0, net::Limits limits = {}) {
        return download_file(http_, state_, server_->base_url() + path, root_, dest, sha256, total,
                             before, Clock::now(), repaint_, limits);
    }

    // Replaces any earlier server, so a test may call this once per case; the base address must be
    // read again afterwards, as `download` does.
    void serve_routes(std::map<std::string, testing::Response> table) {
        server_ = std::make_unique<testing::TestServer>(testing::routes(std::move(table)));
    }

    testing::TempDir dir_;
    SharedState state_;
    std::shared_ptr<RecordingRepainter> repainter_;
    // Refers to the same object as `repainter_`: the download repaints through this handle, and
    // the test reads the record through the other.
    RepaintHandle repaint_;
    fs::path root_;
    net::HttpClient http_;
    std::unique_ptr<testing::TestServer> server_;
};

TEST_F(DownloadTest, replaces_existing_file_leaving_no_backup_and_mode_0755) {
    const std::string fresh = "new client build";
    serve_routes({{"/client", text(fresh)}});
    const fs::path dest = root_ / "ostrel-client";
    write_file(dest, "old client build");
    ::chmod(dest.c_str(), 0600);

    const DownloadOutcome outcome = download("/client", dest, testing::sha256_hex(fresh));
    ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::Success) << outcome.message;
    EXPECT_EQ(read_file(dest), fresh);
    // The old file was set to 0600, so 0755 cannot have been carried over from it.
    EXPECT_EQ(install_testing::permission_bits(dest), 0755U);
    // A single entry means that both the temporary file and the backup are gone after success.
    EXPECT_EQ(install_testing::tree(root_), std::vector<std::string>{"ostrel-client"});
}

TEST_F(DownloadTest, creates_missing_parent_directories) {
    serve_routes({{"/a", text("deep")}});
    const fs::path dest = root_ / "assets/one/two/a.bin";
    const DownloadOutcome outcome = download("/a", dest, testing::sha256_hex("deep"));
    ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::Success) << outcome.message;
    EXPECT_EQ(read_file(dest), "deep");
}

TEST_F(DownloadTest, upper_case_manifest_digest_matches) {
    serve_routes({{"/a", text("bytes")}});
    std::string upper = testing::sha256_hex("bytes");
    // The cast to `unsigned char` is needed because `std::toupper` is undefined for negative
    // values other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const DownloadOutcome outcome = download("/a", root_ / "a.bin", upper);
    EXPECT_EQ(outcome.kind, DownloadOutcome::Kind::Success) << outcome.message;
}

TEST_F(DownloadTest, publishes_cumulative_progress_after_every_chunk) {
    const std::uint64_t mib = 1024 * 1024;
    testing::Response body;
    body.generated_size = mib;
    serve_routes({{"/big", body}});
    // With 1 MiB counted before, a 1 MiB body and a total of 4 MiB, progress starts just above 1/4
    // and ends at (1 + 1) / 4 = 0.5. That value is exact in a float, so it can be compared with
    // `EXPECT_EQ`.
    const DownloadOutcome outcome =
        download("/big", root_ / "big.bin", testing::pattern_sha256_hex(mib), 4 * mib, mib);
    ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::Success) << outcome.message;

    const std::vector<float> seen = repainter_->progress_seen();
    ASSERT_GE(seen.size(), mib / net::kMaxChunk) << "one repaint per chunk of at most 64 KiB";
    EXPECT_GT(seen.front(), 0.25F);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 0.5F);
    const std::string status = state_->status.get();
    // The rate depends on the speed of the machine, so only the text around it is checked. `rfind`
    // with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(status.rfind("Downloading Ostrel\u2026 50%  \u00B7  ", 0), 0U) << status;
    EXPECT_EQ(status.substr(status.size() - 5), " MB/s");
}

TEST_F(DownloadTest, more_bytes_than_announced_stay_at_one_hundred_percent) {
    serve_routes({{"/a", text("twelve bytes")}});
    // A total of 0 must not lead to a division by zero, and a total of 5 against 12 bytes would
    // give 2.4 without a cap. Both have to end at exactly 1.0.
    for (const std::uint64_t total : {std::uint64_t{0}, std::uint64_t{5}}) {
        const DownloadOutcome outcome =
            download("/a", root_ / "a.bin", testing::sha256_hex("twelve bytes"), total);
        ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::Success) << outcome.message;
        EXPECT_EQ(state_->progress.get(), 1.0F);
        EXPECT_EQ(state_->status.get().rfind("Downloading Ostrel\u2026 100%  \u00B7  ", 0), 0U);
    }
}

// Progress is published as chunks arrive, and an empty body brings none, so the state keeps its
// initial -1 and checking text. The file is still created and its digest compared.
TEST_F(DownloadTest, empty_body_publishes_nothing_and_is_verified) {
    serve_routes({{"/empty", text("")}});
    const DownloadOutcome outcome =
        download("/empty", root_ / "empty.bin", testing::sha256_hex(""));
    ASSERT_EQ(outcome.kind, DownloadOutcome::Kind::Success) << outcome.message;
    EXPECT_EQ(read_file(root_ / "empty.bin"), "");
    EXPECT_EQ(state_->progress.get(), -1.0F);
    EXPECT_EQ(state_->status.get(), "Checking for updates\u2026");
    EXPECT_EQ(repainter_->count(), 0U);
}

// What every failure must leave: the previous file exactly as it was.
struct FailureCase {
    const char* name;
    testing::Response response;
    std::string sha256;
    net::Limits limits;
    std::string message;  // empty: check `message_start`
    std::string message_start;
    // True where the transfer broke off partway, false where the whole body arrived but its digest
    // was wrong.
    bool temporary_left;
};

TEST_F(DownloadTest, failed_download_leaves_previous_file_intact) {
    const std::string good = std::string(300 * 1024, 'n');
    testing::Response dropped = text(good);
    dropped.close_after_bytes = 100 * 1024;
    testing::Response slow = text(good);
    // 300 KiB in pieces of 16 KiB every 100 ms takes about 1.8 seconds, well past the 500 ms
    // limit. No single gap comes near 500 ms, so the case shows that the limit covers the body as
    // a whole and not just the wait between pieces.
    slow.drip_bytes = 16 * 1024;
    slow.drip_interval = 100ms;
    const net::Limits short_limit{500ms, 5s, 5s};

    for (const FailureCase& c : {
             FailureCase{"wrong bytes",
                         text("tampered"),
                         testing::sha256_hex(good),
                         {},
                         "download was corrupted - try again",
                         "",
                         false},
             FailureCase{"connection dropped",
                         dropped,
                         testing::sha256_hex(good),
                         {},
                         "",
                         "Network Error: transfer closed",
                         true},
             FailureCase{"body slower than the limit", slow, testing::sha256_hex(good), short_limit,
                         "timed out reading response", "", true},
         }) {
        SCOPED_TRACE(c.name);
        serve_routes({{"/pack", c.response}});
        const fs::path dest = root_ / "assets/pack.data.bin";
        write_file(dest, "previous pack");
        const DownloadOutcome outcome = download("/pack", dest, c.sha256, 0, 0, c.limits);
        EXPECT_EQ(outcome.kind, DownloadOutcome::Kind::Failed);
        if (!c.message.empty()) {
            EXPECT_EQ(outcome.message, c.message);
        } else {
            EXPECT_EQ(outcome.message.rfind(c.message_start, 0), 0U) << outcome.message;
        }
        EXPECT_EQ(read_file(dest), "previous pack");
        EXPECT_EQ(present(scratch_of(root_, "assets/pack.data.bin").temporary), c.temporary_left);
        EXPECT_FALSE(present(scratch_of(root_, "assets/pack.data.bin").backup));
        // Clears the way for the next case, where a leftover temporary could otherwise satisfy the
        // check above. `fs::remove` merely returns false when there is nothing to delete, as after
        // the first case.
        fs::remove(scratch_of(root_, "assets/pack.data.bin").temporary);
    }
}

TEST_F(DownloadTest, request_failure_is_worded_for_the_player_and_creates_nothing) {
    // An empty table has no route for the path, so the request is answered with 404.
    serve_routes({});
    const fs::path dest = root_ / "sub/ostrel-client";
    const DownloadOutcome outcome = download("/missing", dest, testing::sha256_hex(""));
    EXPECT_EQ(outcome.kind, DownloadOutcome::Kind::Failed);
    EXPECT_EQ(outcome.message,
              describe_network_failure(server_->base_url() + "/missing: status code 404"));
    // The parent directory is created even though the request fails, but no temporary file appears
    // in it.
    EXPECT_EQ(install_testing::tree(root_), std::vector<std::string>{"sub"});
}

TEST_F(DownloadTest, cancel_before_the_call_reads_nothing_and_keeps_the_old_file) {
    testing::Response big;
    big.generated_size = 4 * 1024 * 1024;
    serve_routes({{"/big", big}});
    const fs::path dest = root_ / "ostrel-client";
    write_file(dest, "installed");
    // Set before the call, so the result does not depend on timing. The digest passed below is the
    // right one for the body, which leaves cancellation as the only reason to stop.
    state_->cancel_requested.store(true);

    const DownloadOutcome outcome = download("/big", dest, testing::pattern_sha256_hex(4 << 20));
    EXPECT_EQ(outcome.kind, DownloadOutcome::Kind::Cancelled);
    EXPECT_EQ(read_file(dest), "installed");
    // Unlike a broken transfer, this leaves no temporary file.
    EXPECT_EQ(install_testing::tree(root_), std::vector<std::string>{"ostrel-client"});
    EXPECT_EQ(state_->progress.get(), -1.0F);
    EXPECT_EQ(repainter_->count(), 0U);
    EXPECT_TRUE(state_->cancel_requested.load()) << "the flag is the install run's to clear";
}

TEST_F(DownloadTest, write_failure_reports_the_system_error_and_keeps_the_old_file) {
    testing::Response big;
    big.generated_size = 1024 * 1024;
    serve_routes({{"/big", big}});
    const fs::path dest = root_ / "ostrel-client";
    write_file(dest, "installed");

    // Past the size limit a write fails with EFBIG, provided the signal is not fatal.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    // Only the soft limit is lowered. An unprivileged process cannot raise its hard limit again,
    // so lowering that would make the restore below fail.
    const rlimit small{256 * 1024, old_limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    const DownloadOutcome outcome = download("/big", dest, testing::pattern_sha256_hex(1 << 20));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // Restored after the size limit, so that no write can meet the small limit while the signal is
    // fatal again. Both settings apply to the whole process and would otherwise affect later
    // tests.
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(outcome.kind, DownloadOutcome::Kind::Failed);
    EXPECT_EQ(outcome.message, "File too large (os error 27)");
    EXPECT_EQ(read_file(dest), "installed");
    // The system accepts bytes up to the limit and refuses only what lies beyond, so exactly
    // 262144 bytes of the 1 MiB body are on disk.
    EXPECT_EQ(fs::file_size(scratch_of(root_, "ostrel-client").temporary), 256U * 1024U);
}

TEST_F(DownloadTest, file_errors_report_the_system_error_text) {
    serve_routes({{"/a", text("payload")}});
    const std::string digest = testing::sha256_hex("payload");

    // The temporary file cannot be created where a plain file stands in for a directory.
    write_file(root_ / "blocker", "not a directory");
    const DownloadOutcome no_temp = download("/a", root_ / "blocker/a.bin", digest);
    EXPECT_EQ(no_temp.kind, DownloadOutcome::Kind::Failed);
    EXPECT_EQ(no_temp.message, "Not a directory (os error 20)");

    // The final rename fails when the destination is a non-empty directory that cannot be moved
    // aside because the backup name is taken by another non-empty directory.
    write_file(root_ / "ostrel-client/keep", "kept");
    write_file(scratch_of(root_, "ostrel-client").backup / "keep", "kept too");
    const DownloadOutcome no_rename = download("/a", root_ / "ostrel-client", digest);
    EXPECT_EQ(no_rename.kind, DownloadOutcome::Kind::Failed);
    // This is the error of moving a file onto a directory, not that of the failed attempt to move
    // the directory aside.
    EXPECT_EQ(no_rename.message, "Is a directory (os error 21)");
    EXPECT_EQ(read_file(root_ / "ostrel-client/keep"), "kept");
    // The body arrived complete and matched its digest before the rename failed, so the temporary
    // file holds the full payload.
    EXPECT_EQ(read_file(scratch_of(root_, "ostrel-client").temporary), "payload");
}

}  // namespace
}  // namespace ostrel
