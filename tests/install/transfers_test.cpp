// An install run's files travelling side by side: how many at once, what a cancel or one failing
// file does to the others, how interrupted downloads are continued, and how lost transfers are
// asked for again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "install/download.h"
#include "install/fixture.h"
#include "install/install.h"
#include "update/failure_wording.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using install_testing::filler;
using install_testing::present;
using install_testing::tree;
using testing::read_file;
using testing::Response;
using testing::text;
using testing::write_file;
namespace fs = std::filesystem;

// 40 KiB is small beside most of the assets below, so the client tends to finish first when
// answers are slowed down.
const std::string kClientBytes = filler('c', 40 * 1024);

// Holds one install job with its server and a record of what each file reported. A test adds
// assets, calls `serve`, which also points the job at the new server, and then runs the job. Tests
// that need another client body replace `job_.build` before the run.
class TransfersTest : public ::testing::Test {
  protected:
    TransfersTest() : state_(make_loader_state()), root_(fs::path(dir_.path()) / "root") {
        fs::create_directories(root_);
        job_.install_root = root_;
        job_.build = install_testing::channel_for("ostrel-client", kClientBytes);
        // Three delays allow three retries, so a file is asked for at most four times. They are
        // short to keep the tests quick.
        job_.retry_delays = {20ms, 20ms, 20ms};
        // Files are finished side by side, so reports are stored under a mutex. A later run's
        // report for the same file replaces the earlier one.
        job_.on_file_done = [this](const FileReport& report) {
            std::lock_guard lock(reports_mutex_);
            reports_[report.file] = report;
        };
    }

    // `count` assets of `size` bytes each, named a0.bin, a1.bin, …
    std::map<std::string, std::string> add_assets(int count, std::size_t size) {
        std::map<std::string, std::string> assets;
        for (int i = 0; i < count; ++i) {
            const std::string name = "a" + std::to_string(i) + ".bin";
            // Each asset is filled with its own letter, so bytes that end up in the wrong file are
            // noticed.
            assets[name] = filler(static_cast<char>('A' + i), size);
            job_.assets.push_back(install_testing::channel_for(name, assets[name]));
        }
        return assets;
    }

    std::map<std::string, Response> routes_for(const std::map<std::string, std::string>& assets) {
        std::map<std::string, Response> table{{"/downloads/ostrel-client", text(kClientBytes)}};
        // Assets are served below /downloads/assets/ and the client directly below /downloads/,
        // while on disk they go to `assets/` and the root itself.
        for (const auto& [name, bytes] : assets) table["/downloads/assets/" + name] = text(bytes);
        return table;
    }

    void serve(testing::Handler handler) {
        // Replacing the server also starts its request log and counters from zero, so what a test
        // reads afterwards covers only the runs since this call.
        server_ = std::make_unique<testing::TestServer>(std::move(handler));
        job_.base_url = server_->base_url();
    }

    // The Range header of every request for `target`, "-" where there was none.
    std::vector<std::string> ranges_asked(const std::string& target) const {
        std::vector<std::string> ranges;
        for (const testing::Request& request : server_->requests()) {
            if (request.target == target) ranges.push_back(install_testing::range_header(request));
        }
        return ranges;
    }

    FileReport report_of(const std::string& file) {
        std::lock_guard lock(reports_mutex_);
        // `at` throws for a file that never reported, which fails the test instead of comparing an
        // empty report.
        return reports_.at(file);
    }

    testing::TempDir dir_;
    SharedState state_;
    fs::path root_;
    InstallJob job_;
    std::unique_ptr<testing::TestServer> server_;
    std::mutex reports_mutex_;
    std::map<std::string, FileReport> reports_;
};

TEST_F(TransfersTest, fetches_as_many_files_at_once_as_allowed) {
    for (const int parallel : {8, 3}) {
        SCOPED_TRACE(parallel);
        fs::remove_all(root_);
        // `add_assets` appends to the job, so without this the second round would list 24 assets
        // instead of 12.
        job_.assets.clear();
        const auto assets = add_assets(12, 20 * 1024);
        job_.transfers.connections_per_host = parallel;
        // The first answers wait until `parallel` requests are there together: a run that asks
        // for fewer at once would show it in the peak (after ten seconds of waiting).
        serve(testing::gathered(testing::routes(routes_for(assets)), parallel));

        run_install(state_, job_, {});

        ASSERT_TRUE(std::holds_alternative<phase::Finished>(state_->phase.get()))
            << state_->status.get();
        EXPECT_EQ(server_->peak_in_flight(), parallel);
        // Thirteen requests over at most `parallel` connections means that connections are reused
        // from one file to the next.
        EXPECT_LE(server_->connections_accepted(), parallel);
        // Twelve assets and the client, each asked for once.
        EXPECT_EQ(server_->requests().size(), 13U);
        for (const auto& [name, bytes] : assets) {
            // Compared inside EXPECT_TRUE so that a mismatch prints the file's name and not 20 KiB
            // of filler.
            EXPECT_TRUE(read_file(root_ / "assets" / name) == bytes) << name;
        }
        EXPECT_EQ(read_file(root_ / "ostrel-client"), kClientBytes);
    }
}

TEST_F(TransfersTest, files_whose_names_meet_are_never_fetched_at_once) {
    // a//y.bin is a/y.bin's destination spelt otherwise. x.bin, x.pak and x.download once
    // shared the temporary file x.download; now their scratch names are their own, and they, like
    // z.bin, meet nothing.
    const std::vector<std::string> names{"x.bin",   "x.pak",    "x.download",
                                         "a/y.bin", "a//y.bin", "z.bin"};
    std::map<std::string, std::string> assets;
    // The job lists the files in the order of `names`, and the y.bin check at the end depends on
    // that: a//y.bin stands after a/y.bin there.
    for (std::size_t i = 0; i < names.size(); ++i) {
        assets[names[i]] = filler(static_cast<char>('K' + i), 64 * 1024);
        job_.assets.push_back(install_testing::channel_for(names[i], assets[names[i]]));
    }
    // a//y.bin is last of the two to be fetched, so its bytes are the ones that stay.
    std::map<std::string, Response> table{{"/downloads/ostrel-client", text(kClientBytes)}};
    for (const auto& [name, bytes] : assets) table["/downloads/assets/" + name] = text(bytes);
    std::mutex mutex;
    std::map<std::string, int> in_flight;  // by group of names that meet
    int overlap = 0;
    // Both spellings of y.bin contain "/y.bin" and share one counter. Every other target counts
    // for itself.
    const auto group = [](const std::string& target) -> std::string {
        if (target.find("/y.bin") != std::string::npos) return "y";
        return target;
    };
    const testing::Handler inner = testing::routes(table);
    serve([&](const testing::Request& request) {
        {
            std::lock_guard lock(mutex);
            // The counter goes up on arrival and down after the pause. A second request of the
            // same group within that time finds it at one and is noted as an overlap.
            if (++in_flight[group(request.target)] > 1) ++overlap;
        }
        // Keeps each request open long enough for a wrongly parallel one to arrive meanwhile.
        std::this_thread::sleep_for(30ms);
        {
            std::lock_guard lock(mutex);
            --in_flight[group(request.target)];
        }
        return inner(request);
    });

    run_install(state_, job_, {});

    ASSERT_TRUE(std::holds_alternative<phase::Finished>(state_->phase.get()))
        << state_->status.get();
    EXPECT_EQ(overlap, 0) << "two files with a name in common were fetched at once";
    EXPECT_EQ(server_->requests().size(), names.size() + 1) << "a transfer was spoilt and redone";
    EXPECT_TRUE(read_file(root_ / "assets/x.bin") == assets["x.bin"]);
    EXPECT_TRUE(read_file(root_ / "assets/x.pak") == assets["x.pak"]);
    EXPECT_TRUE(read_file(root_ / "assets/x.download") == assets["x.download"]);
    // Both spellings lead to this one path, so it must hold the bytes of whichever was fetched
    // last.
    EXPECT_TRUE(read_file(root_ / "assets/a/y.bin") == assets["a//y.bin"]);
    EXPECT_TRUE(read_file(root_ / "assets/z.bin") == assets["z.bin"]);
    // Guards the overlap check: a run that fetched one file after another would have no overlaps
    // either.
    EXPECT_GE(server_->peak_in_flight(), 2) << "nothing was fetched side by side at all";
}

TEST_F(TransfersTest, cancel_in_the_middle_of_eight_transfers_removes_every_partial_file) {
    auto assets = add_assets(7, 512 * 1024);
    auto table = routes_for(assets);
    for (auto& [target, response] : table) {
        // 512 KiB in pieces of 16 KiB are 32 pieces, 20 ms apart. The 40 KiB client needs only
        // three and may well be complete before the cancel.
        response.drip_bytes = 16 * 1024;
        response.drip_interval = 20ms;  // about 0.6 s for each asset unless cancelled
    }
    serve(testing::routes(table));
    // Files of an earlier version, to see what a cancel does to them. The listing checked at the
    // end keeps a3.bin but holds no `ostrel-client`.
    write_file(root_ / "ostrel-client", "client 1.0.0");
    write_file(root_ / "assets/a3.bin", "a3 1.0.0");
    Manifest manifest;
    manifest.version = "2.0.0";
    manifest.channels.emplace(std::string(kPlatform), job_.build);
    manifest.assets = job_.assets;
    // The phase expected after the cancel carries this manifest's version and download size, so it
    // must be in the state before the run starts.
    state_->manifest.set(manifest);

    // Runs in the background, unlike `run_install`, which leaves this thread free to press cancel.
    spawn_install(state_, job_, {});
    // Cancel as the Cancel button does, once every transfer has delivered something.
    const auto deadline = Clock::now() + 60s;
    // Eight requests are the seven assets and the client. The progress condition adds that bytes
    // have arrived, so there are partial files for the cancel to remove.
    while (server_->requests().size() < 8 || state_->progress.get() < 0.1F) {
        ASSERT_LT(Clock::now(), deadline);
        std::this_thread::sleep_for(2ms);
    }
    state_->cancel_requested.store(true);
    Phase phase = state_->phase.get();
    // Waits for the phase to change and also for the run to clear the cancel flag, as either alone
    // could be seen before the run is done.
    while (std::holds_alternative<phase::Installing>(phase) || state_->cancel_requested.load()) {
        ASSERT_LT(Clock::now(), deadline);
        std::this_thread::sleep_for(5ms);
        phase = state_->phase.get();
    }

    EXPECT_EQ(phase, Phase(phase::ReadyToInstall{"2.0.0", download_size_mib(manifest)}));
    EXPECT_EQ(state_->status.get(), "Installation cancelled - files removed.");
    // No partial file and no record anywhere; the asset that was there stays as it was.
    EXPECT_EQ(tree(root_), (std::vector<std::string>{"assets", "assets/a3.bin"}));
    EXPECT_EQ(read_file(root_ / "assets/a3.bin"), "a3 1.0.0");
    // Checked from the server's side: an asset sent to its end would mean that its transfer went
    // on after the cancel. The client is left out because it may have finished earlier.
    for (const testing::Served& served : server_->served()) {
        if (served.request.target != "/downloads/ostrel-client") {
            EXPECT_FALSE(served.whole) << served.request.target << " was sent to the end";
        }
    }
}

// Bytes this process has read through read() and its kind so far.
std::uint64_t bytes_read_by_process() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    // Each line of that file is a name ending in a colon and a number, so reading word by word
    // gives one pair per line.
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

TEST_F(TransfersTest, a_cancel_while_the_bytes_on_disk_are_read_back_stops_the_reading) {
    // A recorded partial download of 8 GiB (sparse: no disk spent) that would take seconds to
    // read back before its transfer could continue.
    const std::uint64_t partial_bytes = 8ULL << 30U;
    const fs::path partial = install_testing::scratch_of(root_, "ostrel-client").temporary;
    fs::create_directories(scratch_dir(root_));
    {
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Sets the length without writing any data; reading the gap back gives zeros, yet every
        // byte still counts as read.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(partial_bytes)), 0);
        ::close(fd);
    }
    // The whole must be larger than the partial file, or there would be nothing left to continue.
    job_.build.size = partial_bytes * 2;
    // The record ties the partial file to the digest being installed. With it in place the run
    // takes the file for its own and reads it back.
    write_file(install_testing::scratch_of(root_, "ostrel-client").record,
               "sha256 " + job_.build.sha256 + "\n");
    serve(testing::routes(routes_for({})));

    // The Cancel button is pressed as soon as the reading back has begun.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is set after the file is prepared and before the run begins, so the first access
    // it reports is the run's own reading.
    ASSERT_GE(::inotify_add_watch(watch, partial.c_str(), IN_ACCESS), 0);
    std::thread canceller([&] {
        // The kernel writes an event structure into this buffer, hence the alignment. The extra
        // room is for a name that may follow the structure.
        alignas(inotify_event) char event[sizeof(inotify_event) + 256];
        // Blocks until the partial file is first read. The join after the run therefore counts on
        // that read taking place.
        if (::read(watch, event, sizeof event) > 0) state_->cancel_requested.store(true);
    });
    const std::uint64_t read_before = bytes_read_by_process();

    run_install(state_, job_, {});
    canceller.join();
    ::close(watch);

    EXPECT_EQ(state_->status.get(), "Installation cancelled - files removed.");
    // An eighth is 1 GiB. That leaves time for the cancelling thread to wake and set the flag,
    // while a full read of 8 GiB is clearly over it. The count covers the whole process, not just
    // this file.
    EXPECT_LT(bytes_read_by_process() - read_before, partial_bytes / 8)
        << "the partial file was read back to its end despite the cancel";
    EXPECT_FALSE(present(partial));
    EXPECT_FALSE(present(install_testing::scratch_of(root_, "ostrel-client").record));
}

TEST_F(TransfersTest, one_of_eight_failing_ends_the_run_and_leaves_every_file_whole) {
    const auto assets = add_assets(7, 256 * 1024);
    auto table = routes_for(assets);
    // 256 KiB in pieces of 16 KiB, 30 ms apart, take nearly half a second. The 404 after 100 ms
    // thus finds the assets only partly sent.
    for (auto& [target, response] : table) {
        response.drip_bytes = 16 * 1024;
        response.drip_interval = 30ms;
    }
    // The 404 comes once the others have written some of their bytes, so it cuts them short.
    table["/downloads/assets/a3.bin"] = testing::with_status(404);
    table["/downloads/assets/a3.bin"].delay_before_headers = 100ms;
    // Every file is asked for before any answer goes out, so the 404 meets the others running.
    serve(testing::gathered(testing::routes(table), 8));
    // Gives one asset an older version, so the checks below can tell a file left alone from one
    // half replaced.
    write_file(root_ / "assets/a5.bin", "a5 1.0.0");

    run_install(state_, job_, {});

    const Phase phase = state_->phase.get();
    ASSERT_TRUE(std::holds_alternative<phase::Failed>(phase)) << state_->status.get();
    EXPECT_EQ(
        std::get<phase::Failed>(phase).message,
        describe_network_failure(job_.base_url + "/downloads/assets/a3.bin: status code 404"));
    EXPECT_EQ(state_->status.get(), "Something went wrong.");
    EXPECT_EQ(state_->progress.get(), -1.0F);
    EXPECT_EQ(ranges_asked("/downloads/assets/a3.bin").size(), 1U) << "a 404 is not retried";
    // Each file is the old one or the new one, whole; a partial file is only ever a prefix of
    // the new one, kept with its record for the next run.
    EXPECT_FALSE(present(root_ / "assets/a3.bin"));
    // Counts the non-empty partial files, to be compared with the number of continued downloads in
    // the second run.
    int interrupted = 0;
    for (const auto& [name, bytes] : assets) {
        const fs::path path = root_ / "assets" / name;
        if (present(path)) {
            const std::string have = read_file(path);
            EXPECT_TRUE(have == bytes || (name == "a5.bin" && have == "a5 1.0.0")) << name;
        }
        // Scratch names are derived from the path below the root, so the `assets/` part belongs to
        // the name.
        const ScratchNames scratch = install_testing::scratch_of(root_, "assets/" + name);
        const fs::path& partial = scratch.temporary;
        if (present(partial)) {
            const std::string have = read_file(partial);
            // An empty one has nothing to continue.
            interrupted += !have.empty();
            // Compares only as many bytes as the partial file has, which makes this a test for a
            // prefix.
            EXPECT_TRUE(bytes.compare(0, have.size(), have) == 0) << name;
            EXPECT_TRUE(present(scratch.record)) << name;
        }
    }
    EXPECT_GT(interrupted, 0) << "the failure stopped no transfer";

    // The next run continues what was interrupted and installs everything.
    table["/downloads/assets/a3.bin"] = text(assets.at("a3.bin"));
    // The gathering handler is left out here, as this run need not ask for eight files at once.
    // The other assets keep their slow answers.
    serve(testing::routes(table));
    run_install(state_, job_, {});
    ASSERT_TRUE(std::holds_alternative<phase::Finished>(state_->phase.get()))
        << state_->status.get();
    int continued = 0;
    for (const auto& [name, bytes] : assets) {
        EXPECT_TRUE(read_file(root_ / "assets" / name) == bytes) << name;
        // Looks at the first request for each asset, where anything but "-" means a download
        // continued from a partial file. `front` needs at least one request, and there is one
        // because no asset could finish before the 404 of the first run.
        continued += ranges_asked("/downloads/assets/" + name).front() != "-";
    }
    EXPECT_EQ(continued, interrupted);
    // After a complete install nothing may remain in the scratch directory, neither partial files
    // nor records.
    for (const std::string& name : tree(root_)) {
        EXPECT_FALSE(name.starts_with(".ostrel/")) << name;
    }
}

// The first answer for the client breaks off after 100 KiB; later ones answer as `later` says.
TEST_F(TransfersTest, a_lost_transfer_continues_where_the_bytes_on_disk_end) {
    const std::string client = filler('C', 300 * 1024);
    job_.build = install_testing::channel_for("ostrel-client", client);
    // This is the Range header for the rest of the file from byte 102400, the first one not
    // received.
    const std::string broken_at = "bytes=" + std::to_string(100 * 1024) + "-";
    Response honoured = text(client);
    Response ignored = text(client);
    // Such a server sends the whole file whatever range is asked for. The same answer can still be
    // used from its first byte, so no third request follows.
    ignored.ranges = Response::Ranges::Ignore;
    Response elsewhere = text(client);
    // This answer claims to be a range but begins at byte 0 and not at 102400. Its bytes do not
    // fit behind those on disk, so the file is asked for again without a range.
    elsewhere.range_served_from = 0;
    struct Case {
        const char* name;
        Response later;
        std::vector<std::string> ranges;
        bool resumed;
    };
    for (const Case& c : {
             Case{"range honoured", honoured, {"-", broken_at}, true},
             Case{"range ignored", ignored, {"-", broken_at}, false},
             Case{"range answered from elsewhere", elsewhere, {"-", broken_at, "-"}, false},
         }) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        std::atomic<int> asked{0};
        const Response later = c.later;
        serve([&asked, later, &client](const testing::Request&) {
            // The counter is zero for the first request only, so just that one gets the broken
            // answer.
            if (asked.fetch_add(1) > 0) return later;
            Response broken = text(client);
            broken.close_after_bytes = 100 * 1024;
            broken.reset = true;
            // Let what came before the reset reach the launcher.
            broken.stall_at_bytes = 100 * 1024;
            broken.stall_for = 100ms;
            return broken;
        });

        run_install(state_, job_, {});

        ASSERT_TRUE(std::holds_alternative<phase::Finished>(state_->phase.get()))
            << state_->status.get();
        EXPECT_TRUE(read_file(root_ / "ostrel-client") == client);
        EXPECT_EQ(ranges_asked("/downloads/ostrel-client"), c.ranges);
        EXPECT_EQ(tree(root_), std::vector<std::string>{"ostrel-client"});
        const FileReport report = report_of("ostrel-client");
        EXPECT_EQ(report.outcome, FileReport::Outcome::Installed);
        EXPECT_EQ(report.resumed, c.resumed);
        // Every request counts as an attempt, including the one whose answer could not be used.
        EXPECT_EQ(report.attempts, static_cast<int>(c.ranges.size()));
        if (c.resumed) {
            // 100 KiB before the break and 200 KiB after it make exactly the 300 KiB of the file:
            // no byte travelled twice.
            EXPECT_EQ(report.network_bytes, client.size());
        }
    }
}

TEST_F(TransfersTest, a_big_download_left_for_later_gives_back_the_room_it_reserved) {
    const std::string client = filler('C', 4 * 1024 * 1024);
    job_.build = install_testing::channel_for("ostrel-client", client);
    // Without retries the first break ends the run, which leaves the partial file on disk to be
    // looked at.
    job_.retry_delays.clear();
    serve([&client](const testing::Request&) {
        Response broken = text(client);
        broken.close_after_bytes = 1024 * 1024;
        broken.reset = true;
        broken.stall_at_bytes = 1024 * 1024;  // lets the first mebibyte reach the launcher
        broken.stall_for = 100ms;
        return broken;
    });

    run_install(state_, job_, {});

    ASSERT_TRUE(std::holds_alternative<phase::Failed>(state_->phase.get()));
    const fs::path partial = install_testing::scratch_of(root_, "ostrel-client").temporary;
    struct stat info {};
    // The length and the space taken are looked at separately, because reserved room need not show
    // in the length. `st_blocks` counts units of 512 bytes, and the 64 KiB on top allow for the
    // file system's own rounding. With 1 MiB received, a reservation of 4 MiB would be far over
    // the limit.
    ASSERT_EQ(::stat(partial.c_str(), &info), 0);
    EXPECT_GT(info.st_size, 0);
    EXPECT_TRUE(client.compare(0, static_cast<std::size_t>(info.st_size), read_file(partial)) == 0);
    EXPECT_TRUE(present(install_testing::scratch_of(root_, "ostrel-client").record));
    // What the disk gives the file is what it holds, not the 4 MiB it was to become.
    EXPECT_LE(static_cast<std::uint64_t>(info.st_blocks) * 512,
              static_cast<std::uint64_t>(info.st_size) + 64 * 1024);
}

TEST_F(TransfersTest, a_digest_mismatch_is_fetched_once_more_from_zero_then_fails) {
    const std::string client = filler('C', 200 * 1024);
    // As long as the right file, so its length gives nothing away and only the digest can tell
    // them apart.
    const std::string stale = filler('S', 200 * 1024);
    job_.build = install_testing::channel_for("ostrel-client", client);
    const std::string record = "sha256 " + job_.build.sha256 + "\n";
    struct Case {
        const char* name;
        bool seeded;  // a partial file of wrong bytes, recorded for this digest
        bool stale_unless_revalidated;
        bool always_wrong;
        std::vector<std::string> requests;  // Range and Cache-Control of each
        bool finished;
    };
    // In the first case 100 KiB of wrong bytes are continued from 102400, the digest fails, and
    // the second request asks for everything with no-cache. The third case goes the same way, but
    // its fresh bytes are wrong as well and the run gives up after two requests.
    for (const Case& c : {
             Case{"resumed bytes do not match",
                  true,
                  false,
                  false,
                  {"bytes=102400- -", "- no-cache"},
                  true},
             Case{"a cache serves a stale copy", false, true, false, {"- -", "- no-cache"}, true},
             Case{"resumed and fresh bytes do not match",
                  true,
                  false,
                  true,
                  {"bytes=102400- -", "- no-cache"},
                  false},
         }) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        if (c.seeded) {
            write_file(install_testing::scratch_of(root_, "ostrel-client").temporary,
                       filler('x', 100 * 1024));
            write_file(install_testing::scratch_of(root_, "ostrel-client").record, record);
        }
        serve([&](const testing::Request& request) {
            if (c.always_wrong) return text(stale);
            // Acts like a cache in between that hands out its old copy until a request tells it
            // not to.
            if (c.stale_unless_revalidated && request.headers.count("cache-control") == 0) {
                return text(stale);
            }
            return text(client);
        });

        run_install(state_, job_, {});

        std::vector<std::string> seen;
        for (const testing::Request& request : server_->requests()) {
            const auto range = request.headers.find("range");
            const auto cache = request.headers.find("cache-control");
            // Written as Range, a space, then Cache-Control, with "-" for a header that was not
            // sent, so "- -" is a plain first request.
            seen.push_back((range == request.headers.end() ? "-" : range->second) + " " +
                           (cache == request.headers.end() ? "-" : cache->second));
        }
        // The exact list also shows that there is no third attempt, although the job allows three
        // retries for lost transfers.
        EXPECT_EQ(seen, c.requests);
        const Phase phase = state_->phase.get();
        if (c.finished) {
            ASSERT_TRUE(std::holds_alternative<phase::Finished>(phase)) << state_->status.get();
            EXPECT_TRUE(read_file(root_ / "ostrel-client") == client);
        } else {
            ASSERT_TRUE(std::holds_alternative<phase::Failed>(phase));
            EXPECT_EQ(std::get<phase::Failed>(phase).message, "download was corrupted - try again");
        }
        // Nothing unverified is left to be trusted later.
        EXPECT_FALSE(present(install_testing::scratch_of(root_, "ostrel-client").temporary));
        EXPECT_FALSE(present(install_testing::scratch_of(root_, "ostrel-client").record));
    }
}

TEST_F(TransfersTest, lost_transfers_and_server_errors_are_asked_for_again_a_few_times) {
    EXPECT_EQ(retry_status_text(2), "Connection lost - retrying in 2 s\u2026");
    job_.retry_delays = {300ms, 300ms, 300ms};
    const std::string url = "/downloads/ostrel-client";
    struct Case {
        const char* name;
        int failures;  // answers that fail before a good one
        int status;    // of the failing answers
        std::size_t requests;
        bool finished;
    };
    // Two failures and a good answer make three requests. With 503 every time, the first request
    // and one for each of the three delays make four. A 404 is final and is asked for once.
    for (const Case& c : {
             Case{"two 503 answers", 2, 503, 3, true},
             Case{"503 every time", 100, 503, 4, false},
             Case{"404", 100, 404, 1, false},
         }) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        std::atomic<int> asked{0};
        std::mutex statuses_mutex;
        std::vector<std::string> statuses;  // the status line as each retry came in
        serve([&](const testing::Request&) {
            // The counter is read before it is raised, so the first request notes nothing and each
            // retry notes the status line shown while it was waited for.
            if (asked.load() > 0) {
                std::lock_guard lock(statuses_mutex);
                statuses.push_back(state_->status.get());
            }
            // Answers numbered from zero fail while they are below `failures`; 100 is more than
            // any run here asks for.
            if (asked.fetch_add(1) < c.failures) return testing::with_status(c.status);
            return text(kClientBytes);
        });

        run_install(state_, job_, {});

        EXPECT_EQ(server_->requests().size(), c.requests);
        std::lock_guard lock(statuses_mutex);
        // One line for each request after the first, hence none for the 404. The delay of 300 ms
        // is shown as 1 s.
        EXPECT_EQ(statuses, std::vector<std::string>(c.requests - 1, retry_status_text(1)));
        const Phase phase = state_->phase.get();
        if (c.finished) {
            EXPECT_TRUE(std::holds_alternative<phase::Finished>(phase)) << state_->status.get();
        } else {
            ASSERT_TRUE(std::holds_alternative<phase::Failed>(phase));
            // The message carries the URL and the status of the last answer, also when retries
            // came before it.
            EXPECT_EQ(std::get<phase::Failed>(phase).message,
                      describe_network_failure(job_.base_url + url + ": status code " +
                                               std::to_string(c.status)));
        }
    }
}

}  // namespace
}  // namespace ostrel
