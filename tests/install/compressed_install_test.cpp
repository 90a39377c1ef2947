// Files fetched in their compressed form: decompressed while written, checked by the digest of
// the file itself, continued at a frame boundary, and fetched raw once when the form lies.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "compress/zstd_frames.h"
#include "install/check_and_install.h"
#include "install/fixture.h"
#include "install/install.h"
#include "support/random_bytes.h"
#include "support/test_server.h"

namespace ostrel {
namespace {

using install_testing::channel_for;
using install_testing::range_header;
using install_testing::RecordingRepainter;
using install_testing::tree;
using testing::read_file;
using testing::text;
namespace fs = std::filesystem;

// A view of the string's own bytes, not a copy, so the string must outlive the span. The one use,
// in compressed(), passes a string that stays alive for the whole call.
std::span<const std::byte> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// Half random, half zeros in every kibibyte: it compresses to about half, evenly along the file.
std::string half_compressible(std::size_t size, std::uint64_t seed) {
    std::string out = testing::random_bytes(size, seed);
    // Zeroes the second 512 bytes of each kibibyte. The min() keeps the last step inside the
    // string: at 600,000 bytes it starts at 599,552 and only 448 bytes are left to replace. A size
    // of 512 or less stays wholly random.
    for (std::size_t at = 512; at < size; at += 1024) {
        out.replace(at, std::min<std::size_t>(512, size - at),
                    std::min<std::size_t>(512, size - at), '\0');
    }
    return out;
}

// The frames of one file, joined end to end. frame_ends[i] is the offset just past frame i, and so
// also where frame i + 1 begins; the last entry equals bytes.size(). Tests turn these offsets into
// the Range headers they expect.
struct Form {
    std::string bytes;
    std::vector<std::uint64_t> frame_ends;  // in the compressed form
};

// Cuts the content into frames of frame_bytes each, the last one shorter if need be, and
// compresses them into one string while noting where each ends. Small frames give a small file
// several boundaries: 600,000 bytes at 200,000 a frame make three.
Form compressed(const std::string& content,
                std::uint64_t frame_bytes = compress::kPlainFrameBytes) {
    // Lengths of the uncompressed pieces, which together must cover the content exactly. 605,000
    // bytes at 200,000 a frame give 200,000 three times and then 5,000; empty content gives no
    // frame.
    std::vector<std::uint64_t> lengths;
    for (std::uint64_t at = 0; at < content.size(); at += frame_bytes) {
        lengths.push_back(std::min<std::uint64_t>(frame_bytes, content.size() - at));
    }
    Form form;
    EXPECT_TRUE(compress::compress_frames(
        bytes_of(content), lengths, 3, 2, [&](std::size_t, std::span<const std::byte> frame) {
            // Appending without a lock or a look at the index relies on the frames being handed
            // over one at a time and in file order. The end is noted after the append, so that it
            // includes this frame.
            form.bytes.append(reinterpret_cast<const char*>(frame.data()), frame.size());
            form.frame_ends.push_back(form.bytes.size());
            return true;
        }));
    return form;
}

// Adds a compressed form to a channel whose own size and digest still describe the file itself.
// The form's size and digest come from the bytes passed here, which need not be those the server
// sends; the tests of lying forms use that to set the manifest against the answer.
Channel with_form(Channel channel, const std::string& zst_name, const std::string& zst) {
    channel.zst = zst_name;
    channel.zst_size = zst.size();
    channel.zst_sha256 = testing::sha256_hex(zst);
    return channel;
}

// Holds what one run needs: a root in a temporary directory, the loader state, the job and a
// server. A test calls serve(), describes the files in job_, calls run_install() and then looks at
// the phase, the disk and the requests. The job and the state live as long as the test, so in a
// loop over cases whatever a case does not set again carries over to the next.
class CompressedInstall : public ::testing::Test {
  protected:
    CompressedInstall()
        : state_(make_loader_state()),
          repainter_(std::make_shared<RecordingRepainter>(state_)),
          repaint_(repainter_),
          root_(fs::path(dir_.path()) / "root") {
        fs::create_directories(root_);
        // One delay allows one more try after a lost connection, and a millisecond keeps it quick.
        // Tests in which a lost connection has to be final clear the list.
        job_.retry_delays = {std::chrono::milliseconds(1)};
    }

    // Replaces the server, so the record of requests starts empty and holds only what came after
    // this call. The job has to be pointed at the new server's address each time. The root is left
    // as it is: a test that wants a fresh one wipes it itself, and one that continues an earlier
    // run must not.
    void serve(std::map<std::string, testing::Response> table) {
        server_ = std::make_unique<testing::TestServer>(testing::routes(std::move(table)));
        job_.base_url = server_->base_url();
        job_.install_root = root_;
    }

    // Sorted, because files of one run may be asked for in varying order. Repeats stay in the
    // list, so comparing it also shows that nothing was fetched twice. Tests that care about the
    // order read the server's record directly. serve() must have been called before.
    std::vector<std::string> requested() const {
        std::vector<std::string> targets;
        for (const auto& request : server_->requests()) targets.push_back(request.target);
        std::sort(targets.begin(), targets.end());
        return targets;
    }

    // True for a completed install only; a failed or a cancelled run gives false just as one still
    // going on does.
    bool finished() const { return std::holds_alternative<phase::Finished>(state_->phase.get()); }

    // Where the run log ended when the fixture was built, so that lines of earlier tests are not
    // searched. Tests that loop over cases take a mark of their own for each.
    std::uintmax_t log_start_ = install_testing::run_log_size();

    // Declared before root_, which is built from its path: members are initialized in the order of
    // declaration. For the same reason state_ comes before repainter_, and repainter_ before
    // repaint_.
    testing::TempDir dir_;
    SharedState state_;
    std::shared_ptr<RecordingRepainter> repainter_;
    RepaintHandle repaint_;
    fs::path root_;
    InstallJob job_;
    std::unique_ptr<testing::TestServer> server_;
};

// Mixes two files that have a form with one that has none, in one run. Only the compressed targets
// are served for the first two, so their content on disk can only have come from decompression.
TEST_F(CompressedInstall, forms_are_fetched_instead_of_files_and_records_without_them_stay_raw) {
    // More than two frames of 1 MiB: the third holds the last 402,848 bytes. The asset below fits
    // into a single frame.
    const std::string client = half_compressible(2'500'000, 1);
    const std::string asset = half_compressible(70'000, 2);
    const std::string plain = "an asset an older release manifest describes";
    const Form client_form = compressed(client);
    const Form asset_form = compressed(asset);
    serve({{"/downloads/ostrel-client.zst", text(client_form.bytes)},
           {"/downloads/assets/d/a.bin.zst", text(asset_form.bytes)},
           {"/downloads/assets/plain.txt", text(plain)}});
    job_.build =
        with_form(channel_for("ostrel-client", client), "ostrel-client.zst", client_form.bytes);
    // The form is named without a directory, yet it is fetched from /downloads/assets/d/: its name
    // is taken relative to the directory of the file it stands for.
    job_.assets = {with_form(channel_for("d/a.bin", asset), "a.bin.zst", asset_form.bytes),
                   channel_for("plain.txt", plain)};
    std::uint64_t network = 0;
    // Adds up the reports of all files; the sum is read only after run_install() has returned.
    job_.on_file_done = [&network](const FileReport& report) { network += report.network_bytes; };

    run_install(state_, job_, repaint_);

    ASSERT_TRUE(finished()) << state_->status.get();
    EXPECT_EQ(read_file(root_ / "ostrel-client"), client);
    EXPECT_EQ(read_file(root_ / "assets/d/a.bin"), asset);
    EXPECT_EQ(read_file(root_ / "assets/plain.txt"), plain);
    EXPECT_EQ(requested(), (std::vector<std::string>{"/downloads/assets/d/a.bin.zst",
                                                     "/downloads/assets/plain.txt",
                                                     "/downloads/ostrel-client.zst"}));
    // Network bytes are those that crossed the line: the compressed size where a form was fetched,
    // the plain size for the file without one. Counting decompressed bytes would give nearly twice
    // as much for the first two.
    EXPECT_EQ(network, client_form.bytes.size() + asset_form.bytes.size() + plain.size());
    // The whole tree, directories included, so a leftover working file or directory would show up
    // here as well.
    EXPECT_EQ(tree(root_), (std::vector<std::string>{"assets", "assets/d", "assets/d/a.bin",
                                                     "assets/plain.txt", "ostrel-client"}));
    // Progress counts the file's own bytes: it rises to the end, never past it.
    const std::vector<float> seen = repainter_->progress_seen();
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 1.0F);
}

// In each case the manifest describes the form by the size and digest of `named`, while the server
// sends `answer`. Whatever is wrong with the form, the run must ask for it once, then fetch the
// file itself once, and finish.
TEST_F(CompressedInstall, a_form_that_lies_costs_one_fetch_of_the_file_and_nothing_half_installed) {
    const std::string content = half_compressible(600'000, 3);
    const Form good = compressed(content, 200'000);
    // A sound zstd stream that yields 605,000 bytes where the file has 600,000; only the count of
    // decompressed bytes gives it away.
    const Form inflating = compressed(content + std::string(5000, 'x'), 200'000);
    // Decompresses without error to exactly the right size, but from another seed, so that only
    // the digest of the file itself can tell.
    const Form other = compressed(half_compressible(600'000, 4), 200'000);
    testing::Response missing = text("no such file");
    missing.status = 404;
    struct Case {
        const char* name;
        testing::Response answer;
        // Passed to with_form(). Where it equals the bytes served, the form's own size and digest
        // agree with the download, and the fault has to be found by decompressing or in the
        // result.
        std::string named;  // the form the manifest describes (size and digest)
    };
    // The truncated form is described as truncated, so its size and digest match and only the
    // unfinished last frame betrays it. For longer_than_its_size the manifest knows the first two
    // frames, up to frame_ends[1], while the server goes on with the third.
    const std::vector<Case> cases = {
        {"missing", missing, good.bytes},
        {"truncated_frame", text(good.bytes.substr(0, good.bytes.size() - 7)),
         good.bytes.substr(0, good.bytes.size() - 7)},
        {"inflates_past_size", text(inflating.bytes), inflating.bytes},
        {"longer_than_its_size", text(good.bytes), good.bytes.substr(0, good.frame_ends[1])},
        {"another_files_bytes", text(other.bytes), other.bytes},
        {"not_zstd", text(std::string(5000, 'n')), std::string(5000, 'n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty root; otherwise the big.bin installed by the case before
        // would already be in place and nothing would have to be fetched.
        fs::remove_all(root_);
        fs::create_directories(root_);
        serve({{"/downloads/ostrel-client", text("client")},
               {"/downloads/assets/big.bin", text(content)},
               {"/downloads/assets/big.z", c.answer}});
        job_.build = channel_for("ostrel-client", "client");
        // The form is called big.z rather than big.bin.zst, so that a URL made up by adding a
        // suffix to the file's name would differ from the real one, both in the requests and in
        // the log.
        job_.assets = {with_form(channel_for("big.bin", content), "big.z", c.named)};
        // A lost connection is retried as ever; nothing else is.
        job_.retry_delays.clear();

        const std::uintmax_t log_start = install_testing::run_log_size();

        run_install(state_, job_, repaint_);

        ASSERT_TRUE(finished()) << state_->status.get();
        EXPECT_EQ(read_file(root_ / "assets/big.bin"), content);
        // Three requests and no repeat: a lying form is not asked for again, and the raw file is
        // fetched once.
        EXPECT_EQ(requested(),
                  (std::vector<std::string>{"/downloads/assets/big.bin", "/downloads/assets/big.z",
                                            "/downloads/ostrel-client"}));
        EXPECT_EQ(tree(root_),
                  (std::vector<std::string>{"assets", "assets/big.bin", "ostrel-client"}));
        // The form is named by its own URL, whatever it is called beside the file.
        const std::string log = install_testing::run_log_since(log_start);
        EXPECT_NE(log.find(server_->base_url() + "/downloads/assets/big.z"), std::string::npos)
            << log;
        EXPECT_EQ(log.find("big.bin.zst"), std::string::npos) << log;
    }
}

// Both sources are bad. The form yields 300,004 bytes for a file of 300,000, and the raw file
// served in its place is the six bytes "client", which cannot match the digest. With nothing left
// to try, the run must fail and leave the root empty.
TEST_F(CompressedInstall, a_form_that_lies_over_a_bad_file_fails_as_a_corrupt_download) {
    const std::string content = half_compressible(300'000, 5);
    const Form inflating = compressed(content + "more");
    serve({{"/downloads/ostrel-client", text("client")},
           {"/downloads/ostrel-client.zst", text(inflating.bytes)}});
    job_.build =
        with_form(channel_for("ostrel-client", content), "ostrel-client.zst", inflating.bytes);
    run_install(state_, job_, repaint_);
    // Kept in a local because get_if() returns a pointer into the variant it is given, which must
    // still exist when the message is read.
    const Phase phase = state_->phase.get();
    const auto* failed = std::get_if<phase::Failed>(&phase);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message, "download was corrupted - try again");
    EXPECT_EQ(tree(root_), std::vector<std::string>{});
}

TEST_F(CompressedInstall, a_connection_lost_in_the_middle_continues_at_the_last_whole_frame) {
    const std::string content = half_compressible(6U << 20U, 6);
    const Form form = compressed(content);
    // The frame ends are indexed below, so the number of frames is made sure of first: 6 MiB in
    // frames of 1 MiB.
    ASSERT_EQ(form.frame_ends.size(), 6U);
    testing::Response dropped = text(form.bytes);
    // The first answer breaks inside the fourth frame; the second, asked from the end of the
    // third, is shorter than that and comes whole.
    const std::uint64_t break_at = form.frame_ends[2] + 1000;
    dropped.close_after_bytes = break_at;
    serve({{"/downloads/ostrel-client.zst", dropped}});
    job_.build = with_form(channel_for("ostrel-client", content), "ostrel-client.zst", form.bytes);
    // These two check the setup, not the installer. The same cut applies to each answer for this
    // target, so the second one comes whole only if the three frames left are shorter than
    // break_at.
    ASSERT_GT(form.bytes.size() - form.frame_ends[2], 0U);
    ASSERT_LT(form.bytes.size() - form.frame_ends[2], break_at);

    run_install(state_, job_, repaint_);

    const Phase phase = state_->phase.get();
    ASSERT_TRUE(finished()) << std::get<phase::Failed>(phase).message;
    EXPECT_EQ(read_file(root_ / "ostrel-client"), content);
    const std::vector<testing::Served> served = server_->served();
    ASSERT_EQ(served.size(), 2U);
    EXPECT_EQ(range_header(served[0].request), "-");
    // Resumes at the end of the third frame: the 1,000 bytes received of the fourth are fetched
    // again, because decompression can only start afresh at a frame's beginning. The range ends at
    // the form's last byte.
    EXPECT_EQ(range_header(served[1].request), "bytes=" + std::to_string(form.frame_ends[2]) + "-" +
                                                   std::to_string(form.bytes.size() - 1));
    EXPECT_EQ(tree(root_), std::vector<std::string>{"ostrel-client"});
}

// Switching forms mid-file is judged on paces; these rules decide it whatever the machine's speed,
// on sizes a test can afford.
FormSwitch forced_switch(double keep_raw_at) {
    FormSwitch rule;
    // Warm-up and timed bytes come to 768 KiB for the decoders and the same again for the raw
    // bytes, little enough for both judgements to fall inside the 8 MiB files of the tests below.
    rule.decoders_warm_up = 256U << 10U;
    rule.decoders_timed = 512U << 10U;
    rule.min_rest = 1U << 20U;
    rule.waited_share = 0.0;  // any pace of the decoders counts as lagging behind the line
    rule.raw_warm_up = 256U << 10U;
    rule.raw_timed = 512U << 10U;
    // Decides how the raw trial ends: 0.0 is met by any pace, so the rest stays raw, while a huge
    // value such as 1e12 is met by none and sends the file back to its form.
    rule.keep_raw_at = keep_raw_at;
    return rule;
}

// The form is left at a frame boundary and the file's own bytes continue from there, so the
// installed file is joined from both sources and still has to match its digest.
TEST_F(CompressedInstall, a_line_faster_than_the_decoders_brings_the_rest_raw_from_the_last_frame) {
    const std::string content = half_compressible(8U << 20U, 8);
    const Form form = compressed(content);
    serve({{"/downloads/ostrel-client", text(content)},
           {"/downloads/ostrel-client.zst", text(form.bytes)}});
    job_.build = with_form(channel_for("ostrel-client", content), "ostrel-client.zst", form.bytes);
    job_.form_switch = forced_switch(0.0);
    std::vector<FileReport> reports;
    job_.on_file_done = [&reports](const FileReport& report) { reports.push_back(report); };

    run_install(state_, job_, repaint_);

    ASSERT_TRUE(finished()) << state_->status.get();
    EXPECT_EQ(read_file(root_ / "ostrel-client"), content);
    const std::vector<testing::Served> served = server_->served();
    ASSERT_EQ(served.size(), 2U);
    EXPECT_EQ(served[0].request.target, "/downloads/ostrel-client.zst");
    // The raw bytes continue where a whole frame of the form ended (frames of 1 MiB here), past
    // the bytes decoded before the threads' pace was judged.
    EXPECT_EQ(served[1].request.target, "/downloads/ostrel-client");
    const std::string range = range_header(served[1].request);
    // The raw request is open-ended, unlike those that continue a form, which name their last byte
    // as well.
    ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
    // Skips the six characters of "bytes="; stoull() then stops at the dash, so "bytes=3145728-"
    // gives 3145728.
    const std::uint64_t from = std::stoull(range.substr(6));
    EXPECT_EQ(from % compress::kPlainFrameBytes, 0U) << range;
    EXPECT_GE(from, 2U << 20U) << range;
    EXPECT_LT(from, content.size()) << range;
    EXPECT_TRUE(served[1].whole);
    const std::string log = install_testing::run_log_since(log_start_);
    EXPECT_NE(log.find("/downloads/ostrel-client.zst: the line brings the form faster than it "
                       "decompresses ("),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" of the file); fetching the rest of the file itself"), std::string::npos);
    ASSERT_EQ(reports.size(), 1U);
    // One report covers both requests, and going over to the raw bytes within a run does not count
    // as resuming.
    EXPECT_FALSE(reports[0].resumed);
    EXPECT_EQ(tree(root_), std::vector<std::string>{"ostrel-client"});
}

// An install the check starts by itself, as a link start does, is made from the settings like one
// started by a click: "raw_on_fast_lines = no" keeps the form to the end on a line that outpaces
// the decoders, "yes" lets the rest come raw.
TEST_F(CompressedInstall, an_install_the_check_starts_takes_raw_on_fast_lines_from_the_settings) {
    const std::string content = half_compressible(8U << 20U, 10);
    const Form form = compressed(content);
    // The same record that with_form() builds elsewhere, written as JSON, since here the check has
    // to read the manifest from the server. The sizes stand outside quotes because they are
    // numbers.
    const std::string manifest =
        R"({"version":"1.0.0","channels":{"linux-x64":{"file":"ostrel-client","sha256":")" +
        testing::sha256_hex(content) + R"(","size":)" + std::to_string(content.size()) +
        R"(,"zst":"ostrel-client.zst","zst_size":)" + std::to_string(form.bytes.size()) +
        R"(,"zst_sha256":")" + testing::sha256_hex(form.bytes) + R"("}},"assets":[]})";
    for (const bool raw_on_fast_lines : {false, true}) {
        SCOPED_TRACE(raw_on_fast_lines ? "raw_on_fast_lines = yes" : "raw_on_fast_lines = no");
        serve({{"/downloads/manifest.json", text(manifest)},
               {"/downloads/ostrel-client", text(content)},
               {"/downloads/ostrel-client.zst", text(form.bytes)}});
        // A root for each setting, so that the second check does not find the client the first one
        // installed and have nothing to do.
        const fs::path root = root_ / (raw_on_fast_lines ? "yes" : "no");
        const SharedState state = make_loader_state();
        const RepaintHandle repaint(std::make_shared<RecordingRepainter>(state));
        JobSettings jobs;
        jobs.transfers.raw_on_fast_lines = raw_on_fast_lines;
        // Set for both values, so the rule would call for a switch either way and only the setting
        // can make the difference.
        jobs.form_switch = forced_switch(0.0);

        run_update_check(state, server_->base_url(), root, AutoInstall::Yes, repaint,
                         update_check_limits(), std::nullopt, {}, jobs);

        // Only these two phases end the wait. The install goes on after run_update_check() has
        // returned, so any other phase is taken as still under way.
        const auto ended = [&state] {
            const Phase phase = state->phase.get();
            return std::holds_alternative<phase::Finished>(phase) ||
                   std::holds_alternative<phase::Failed>(phase);
        };
        // At most 12,000 polls of 10 ms, about two minutes, so that a hang ends in a failed
        // assertion instead of a stuck test.
        for (int polls = 0; polls < 12'000 && !ended(); ++polls) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(std::holds_alternative<phase::Finished>(state->phase.get()))
            << state->status.get();
        EXPECT_EQ(read_file(root / "ostrel-client"), content);
        std::vector<std::string> files;
        for (const testing::Served& served : server_->served()) {
            // Requests for the manifest belong to the check and are left out; what remains, in
            // order, is how the client was fetched.
            if (served.request.target != "/downloads/manifest.json") {
                files.push_back(served.request.target);
            }
        }
        std::vector<std::string> expected{"/downloads/ostrel-client.zst"};
        if (raw_on_fast_lines) expected.emplace_back("/downloads/ostrel-client");
        EXPECT_EQ(files, expected);
    }
}

// The raw trial fails in two ways, by pace and by a 404, and both must end alike: the form takes
// over at the frame where it was left, and the run still finishes.
TEST_F(CompressedInstall, raw_bytes_that_prove_slower_or_fail_give_the_rest_back_to_the_form) {
    const std::string content = half_compressible(8U << 20U, 9);
    const Form form = compressed(content);
    testing::Response missing = text("no such file");
    missing.status = 404;
    struct Case {
        const char* name;
        testing::Response raw;
        double keep_raw_at;
        const char* logged;
    };
    // The first case serves a good raw file but asks for a pace no line reaches. The second would
    // accept any pace, so there the 404 alone ends the trial.
    const std::vector<Case> cases = {
        {"slower_than_the_decoders", text(content), 1e12,
         "/downloads/ostrel-client: the file itself came at "},
        {"missing", missing, 0.0,
         "/downloads/ostrel-client: the file itself failed; the rest comes compressed again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uintmax_t log_start = install_testing::run_log_size();
        fs::remove_all(root_);
        fs::create_directories(root_);
        serve({{"/downloads/ostrel-client", c.raw},
               {"/downloads/ostrel-client.zst", text(form.bytes)}});
        job_.build =
            with_form(channel_for("ostrel-client", content), "ostrel-client.zst", form.bytes);
        job_.form_switch = forced_switch(c.keep_raw_at);

        run_install(state_, job_, repaint_);

        ASSERT_TRUE(finished()) << state_->status.get();
        EXPECT_EQ(read_file(root_ / "ostrel-client"), content);
        const std::vector<testing::Served> served = server_->served();
        // Form, raw file, form again. There is no fourth request although the rule for leaving the
        // form would still hold: after a failed trial the file stays with its form.
        ASSERT_EQ(served.size(), 3U);
        EXPECT_EQ(served[1].request.target, "/downloads/ostrel-client");
        const std::string raw_range = range_header(served[1].request);
        ASSERT_TRUE(raw_range.starts_with("bytes=")) << raw_range;
        const std::uint64_t left_at = std::stoull(raw_range.substr(6));
        ASSERT_EQ(left_at % compress::kPlainFrameBytes, 0U) << raw_range;
        // Translates an offset in the file into one in the form. If the raw bytes were asked for
        // from 3 MiB, three frames were done, and frame_ends[2] is where the fourth begins in the
        // compressed bytes.
        const std::size_t frames_before = left_at / compress::kPlainFrameBytes;
        // With no frame done, the index frames_before - 1 below would wrap around.
        ASSERT_GT(frames_before, 0U);
        // The form takes over again at the frame where it was left, not from zero.
        EXPECT_EQ(served[2].request.target, "/downloads/ostrel-client.zst");
        EXPECT_EQ(range_header(served[2].request),
                  "bytes=" + std::to_string(form.frame_ends[frames_before - 1]) + "-" +
                      std::to_string(form.bytes.size() - 1));
        EXPECT_TRUE(served[2].whole);
        EXPECT_EQ(tree(root_), std::vector<std::string>{"ostrel-client"});
        const std::string log = install_testing::run_log_since(log_start);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("the rest comes compressed again"), std::string::npos) << log;
    }
}

// Once a big file switched to its raw bytes, a wrong raw copy (a stale cache, or one that runs on
// past the file's size) is a broken copy of that form only: the file comes in its compressed form
// from zero, instead of raw again and then failing.
TEST_F(CompressedInstall, a_wrong_raw_copy_after_a_switch_gives_the_file_back_to_its_form) {
    const std::string content = half_compressible(8U << 20U, 10);
    const Form form = compressed(content);
    std::string stale = content;
    // Changes one byte and keeps the size, so the copy looks right until the digest of the whole
    // file is compared. XOR with a value other than zero is sure to change the byte.
    stale[stale.size() - 1] ^= 0x55;
    struct Case {
        const char* name;
        std::string raw;
        const char* logged;
    };
    // The longer copy runs 4 MiB past the 8 MiB file and is caught by its length; the stale one is
    // caught by its digest.
    for (const Case& c : {
             Case{"a stale copy", stale, ": expected SHA-256 "},
             Case{"a copy longer than the file", content + std::string(4U << 20U, 'x'),
                  ": longer than its size (8388608 bytes)"},
         }) {
        SCOPED_TRACE(c.name);
        const std::uintmax_t log_start = install_testing::run_log_size();
        fs::remove_all(root_);
        fs::create_directories(root_);
        serve({{"/downloads/ostrel-client", text(c.raw)},
               {"/downloads/ostrel-client.zst", text(form.bytes)}});
        job_.build =
            with_form(channel_for("ostrel-client", content), "ostrel-client.zst", form.bytes);
        job_.form_switch = forced_switch(0.0);

        run_install(state_, job_, repaint_);

        ASSERT_TRUE(finished()) << state_->status.get();
        EXPECT_EQ(read_file(root_ / "ostrel-client"), content);
        std::vector<std::string> asked;
        for (const testing::Request& request : server_->requests()) {
            // Keeps only "bytes=" or "-" of the range, since the frame at which the switch happens
            // depends on the machine's pace.
            asked.push_back(request.target + " " + range_header(request).substr(0, 6));
        }
        // The last request carries no range: the digest covers the whole file and cannot tell
        // which part was wrong, so nothing written so far is built on.
        EXPECT_EQ(asked, (std::vector<std::string>{
                             "/downloads/ostrel-client.zst -",
                             "/downloads/ostrel-client bytes=", "/downloads/ostrel-client.zst -"}));
        EXPECT_EQ(tree(root_), std::vector<std::string>{"ostrel-client"});
        const std::string log = install_testing::run_log_since(log_start);
        EXPECT_NE(log.find("/downloads/ostrel-client" + std::string(c.logged)), std::string::npos)
            << log;
        EXPECT_NE(log.find("; fetching its compressed form " + server_->base_url() +
                           "/downloads/ostrel-client.zst instead"),
                  std::string::npos)
            << log;
    }
}

// Raw bytes a switch brought are kept for the next run as any download's: it continues them raw,
// never from zero; and should the raw file then be gone, the form brings the file from zero.
TEST_F(CompressedInstall, raw_bytes_a_failed_run_kept_are_continued_raw_by_the_next) {
    const std::string content = half_compressible(8U << 20U, 10);
    const Form form = compressed(content);
    job_.build = with_form(channel_for("ostrel-client", content), "ostrel-client.zst", form.bytes);
    job_.form_switch = forced_switch(0.0);
    // Holds for both runs of each case. With a retry left, the first run would go on after the
    // break instead of failing.
    job_.retry_delays.clear();
    testing::Response missing = text("no such file");
    missing.status = 404;
    struct Case {
        const char* name;
        testing::Response raw;
        bool form_from_zero;  // after the raw file's answer
    };
    const std::vector<Case> cases = {
        {"raw file served", text(content), false},
        {"raw file gone", missing, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        fs::create_directories(root_);
        // A run whose raw bytes break off after 1 MiB, with no retry left: it fails.
        testing::Response breaks = text(content);
        breaks.close_after_bytes = 1U << 20U;
        serve({{"/downloads/ostrel-client", breaks},
               {"/downloads/ostrel-client.zst", text(form.bytes)}});
        run_install(state_, job_, repaint_);
        ASSERT_TRUE(std::holds_alternative<phase::Failed>(state_->phase.get()));
        const std::vector<testing::Served> failed = server_->served();
        ASSERT_EQ(failed.size(), 2U);
        // Where the first run's bytes end in the file: the offset its raw request started from
        // plus the 1 MiB that arrived. Started at 3 MiB, it leaves 4 MiB.
        const std::uint64_t kept =
            std::stoull(range_header(failed[1].request).substr(6)) + *breaks.close_after_bytes;

        // Only the server changes here. The root is not wiped, because the second run has to find
        // what the first one kept there.
        serve({{"/downloads/ostrel-client", c.raw},
               {"/downloads/ostrel-client.zst", text(form.bytes)}});
        run_install(state_, job_, repaint_);

        ASSERT_TRUE(finished()) << state_->status.get();
        EXPECT_EQ(read_file(root_ / "ostrel-client"), content);
        std::vector<std::string> asked;
        for (const testing::Served& served : server_->served()) {
            asked.push_back(served.request.target + " " + range_header(served.request));
        }
        // The range must start exactly at the kept length, and with the raw file served this is
        // the only request. When the raw file is gone, the form follows without a range, because
        // it starts over from zero.
        std::vector<std::string> expected = {
            "/downloads/ostrel-client bytes=" + std::to_string(kept) + "-"};
        if (c.form_from_zero) expected.push_back("/downloads/ostrel-client.zst -");
        EXPECT_EQ(asked, expected);
    }
}

TEST_F(CompressedInstall, a_write_that_fails_on_a_decoding_thread_fails_the_file_with_its_error) {
    // Frames past the first MiB of the form are decompressed and written on the decoding
    // threads; the limit falls among them.
    const std::string content = half_compressible(8U << 20U, 7);
    const Form form = compressed(content);
    // Makes sure that the fifth frame and those after it lie past the first MiB of the form. The
    // limit set below, 5 MiB and 4 KiB of the file, falls in the sixth.
    ASSERT_GT(form.frame_ends[3], 1U << 20U);
    serve({{"/downloads/ostrel-client.zst", text(form.bytes)}});
    job_.build = with_form(channel_for("ostrel-client", content), "ostrel-client.zst", form.bytes);

    // Past the size limit a write fails with EFBIG, provided the signal is not fatal.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    // Lowers the soft limit only. The hard limit stays as it was, because an unprivileged process
    // could not raise it again afterwards.
    const rlimit small{(5U << 20U) + 4096, old_limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The limit holds for the whole process, so it surrounds nothing but the run, and no assertion
    // that could leave the test early stands before it is lifted.
    run_install(state_, job_, repaint_);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // Restored after the limit, so that no write can meet the small limit while the signal is
    // fatal again.
    std::signal(SIGXFSZ, old_handler);

    const Phase phase = state_->phase.get();
    ASSERT_TRUE(std::holds_alternative<phase::Failed>(phase));
    // The system's own error has to reach the user: 27 is EFBIG on Linux. A message about a
    // corrupt download would mean that the failed write had been taken for bad data.
    EXPECT_NE(std::get<phase::Failed>(phase).message.find("File too large (os error 27)"),
              std::string::npos)
        << std::get<phase::Failed>(phase).message;
    EXPECT_FALSE(fs::exists(root_ / "ostrel-client"));
    // The form was not to blame: the file was not fetched raw instead.
    for (const std::string& target : requested()) EXPECT_EQ(target, "/downloads/ostrel-client.zst");
}

}  // namespace
}  // namespace ostrel
