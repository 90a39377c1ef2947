// A big file rebuilt from the older one at its destination plus ranges of the new one: which
// ranges are asked for, and how every way it can go wrong ends in a plain full download.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "chunk/chunk_index.h"
#include "install/fixture.h"
#include "install/install.h"
#include "support/hostile_indexes.h"
#include "support/random_bytes.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using install_testing::tree;
using testing::read_file;
using testing::Response;
using testing::text;
using testing::write_file;
namespace fs = std::filesystem;

constexpr const char* kTarget = "/downloads/assets/big.pak";
constexpr const char* kIndexTarget = "/downloads/assets/big.pak.chunks";

struct Edit {
    std::size_t at;      // in the new file
    std::size_t length;  // bytes of the new file that the old one does not have there
};

// The old release's file and the new one: 16 KiB rewritten at 200 KiB and 12 KiB inserted at
// 640 KiB, about a sixtieth of the file.
const std::string kOld = testing::random_bytes(1024 * 1024, 11);
const std::vector<Edit> kEdits = {{200 * 1024, 16 * 1024}, {640 * 1024, 12 * 1024}};
const std::string kNew = [] {
    std::string bytes = kOld;
    bytes.replace(200 * 1024, 16 * 1024, testing::random_bytes(16 * 1024, 12));
    bytes.insert(640 * 1024, testing::random_bytes(12 * 1024, 13));
    return bytes;
}();

struct Range {
    std::uint64_t first;
    std::uint64_t last;
};

std::optional<Range> parse_range(const std::string& header) {
    unsigned long long first = 0;
    unsigned long long last = 0;
    if (std::sscanf(header.c_str(), "bytes=%llu-%llu", &first, &last) != 2) return std::nullopt;
    return Range{first, last};
}

class RebuildTest : public ::testing::Test {
  protected:
    RebuildTest() : state_(make_loader_state()), root_(fs::path(dir_.path()) / "root") {
        job_.install_root = root_;
        job_.build = install_testing::channel_for("ostrel-client", "client 2.0.0");
        job_.retry_delays = {20ms, 20ms, 20ms};
        job_.on_file_done = [this](const FileReport& report) {
            std::lock_guard lock(mutex_);
            reports_[report.file] = report;
        };
        const std::string new_file = dir_.path() + "/new";
        write_file(new_file, kNew);
        index_ = chunk::index_file(new_file)->index.value();
        index_bytes_ = chunk::write_chunk_index(index_);
    }

    // The old file in place and the release naming `index_bytes` as the new file's index.
    void install_old_and_publish(const std::string& index_bytes) {
        fs::remove_all(root_);
        write_file(root_ / "ostrel-client", "client 1.0.0");
        job_.assets.clear();
        add_big_asset("big.pak", testing::sha256_hex(index_bytes));
    }
    void add_big_asset(const std::string& name, const std::string& index_sha256) {
        write_file(root_ / "assets" / name, kOld);
        Channel big = install_testing::channel_for(name, kNew);
        big.chunks = name + ".chunks";
        big.chunks_sha256 = index_sha256;
        job_.assets.push_back(big);
    }

    void serve(Response file, Response index) {
        serve(testing::routes({{"/downloads/ostrel-client", text("client 2.0.0")},
                               {kTarget, std::move(file)},
                               {kIndexTarget, std::move(index)}}));
    }
    void serve(testing::Handler handler) {
        server_ = std::make_unique<testing::TestServer>(std::move(handler));
        job_.base_url = server_->base_url();
    }

    void run_and_expect_new_file() {
        run_install(state_, job_, {});
        ASSERT_TRUE(std::holds_alternative<phase::Finished>(state_->phase.get()))
            << state_->status.get();
        EXPECT_TRUE(read_file(root_ / "assets/big.pak") == kNew);
        EXPECT_EQ(tree(root_),
                  (std::vector<std::string>{"assets", "assets/big.pak", "ostrel-client"}));
    }

    // The Range header of every request for the big file, "-" for a request without one.
    std::vector<std::string> file_requests(const std::string& target = kTarget) const {
        std::vector<std::string> ranges;
        for (const testing::Served& served : server_->served()) {
            if (served.request.target == target)
                ranges.push_back(install_testing::range_header(served.request));
        }
        return ranges;
    }

    FileReport report(const std::string& file = "big.pak") {
        std::lock_guard lock(mutex_);
        return reports_.at(file);
    }

    testing::TempDir dir_;
    SharedState state_;
    fs::path root_;
    InstallJob job_;
    chunk::ChunkIndex index_;
    std::string index_bytes_;
    std::unique_ptr<testing::TestServer> server_;
    std::mutex mutex_;
    std::map<std::string, FileReport> reports_;
};

TEST_F(RebuildTest, asks_only_for_the_ranges_around_the_changes) {
    install_old_and_publish(index_bytes_);
    serve(text(kNew), text(index_bytes_));

    run_and_expect_new_file();

    std::uint64_t range_bytes = 0;
    std::vector<bool> covered(kEdits.size(), false);
    for (const std::string& header : file_requests()) {
        const std::optional<Range> range = parse_range(header);
        ASSERT_TRUE(range) << "the file was asked for with " << header;
        range_bytes += range->last - range->first + 1;
        // Every range holds changed bytes, and together they hold all of them.
        bool touches_an_edit = false;
        for (std::size_t i = 0; i < kEdits.size(); ++i) {
            const Edit& edit = kEdits[i];
            touches_an_edit |= range->first < edit.at + edit.length && edit.at <= range->last;
            covered[i] =
                covered[i] || (range->first <= edit.at && edit.at + edit.length <= range->last + 1);
        }
        EXPECT_TRUE(touches_an_edit) << header;
    }
    EXPECT_EQ(covered, std::vector<bool>(kEdits.size(), true));
    // The chunks around the edits (64 KiB on average), not the file.
    EXPECT_LT(range_bytes, kNew.size() / 4);

    const FileReport big = report();
    EXPECT_TRUE(big.rebuilt);
    EXPECT_EQ(big.network_bytes, index_bytes_.size() + range_bytes);
    EXPECT_EQ(state_->progress.get(), 1.0F);
}

// With the client intact, the rebuild is the run's first writer: it makes the scratch directory
// itself, as an installation made by an older launcher or copied by hand has none.
TEST_F(RebuildTest, is_the_first_transfer_of_a_run_into_an_installation_without_scratch_files) {
    install_old_and_publish(index_bytes_);
    write_file(root_ / "ostrel-client", "client 2.0.0");
    ASSERT_FALSE(fs::exists(root_ / ".ostrel"));
    serve(text(kNew), text(index_bytes_));

    run_and_expect_new_file();

    EXPECT_TRUE(report().rebuilt);
    const std::vector<std::string> asked = file_requests();
    ASSERT_FALSE(asked.empty());
    for (const std::string& range : asked) EXPECT_NE(range, "-") << "the file was fetched whole";
    EXPECT_TRUE(file_requests("/downloads/ostrel-client").empty());
}

// A repair that is mostly the disk's work: a big asset found up to date and the rebuilt file's
// old bytes come from the disk, and only the ranges around the changes come over a line that
// drips 4 KiB every 25 ms (at most 0.16 MiB a second). The speed shows the line, not the disk;
// and the time left, which the rest of the rebuild takes mostly on the disk, never reads hours.
TEST_F(RebuildTest, a_repair_shows_the_network_speed_and_no_hours_for_the_disks_work) {
    install_old_and_publish(index_bytes_);
    const std::string intact = testing::random_bytes(16 * 1024 * 1024, 21);
    write_file(root_ / "assets/intact.pak", intact);
    job_.assets.push_back(install_testing::channel_for("intact.pak", intact));
    Response dripping = text(kNew);
    dripping.drip_bytes = 4 * 1024;
    dripping.drip_interval = 25ms;
    serve(testing::routes({{"/downloads/ostrel-client", text("client 2.0.0")},
                           {kTarget, dripping},
                           {kIndexTarget, text(index_bytes_)},
                           {"/downloads/assets/intact.pak", text(intact)}}));
    const auto statuses = std::make_shared<install_testing::StatusRecorder>(state_);

    run_install(state_, job_, RepaintHandle(statuses));

    ASSERT_TRUE(std::holds_alternative<phase::Finished>(state_->phase.get()))
        << state_->status.get();
    EXPECT_TRUE(read_file(root_ / "assets/big.pak") == kNew);
    EXPECT_TRUE(report().rebuilt);
    EXPECT_EQ(report("intact.pak").network_bytes, 0U);
    const std::string marker = "  \u00B7  ";
    std::size_t rates = 0;
    for (const std::string& status : statuses->seen()) {
        const std::size_t at = status.find(marker);
        const std::size_t unit = status.find(" MB/s");
        if (at == std::string::npos || unit == std::string::npos) continue;
        ++rates;
        const double shown =
            std::stod(status.substr(at + marker.size(), unit - at - marker.size()));
        EXPECT_LT(shown, 1.0) << status;
        EXPECT_EQ(status.find(" h "), std::string::npos) << status;
        EXPECT_EQ(status.find(" h left"), std::string::npos) << status;
    }
    EXPECT_GT(rates, 0U) << "no download status was shown";
}

TEST_F(RebuildTest, anything_wrong_ends_in_one_full_download_of_the_file) {
    Response ignoring = text(kNew);
    ignoring.ranges = Response::Ranges::Ignore;
    Response elsewhere = text(kNew);
    elsewhere.range_served_from = 0;
    std::string other_file_index = index_bytes_;
    testing::put_u64(other_file_index, 40, kNew.size() + 1);  // and a last chunk to match
    testing::put_u32(other_file_index, other_file_index.size() - chunk::kIndexRecordBytes,
                     index_.chunks.back().length + 1);
    struct Case {
        std::string name;
        Response file;
        Response index;
        std::string index_sha256;  // as the manifest gives it
    };
    const std::string digest = testing::sha256_hex(index_bytes_);
    std::vector<Case> cases = {
        {"server ignores ranges", ignoring, text(index_bytes_), digest},
        {"range answered from elsewhere", elsewhere, text(index_bytes_), digest},
        {"no index on the server", text(kNew), testing::with_status(404), digest},
        {"index other than the manifest's digest", text(kNew), text(index_bytes_),
         testing::sha256_hex(index_bytes_ + "x")},
        {"index of a file of another size", text(kNew), text(other_file_index),
         testing::sha256_hex(other_file_index)},
    };
    for (testing::HostileIndex& hostile : testing::hostile_indexes(index_)) {
        const std::string hostile_digest = testing::sha256_hex(hostile.bytes);
        cases.push_back({std::string("hostile index: ") + hostile.name, text(kNew),
                         text(std::move(hostile.bytes)), hostile_digest});
    }
    // Every case is an asset of its own in one run.
    fs::remove_all(root_);
    std::map<std::string, Response> table{{"/downloads/ostrel-client", text("client 2.0.0")}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "case" + std::to_string(i) + ".pak";
        add_big_asset(name, cases[i].index_sha256);
        table["/downloads/assets/" + name] = std::move(cases[i].file);
        table["/downloads/assets/" + name + ".chunks"] = std::move(cases[i].index);
    }
    serve(testing::routes(std::move(table)));

    run_install(state_, job_, {});

    ASSERT_TRUE(std::holds_alternative<phase::Finished>(state_->phase.get()))
        << state_->status.get();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string stem = "case" + std::to_string(i);
        const std::string name = stem + ".pak";
        EXPECT_TRUE(read_file(root_ / "assets" / name) == kNew);
        // However far the rebuild got, the file then came whole, once.
        const std::vector<std::string> asked = file_requests("/downloads/assets/" + name);
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "-"), 1);
        EXPECT_FALSE(report(name).rebuilt);
        EXPECT_FALSE(install_testing::present(
            install_testing::scratch_of(root_, "assets/" + name).temporary));
    }
}

TEST_F(RebuildTest, a_range_with_wrong_bytes_is_caught_and_the_file_fetched_whole) {
    install_old_and_publish(index_bytes_);
    std::string damaged = kNew;
    damaged[kEdits[1].at + 5] ^= 0x01;
    serve([this, &damaged](const testing::Request& request) {
        if (request.target == kIndexTarget) return text(index_bytes_);
        if (request.target == kTarget) {
            // A cache that holds a bad copy of the slices, but passes whole requests on.
            return text(request.headers.count("range") ? damaged : kNew);
        }
        return text("client 2.0.0");
    });

    run_and_expect_new_file();

    const std::vector<std::string> asked = file_requests();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "-"), 1);
    EXPECT_FALSE(report().rebuilt);
}

TEST_F(RebuildTest, a_lost_range_is_asked_again_from_where_it_stopped) {
    install_old_and_publish(index_bytes_);
    std::mutex mutex;
    std::string lost;  // the Range header of the request whose answer broke off
    serve([this, &mutex, &lost](const testing::Request& request) {
        if (request.target == kIndexTarget) return text(index_bytes_);
        if (request.target != kTarget) return text("client 2.0.0");
        Response answer = text(kNew);
        const auto range = request.headers.find("range");
        std::lock_guard lock(mutex);
        if (range != request.headers.end() && lost.empty()) {
            lost = range->second;
            answer.close_after_bytes = 1000;
            answer.reset = true;
            // Let the bytes before the reset reach the launcher.
            answer.stall_at_bytes = 1000;
            answer.stall_for = 100ms;
        }
        return answer;
    });

    run_and_expect_new_file();

    const std::optional<Range> broken = parse_range(lost);
    ASSERT_TRUE(broken) << lost;
    // Asked for again without the thousand bytes that came before the loss.
    const std::vector<std::string> asked = file_requests();
    EXPECT_NE(std::find(asked.begin(), asked.end(),
                        "bytes=" + std::to_string(broken->first + 1000) + "-" +
                            std::to_string(broken->last)),
              asked.end());
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "-"), 0);
    EXPECT_TRUE(report().rebuilt);
}

TEST_F(RebuildTest, a_cancel_in_the_middle_keeps_the_old_file_and_a_later_run_rebuilds) {
    install_old_and_publish(index_bytes_);
    std::atomic<bool> cancel_on_range{true};
    serve([this, &cancel_on_range](const testing::Request& request) {
        if (request.target == kIndexTarget) return text(index_bytes_);
        if (request.target != kTarget) return text("client 2.0.0");
        // The player cancels while the first range is on its way.
        if (request.headers.count("range") && cancel_on_range.exchange(false)) {
            state_->cancel_requested.store(true);
        }
        return text(kNew);
    });

    run_install(state_, job_, {});

    EXPECT_EQ(state_->status.get(), "Installation cancelled - files removed.");
    EXPECT_EQ(tree(root_), (std::vector<std::string>{"assets", "assets/big.pak"}));
    EXPECT_TRUE(read_file(root_ / "assets/big.pak") == kOld);

    // Left by a run killed in the middle of a full download: a record that vouches for its
    // bytes. The rebuild writes its own.
    const ScratchNames scratch = install_testing::scratch_of(root_, "assets/big.pak");
    write_file(scratch.temporary, kNew.substr(0, 4096) + "stale");
    write_file(scratch.record, "sha256 " + job_.assets[0].sha256 + "\n");
    run_and_expect_new_file();
    EXPECT_TRUE(report().rebuilt);
}

}  // namespace
}  // namespace ostrel
