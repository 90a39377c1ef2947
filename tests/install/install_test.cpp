#include "install/install.h"
#include "install/leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "hash/file_identity.h"
#include "hash/verified_cache.h"
#include "install/fixture.h"
#include "log/run_log.h"
#include "settings/settings.h"
#include "support/env.h"
#include "support/proc_io.h"
#include "update/failure_wording.h"
#include "update/update_check.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using install_testing::channel_for;
using install_testing::present;
using install_testing::RecordingRepainter;
using install_testing::tree;
using testing::read_file;
using testing::text;
using testing::write_file;
namespace fs = std::filesystem;

const std::string kClientBytes = "client build 2.0.0";

class InstallTest : public ::testing::Test {
  protected:
    InstallTest()
        : state_(make_loader_state()),
          repainter_(std::make_shared<RecordingRepainter>(state_)),
          repaint_(repainter_),
          root_(fs::path(dir_.path()) / "root") {
        fs::create_directories(root_);
        // A run started as the window starts it registers the launcher: never in the real HOME.
        env_.set("HOME", (fs::path(dir_.path()) / "home").string());
        env_.unset("XDG_CONFIG_HOME");
        env_.unset("XDG_DATA_HOME");
    }

    // Serves the release: the client plus each asset under its name; `overrides` replace or add
    // answers by request target.
    void publish(const std::vector<std::pair<std::string, std::string>>& assets,
                 std::map<std::string, testing::Response> overrides = {}) {
        std::map<std::string, testing::Response> table;
        table["/downloads/ostrel-client"] = text(kClientBytes);
        job_.build = channel_for("ostrel-client", kClientBytes);
        job_.assets.clear();
        for (const auto& [file, content] : assets) {
            table["/downloads/assets/" + file] = text(content);
            job_.assets.push_back(channel_for(file, content));
        }
        for (auto& [target, response] : overrides) table[target] = std::move(response);
        server_ = std::make_unique<testing::TestServer>(testing::routes(std::move(table)));
        job_.base_url = server_->base_url();
        job_.install_root = root_;
    }

    Manifest manifest() const {
        Manifest release;
        release.version = "2.0.0";
        release.channels.emplace(std::string(kPlatform), job_.build);
        release.assets = job_.assets;
        return release;
    }

    // Sorted: the files of a run travel side by side, in no particular order.
    std::vector<std::string> requested() const {
        std::vector<std::string> targets;
        for (const auto& request : server_->requests()) targets.push_back(request.target);
        std::sort(targets.begin(), targets.end());
        return targets;
    }

    template <typename Wanted>
    const Wanted* phase_as(const Phase& phase) {
        return std::get_if<Wanted>(&phase);
    }

    // For runs on detached threads: waits until the phase leaves Installing, and after a
    // cancellation until the run has cleared the flag, which it does right after the phase.
    Phase wait_for_outcome() {
        const auto deadline = Clock::now() + 60s;
        for (;;) {
            Phase phase = state_->phase.get();
            const bool working = std::holds_alternative<phase::Installing>(phase) ||
                                 std::holds_alternative<phase::Checking>(phase);
            const bool clearing = std::holds_alternative<phase::ReadyToInstall>(phase) &&
                                  state_->cancel_requested.load();
            if ((!working && !clearing) || Clock::now() > deadline) return phase;
            std::this_thread::sleep_for(5ms);
        }
    }

    testing::TempDir dir_;
    testing::ScopedEnv env_;
    SharedState state_;
    std::shared_ptr<RecordingRepainter> repainter_;
    RepaintHandle repaint_;
    fs::path root_;
    InstallJob job_;
    std::unique_ptr<testing::TestServer> server_;
};

TEST_F(InstallTest, first_install_places_client_and_assets_in_subdirectories) {
    publish({{"textures/stone.png", "stone"},
             {"audio/music/theme.ogg", "theme"},
             {"readme.txt", "read me"}});
    run_install(state_, job_, repaint_);

    const Phase phase = state_->phase.get();
    const auto* finished = phase_as<phase::Finished>(phase);
    ASSERT_NE(finished, nullptr) << phase.index();
    EXPECT_GE(finished->seconds, 0.0F);
    EXPECT_LT(finished->seconds, 10.0F);
    EXPECT_EQ(state_->status.get(), "Ready.");
    EXPECT_EQ(state_->progress.get(), 1.0F);

    EXPECT_EQ(tree(root_), (std::vector<std::string>{
                               "assets", "assets/audio", "assets/audio/music",
                               "assets/audio/music/theme.ogg", "assets/readme.txt",
                               "assets/textures", "assets/textures/stone.png", "ostrel-client"}));
    EXPECT_EQ(read_file(root_ / "ostrel-client"), kClientBytes);
    EXPECT_EQ(read_file(root_ / "assets/audio/music/theme.ogg"), "theme");
    // A run that ended leaves no mark for the next start to sweep after.
    EXPECT_FALSE(install_was_interrupted(root_));
    for (const char* file : {"ostrel-client", "assets/textures/stone.png", "assets/readme.txt"}) {
        EXPECT_EQ(install_testing::permission_bits(root_ / file), 0755U) << file;
    }
    std::vector<std::string> targets = requested();
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets,
              (std::vector<std::string>{
                  "/downloads/assets/audio/music/theme.ogg", "/downloads/assets/readme.txt",
                  "/downloads/assets/textures/stone.png", "/downloads/ostrel-client"}));
    const std::vector<float> seen = repainter_->progress_seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0.0F);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 1.0F);
}

TEST_F(InstallTest, repair_with_every_asset_current_fetches_only_the_client) {
    const std::string big(200 * 1024, 'b');
    publish({{"big.bin", big}, {"small.txt", "small"}});
    // A digest written in upper case still matches the file on disk.
    for (char& c : job_.assets[1].sha256) c = static_cast<char>(std::toupper(c));
    write_file(root_ / "assets/big.bin", big);
    write_file(root_ / "assets/small.txt", "small");
    write_file(root_ / "ostrel-client", "client build 1.0.0");
    ::chmod((root_ / "ostrel-client").c_str(), 0600);

    run_install(state_, job_, repaint_);

    ASSERT_NE(phase_as<phase::Finished>(state_->phase.get()), nullptr);
    EXPECT_EQ(requested(), std::vector<std::string>{"/downloads/ostrel-client"});
    EXPECT_EQ(read_file(root_ / "ostrel-client"), kClientBytes);
    EXPECT_EQ(install_testing::permission_bits(root_ / "ostrel-client"), 0755U);
    EXPECT_FALSE(present(root_ / "ostrel-client.old"));
    // Assets found up to date count as done as soon as they are found, beside the client.
    const std::vector<float> seen = repainter_->progress_seen();
    ASSERT_GE(seen.size(), 3U);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 1.0F);
}

// Like an up-to-date asset: same outcome, no traffic and no writing. A client that lost its
// executable bits gets them back, since the run promises a client that starts.
TEST_F(InstallTest, repair_leaves_an_intact_client_as_it_is) {
    publish({{"a.pak", "published a"}});
    write_file(root_ / "ostrel-client", kClientBytes);
    ::chmod((root_ / "ostrel-client").c_str(), 0600);
    write_file(root_ / "assets/a.pak", "damaged a");
    struct stat before {};
    ASSERT_EQ(::stat((root_ / "ostrel-client").c_str(), &before), 0);

    run_install(state_, job_, repaint_);

    ASSERT_NE(phase_as<phase::Finished>(state_->phase.get()), nullptr) << state_->status.get();
    EXPECT_EQ(requested(), std::vector<std::string>{"/downloads/assets/a.pak"});
    struct stat after {};
    ASSERT_EQ(::stat((root_ / "ostrel-client").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(install_testing::permission_bits(root_ / "ostrel-client"), 0755U);
    EXPECT_EQ(read_file(root_ / "assets/a.pak"), "published a");
}

TEST_F(InstallTest, start_after_an_install_reads_none_of_the_files_it_verified) {
    const std::string big = install_testing::filler('i', 1U << 20U);
    publish({{"big.pak", big}, {"kept.pak", "kept"}});
    write_file(root_ / "assets/kept.pak", "kept");
    // Old enough to be kept once the run has hashed it and found it current.
    std::this_thread::sleep_for(std::chrono::nanoseconds(VerifiedCache::kFineMarginNs) + 30ms);

    run_install(state_, job_, repaint_);
    ASSERT_NE(phase_as<phase::Finished>(state_->phase.get()), nullptr) << state_->status.get();
    ASSERT_EQ(requested(),
              (std::vector<std::string>{"/downloads/assets/big.pak", "/downloads/ostrel-client"}));

    const std::uint64_t before = testing::bytes_read_so_far();
    EXPECT_TRUE(installation_matches(root_, job_.build, job_.assets));
    EXPECT_LT(testing::bytes_read_so_far() - before, 4096U);
}

// The cache's one blind spot, made on purpose: entries that vouch for files whose bytes changed
// while their identity did not. A start believes them; Repair reads every file and mends it.
TEST_F(InstallTest, repair_reads_every_asset_whatever_the_cache_vouches_for) {
    publish({{"a.pak", "published a"}, {"b.pak", "published b"}});
    write_file(root_ / "ostrel-client", kClientBytes);
    write_file(root_ / "assets/a.pak", "published a");
    write_file(root_ / "assets/b.pak", "tampered b");
    VerifiedCache vouching(root_);
    const auto vouch = [&](const fs::path& path, const std::string& sha256) {
        const std::int64_t later = wall_clock_ns() + 10'000'000'000;
        vouching.remember(path, HashedFile{sha256, *identity_of(path), later, true});
    };
    vouch(root_ / "ostrel-client", job_.build.sha256);
    for (const Channel& asset : job_.assets) vouch(root_ / "assets" / asset.file, asset.sha256);
    ASSERT_TRUE(vouching.save());
    ASSERT_TRUE(installation_matches(root_, job_.build, job_.assets));

    run_install(state_, job_, repaint_);

    ASSERT_NE(phase_as<phase::Finished>(state_->phase.get()), nullptr) << state_->status.get();
    // The client, read again too, is intact and stays.
    EXPECT_EQ(requested(), (std::vector<std::string>{"/downloads/assets/b.pak"}));
    EXPECT_EQ(read_file(root_ / "assets/b.pak"), "published b");
    EXPECT_TRUE(installation_matches(root_, job_.build, job_.assets, {.cache = CacheUse::Ignore}));
}

TEST_F(InstallTest, failing_asset_ends_the_run_and_keeps_the_new_client) {
    const std::string two(300 * 1024, 'd');
    testing::Response missing = text("no such asset");
    missing.status = 404;
    testing::Response dropped = text(two);
    dropped.close_after_bytes = 100 * 1024;
    struct Case {
        const char* name;
        testing::Response answer;
        bool temporary_left;
    };
    for (const Case& c : {Case{"404", missing, false}, Case{"connection dropped", dropped, true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        write_file(root_ / "assets/two.bin", "previous two");
        publish({{"one.bin", "one"}, {"two.bin", two}, {"three.bin", "3"}},
                {{"/downloads/assets/two.bin", c.answer}});
        // One file at a time and no second try, so the order of events is that of the files.
        job_.transfers.connections_per_host = 1;
        job_.retry_delays.clear();

        run_install(state_, job_, repaint_);

        const Phase phase = state_->phase.get();
        const auto* failed = phase_as<phase::Failed>(phase);
        ASSERT_NE(failed, nullptr);
        if (c.temporary_left) {
            EXPECT_EQ(failed->message.rfind("Network Error: transfer closed", 0), 0U)
                << failed->message;
        } else {
            EXPECT_EQ(failed->message,
                      describe_network_failure(job_.base_url +
                                               "/downloads/assets/two.bin: status code 404"));
        }
        EXPECT_EQ(state_->status.get(), "Something went wrong.");
        EXPECT_EQ(state_->progress.get(), -1.0F);
        EXPECT_EQ(read_file(root_ / "ostrel-client"), kClientBytes);
        EXPECT_EQ(read_file(root_ / "assets/one.bin"), "one");
        EXPECT_EQ(read_file(root_ / "assets/two.bin"), "previous two");
        const ScratchNames scratch = install_testing::scratch_of(root_, "assets/two.bin");
        EXPECT_EQ(present(scratch.temporary), c.temporary_left);
        EXPECT_EQ(present(scratch.record), c.temporary_left);
        EXPECT_FALSE(present(root_ / "assets/three.bin")) << "nothing after the failure is fetched";
    }
}

TEST_F(InstallTest, run_log_keeps_the_whole_error_of_a_failed_file) {
    // The process's own log, outside the test's directory: it outlives the test.
    const fs::path log = fs::path(OSTREL_BINARY_DIR) / "install_tests-run.log";
    runlog::open(log);
    const std::string name = "levels/" + std::string(90, 'x') + ".pak";
    testing::Response missing = text("no such asset");
    missing.status = 404;
    publish({{name, "data"}}, {{"/downloads/assets/" + name, missing}});
    job_.retry_delays.clear();

    run_install(state_, job_, repaint_);
    runlog::flush(5s);

    const std::string error = job_.base_url + "/downloads/assets/" + name + ": status code 404";
    ASSERT_GT(error.size(), 80U);
    const Phase phase = state_->phase.get();
    const auto* failed = phase_as<phase::Failed>(phase);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message, describe_network_failure(error));  // the window's shorter wording
    const std::string logged = read_file(log);
    EXPECT_NE(logged.find("fetched: assets/" + name + ", "), std::string::npos) << logged;
    EXPECT_NE(logged.find(", failed: " + error + "\n"), std::string::npos) << logged;
    // The error names the URL already: the failure line must not say it twice.
    EXPECT_NE(logged.find("failure: " + error + "\n"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(job_.base_url + "/downloads/assets/" + name + ": " + job_.base_url),
              std::string::npos)
        << logged;
}

// What support reads after a corrupted download: both digests, and the files the failure cut
// short named as stopped, not as cancelled by the player.
TEST_F(InstallTest, run_log_names_both_digests_of_a_mismatch_and_the_files_it_stopped) {
    const fs::path log = fs::path(OSTREL_BINARY_DIR) / "install_tests-run.log";
    runlog::open(log);
    testing::Response slow = text(std::string(2000, 's'));
    slow.drip_bytes = 1;
    slow.drip_interval = 10ms;
    publish({{"cut-short.bin", std::string(2000, 's')}, {"corrupt.bin", "the real bytes"}},
            {{"/downloads/assets/cut-short.bin", slow},
             {"/downloads/assets/corrupt.bin", text("other bytes")}});
    job_.retry_delays.clear();

    run_install(state_, job_, repaint_);
    runlog::flush(5s);

    ASSERT_NE(phase_as<phase::Failed>(state_->phase.get()), nullptr);
    const std::string logged = read_file(log);
    const std::string mismatch = ", failed: download was corrupted: expected SHA-256 " +
                                 testing::sha256_hex("the real bytes") + ", received " +
                                 testing::sha256_hex("other bytes") + "\n";
    EXPECT_NE(logged.find("fetched: assets/corrupt.bin, "), std::string::npos) << logged;
    EXPECT_NE(logged.find(mismatch), std::string::npos) << logged;
    const std::size_t cut = logged.find("fetched: assets/cut-short.bin, ");
    ASSERT_NE(cut, std::string::npos);
    const std::string cut_line = logged.substr(cut, logged.find('\n', cut) - cut);
    EXPECT_TRUE(cut_line.ends_with(", stopped")) << cut_line;
}

// A download continued from an earlier run: the 3.5 MiB already on disk show on the progress bar
// but never in the speed. The server drips the last 512 KiB in 32 pieces 25 ms apart, so no
// round can have moved more than 1 MiB a second over the network.
TEST_F(InstallTest, the_speed_leaves_out_the_bytes_an_earlier_run_left) {
    constexpr std::size_t kib = 1024;
    std::string content(4096 * kib, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    }
    testing::Response dripping = text(content);
    dripping.drip_bytes = 16 * kib;
    dripping.drip_interval = 25ms;
    publish({}, {{"/downloads/ostrel-client", dripping}});
    job_.build = channel_for("ostrel-client", content);
    const ScratchNames scratch = install_testing::scratch_of(root_, "ostrel-client");
    write_file(scratch.temporary, content.substr(0, 3584 * kib));
    write_file(scratch.record, "sha256 " + job_.build.sha256 + "\n");
    job_.retry_delays.clear();
    const auto statuses = std::make_shared<install_testing::StatusRecorder>(state_);

    run_install(state_, job_, RepaintHandle(statuses));

    const Phase phase = state_->phase.get();
    const auto* failed = phase_as<phase::Failed>(phase);
    ASSERT_NE(phase_as<phase::Finished>(phase), nullptr) << (failed ? failed->message : "");
    ASSERT_EQ(read_file(root_ / "ostrel-client"), content);
    ASSERT_EQ(requested(), std::vector<std::string>{"/downloads/ostrel-client"});
    EXPECT_EQ(install_testing::range_header(server_->requests().front()), "bytes=3670016-");
    const std::string marker = "  \u00B7  ";
    std::size_t rates = 0;
    for (const std::string& status : statuses->seen()) {
        const std::size_t at = status.find(marker);
        const std::size_t unit = status.find(" MB/s");
        if (at == std::string::npos || unit == std::string::npos) continue;
        ++rates;
        const double shown =
            std::stod(status.substr(at + marker.size(), unit - at - marker.size()));
        EXPECT_LT(shown, 1.5) << status;
    }
    EXPECT_GT(rates, 0U) << "no download status was shown";
}

TEST_F(InstallTest, cancel_before_the_first_chunk_removes_the_client_and_offers_the_release) {
    publish({{"one.bin", "one"}});
    state_->manifest.set(manifest());
    write_file(root_ / "ostrel-client", "client build 1.0.0");
    write_file(root_ / "assets/one.bin", "older one");
    state_->cancel_requested.store(true);

    run_install(state_, job_, repaint_);

    const Phase phase = state_->phase.get();
    const auto* ready = phase_as<phase::ReadyToInstall>(phase);
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->version, "2.0.0");
    EXPECT_EQ(ready->download_size_mib, download_size_mib(manifest()));
    EXPECT_EQ(state_->status.get(), "Installation cancelled - files removed.");
    EXPECT_EQ(state_->progress.get(), -1.0F);
    EXPECT_FALSE(state_->cancel_requested.load());
    EXPECT_EQ(tree(root_), (std::vector<std::string>{"assets", "assets/one.bin"}));
    EXPECT_EQ(read_file(root_ / "assets/one.bin"), "older one");
}

TEST_F(InstallTest, cancel_during_the_last_large_asset_from_another_thread) {
    const std::uint64_t big_size = 16 * 1024 * 1024;
    testing::Response big;
    big.generated_size = big_size;
    big.drip_bytes = 64 * 1024;
    big.drip_interval = 10ms;  // about 2.6 s for the whole file unless cancelled
    publish({{"first.bin", "first"}});
    job_.assets.push_back(Channel{"big.bin", testing::pattern_sha256_hex(big_size), big_size});
    server_ = std::make_unique<testing::TestServer>(testing::routes({
        {"/downloads/ostrel-client", text(kClientBytes)},
        {"/downloads/assets/first.bin", text("first")},
        {"/downloads/assets/big.bin", big},
    }));
    job_.base_url = server_->base_url();
    state_->manifest.set(manifest());

    spawn_install(state_, job_, repaint_);
    // Cancel as the Cancel button does, once a good part of the big file has arrived.
    const float well_into_big = 0.2F;
    const auto deadline = Clock::now() + 60s;
    while (state_->progress.get() < well_into_big && Clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    state_->cancel_requested.store(true);
    state_->set_status("Cancelling\u2026");
    const auto cancelled_at = Clock::now();

    const Phase phase = wait_for_outcome();
    const auto* ready = phase_as<phase::ReadyToInstall>(phase);
    ASSERT_NE(ready, nullptr) << phase.index();
    EXPECT_LT(Clock::now() - cancelled_at, 1s) << "the cancel took effect after one more chunk";
    EXPECT_EQ(ready->version, "2.0.0");
    EXPECT_FALSE(state_->cancel_requested.load());
    EXPECT_EQ(tree(root_), (std::vector<std::string>{"assets", "assets/first.bin"}));
    const std::vector<float> seen = repainter_->progress_seen();
    EXPECT_LT(*std::max_element(seen.begin(), seen.end()), 0.6F);
}

TEST_F(InstallTest, invalid_asset_path_fails_the_run_before_anything_is_fetched_for_it) {
    const std::string outside = dir_.path() + "/escape.bin";
    for (const std::string& bad :
         {std::string("../../escape.bin"), outside, std::string("sub/../../../escape.bin")}) {
        SCOPED_TRACE(bad);
        fs::remove_all(root_);
        publish({{"good.bin", "good"}, {bad, "escaped"}, {"after.bin", "after"}});
        // Were the name ever used, these answers would carry the escape through.
        server_ = std::make_unique<testing::TestServer>([](const testing::Request& request) {
            if (request.target == "/downloads/ostrel-client") return text(kClientBytes);
            if (request.target == "/downloads/assets/good.bin") return text("good");
            return text("escaped");
        });
        job_.base_url = server_->base_url();

        run_install(state_, job_, repaint_);

        const Phase phase = state_->phase.get();
        const auto* failed = phase_as<phase::Failed>(phase);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->message, "refusing asset path '" + bad + "'");
        std::vector<std::string> targets = requested();
        std::sort(targets.begin(), targets.end());
        EXPECT_EQ(targets, (std::vector<std::string>{"/downloads/assets/good.bin",
                                                     "/downloads/ostrel-client"}));
        EXPECT_EQ(tree(dir_.path()),
                  (std::vector<std::string>{"root", "root/assets", "root/assets/good.bin",
                                            "root/ostrel-client"}));
    }
}

TEST_F(InstallTest, start_install_needs_a_stored_manifest_with_this_platform) {
    publish({{"one.bin", "one"}});
    EXPECT_FALSE(start_install(state_, job_.base_url, root_, repaint_));
    Manifest other = manifest();
    other.channels.clear();
    other.channels.emplace("windows-x64", job_.build);
    state_->manifest.set(other);
    EXPECT_FALSE(start_install(state_, job_.base_url, root_, repaint_));
    EXPECT_TRUE(std::holds_alternative<phase::Checking>(state_->phase.get()));
    EXPECT_TRUE(server_->requests().empty());

    // A cancel left over from an earlier run must not stop the new one.
    state_->manifest.set(manifest());
    state_->cancel_requested.store(true);
    ASSERT_TRUE(start_install(state_, job_.base_url, root_, repaint_));
    const Phase phase = wait_for_outcome();
    EXPECT_NE(phase_as<phase::Finished>(phase), nullptr) << phase.index();
    EXPECT_EQ(read_file(root_ / "assets/one.bin"), "one");
}

// The update check's automatic install and a handed-over link can both ask for a run; the files
// must only ever have one writer.
TEST_F(InstallTest, no_second_run_starts_while_one_works_and_one_may_follow_it) {
    testing::Response slow = text(kClientBytes);
    slow.drip_bytes = 4;
    slow.drip_interval = 20ms;
    publish({{"one.bin", "one"}}, {{"/downloads/ostrel-client", slow}});
    state_->manifest.set(manifest());

    ASSERT_TRUE(start_install(state_, job_.base_url, root_, repaint_));
    EXPECT_FALSE(start_install(state_, job_.base_url, root_, repaint_));
    EXPECT_FALSE(spawn_install(state_, job_, repaint_));
    EXPECT_NE(phase_as<phase::Finished>(wait_for_outcome()), nullptr);
    const std::vector<std::string> targets = requested();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/downloads/ostrel-client"), 1);

    // Not the first run's Finished: otherwise the wait below could end before the second run
    // began, and the process could exit under its feet.
    state_->set_phase(phase::Checking{});
    ASSERT_TRUE(start_install(state_, job_.base_url, root_, repaint_));
    EXPECT_NE(phase_as<phase::Finished>(wait_for_outcome()), nullptr);
}

// Delete takes the desktop entry away while mimeapps.list still names it; a Download in the same
// window must bring the links back without waiting for the next start.
TEST_F(InstallTest, an_install_after_delete_writes_the_desktop_entry_and_scheme_again) {
    const fs::path home = fs::path(dir_.path()) / "home";
    const fs::path entry = home / ".local/share/applications/ostrel.desktop";
    publish({{"one.bin", "one"}});
    state_->manifest.set(manifest());
    ASSERT_TRUE(start_install(state_, job_.base_url, root_, repaint_));
    ASSERT_NE(phase_as<phase::Finished>(wait_for_outcome()), nullptr);
    remove_installation(root_);
    ASSERT_FALSE(present(entry));
    fs::remove_all(home / ".config");

    state_->set_phase(phase::Checking{});
    ASSERT_TRUE(start_install(state_, job_.base_url, root_, repaint_));
    ASSERT_NE(phase_as<phase::Finished>(wait_for_outcome()), nullptr);
    const std::string written = read_file(entry);
    EXPECT_NE(written.find("\nExec=\"" + (root_ / "ostrel-loader").string() + "\" %u\n"),
              std::string::npos)
        << written;
    EXPECT_NE(
        read_file(home / ".config/mimeapps.list").find("x-scheme-handler/ostrel=ostrel.desktop"),
        std::string::npos);
}

TEST_F(InstallTest, install_summary_reads_the_stored_manifest) {
    const InstallSummary none = install_summary(*state_);
    EXPECT_EQ(none.version, "");
    EXPECT_EQ(none.download_size_mib, 0.0F);

    publish({{"one.bin", std::string(3 * 1024 * 1024, 'x')}});
    state_->manifest.set(manifest());
    const InstallSummary stored = install_summary(*state_);
    EXPECT_EQ(stored.version, "2.0.0");
    EXPECT_EQ(stored.download_size_mib, download_size_mib(manifest()));
    EXPECT_GT(stored.download_size_mib, 3.0F);
}

TEST_F(InstallTest, update_removes_assets_the_release_dropped_and_never_a_players_own_files) {
    const fs::path log = fs::path(OSTREL_BINARY_DIR) / "install_tests-run.log";
    runlog::open(log);
    // There before the launcher's first run, which cannot tell it from its own files.
    write_file(root_ / "assets/notes.txt", "player's notes");
    publish({{"music/theme.ogg", "theme"},
             {"levels/one.pak", "one"},
             {"levels/old.pak", "old"},
             {"mods/base.pak", "base"}});
    run_install(state_, job_, repaint_);
    ASSERT_NE(phase_as<phase::Finished>(state_->phase.get()), nullptr);
    const fs::path verified = root_ / VerifiedCache::kFileName;
    ASSERT_NE(read_file(verified).find("assets/levels/old.pak"), std::string::npos);
    write_file(root_ / "assets/levels/mine.pak", "player's level");
    write_file(root_ / "assets/mods/own/extra.pak", "player's mod");

    // The next release drops a whole directory's asset and one beside a player's file; it names
    // one asset in another spelling of the same path, which must not count as dropped.
    publish({{"levels//./one.pak", "one"}, {"mods/base.pak", "base 2"}, {"fresh.txt", "new"}});
    run_install(state_, job_, repaint_);
    runlog::flush(5s);
    ASSERT_NE(phase_as<phase::Finished>(state_->phase.get()), nullptr);

    EXPECT_EQ(tree(root_),
              (std::vector<std::string>{
                  "assets", "assets/fresh.txt", "assets/levels", "assets/levels/mine.pak",
                  "assets/levels/one.pak", "assets/mods", "assets/mods/base.pak", "assets/mods/own",
                  "assets/mods/own/extra.pak", "assets/notes.txt", "ostrel-client"}));
    EXPECT_EQ(read_file(root_ / "assets/mods/base.pak"), "base 2");
    const std::string logged = read_file(log);
    for (const char* gone : {"music/theme.ogg", "levels/old.pak"}) {
        EXPECT_NE(
            logged.find("removed: assets/" + std::string(gone) + ", no longer in the release\n"),
            std::string::npos)
            << logged;
    }
    EXPECT_EQ(logged.find("removed: assets/levels/one.pak"), std::string::npos) << logged;
    // The cache of verified digests forgets the dropped files too.
    const std::string cached = read_file(verified);
    EXPECT_EQ(cached.find("assets/levels/old.pak"), std::string::npos);
    EXPECT_EQ(cached.find("assets/music/theme.ogg"), std::string::npos);
    EXPECT_NE(cached.find("assets/levels/one.pak"), std::string::npos);
}

// A run that ends early claims only the files it put in place or found up to date: a player's
// file that the release names but the run never reached stays the player's, and a later release
// that drops the name leaves it alone, while a file the failed run did put there goes.
TEST_F(InstallTest, an_update_that_ends_early_never_claims_a_players_file_it_did_not_touch) {
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "failed");
        fs::remove_all(root_);
        fs::create_directories(root_);
        publish({{"keep.txt", "keep"}});
        run_install(state_, job_, repaint_);
        ASSERT_NE(phase_as<phase::Finished>(state_->phase.get()), nullptr);
        write_file(root_ / "assets/mine.pak", "player's level");

        // One file at a time, in the manifest's order: added.pak is in place before mine.pak
        // fails.
        job_.transfers.connections_per_host = 1;
        std::map<std::string, testing::Response> answers;
        if (!cancelled) answers["/downloads/assets/mine.pak"] = testing::with_status(404);
        publish({{"keep.txt", "keep"}, {"added.pak", "added"}, {"mine.pak", "the release's"}},
                answers);
        if (cancelled) state_->cancel_requested.store(true);
        run_install(state_, job_, repaint_);
        ASSERT_EQ(phase_as<phase::Finished>(state_->phase.get()), nullptr);
        EXPECT_EQ(read_file(root_ / "assets/mine.pak"), "player's level");

        state_->cancel_requested.store(false);
        publish({{"keep.txt", "keep"}});
        run_install(state_, job_, repaint_);
        ASSERT_NE(phase_as<phase::Finished>(state_->phase.get()), nullptr);
        EXPECT_EQ(read_file(root_ / "assets/mine.pak"), "player's level");
        EXPECT_EQ(present(root_ / "assets/added.pak"), false);
    }
}

TEST_F(InstallTest, dropped_assets_are_never_reached_through_a_link_out_of_assets) {
    publish({{"linked/a.pak", "a"}, {"keep.txt", "keep"}});
    run_install(state_, job_, repaint_);
    ASSERT_NE(phase_as<phase::Finished>(state_->phase.get()), nullptr);
    // The player moves the directory elsewhere and links it back; a later link to a file is
    // itself only a link, which goes without its target.
    const fs::path elsewhere = fs::path(dir_.path()) / "elsewhere";
    fs::create_directories(elsewhere);
    fs::rename(root_ / "assets/linked", elsewhere / "linked");
    fs::create_directory_symlink(elsewhere / "linked", root_ / "assets/linked");

    publish({{"other.pak", "other"}});
    run_install(state_, job_, repaint_);
    ASSERT_NE(phase_as<phase::Finished>(state_->phase.get()), nullptr);

    EXPECT_EQ(read_file(elsewhere / "linked/a.pak"), "a");
    EXPECT_TRUE(present(root_ / "assets/linked"));
    EXPECT_FALSE(present(root_ / "assets/keep.txt"));
    EXPECT_EQ(read_file(root_ / "assets/other.pak"), "other");
}

TEST_F(InstallTest, remove_installation_takes_client_assets_and_desktop_entry_only) {
    const fs::path home = fs::path(dir_.path()) / "home";
    const fs::path entries = home / ".local/share/applications";
    const fs::path elsewhere = fs::path(dir_.path()) / "elsewhere";
    write_file(entries / "ostrel.desktop", "[Desktop Entry]");
    write_file(entries / "other.desktop", "[Desktop Entry]");
    write_file(elsewhere / "precious", "keep me");
    write_file(root_ / "ostrel-client", "client");
    write_file(root_ / "ostrel-loader", "loader");
    // A partial download of the launcher's goes; a file of that name beside the client is not
    // one of its own.
    write_file(install_testing::scratch_of(root_, "ostrel-client").temporary, "partial");
    write_file(root_ / "ostrel-client.download", "partial");
    write_file(root_ / "assets/sub/a.bin", "a");
    write_file(root_ / ".ostrel/verified", "digests");
    write_file(root_ / ".ostrel/installed", "record");
    write_file(root_ / ".ostrel/install-running", "");
    fs::create_directory_symlink(elsewhere, root_ / "assets/sub/link");
    testing::ScopedEnv env;
    env.set("HOME", home.string());

    remove_installation(root_);

    EXPECT_EQ(tree(root_), (std::vector<std::string>{"ostrel-client.download", "ostrel-loader"}));
    EXPECT_FALSE(present(root_ / ".ostrel"));
    EXPECT_EQ(read_file(elsewhere / "precious"), "keep me");
    EXPECT_FALSE(present(entries / "ostrel.desktop"));
    EXPECT_TRUE(present(entries / "other.desktop"));

    // An assets directory that is itself a link goes as a link; a second removal finds nothing.
    fs::create_directory_symlink(elsewhere, root_ / "assets");
    remove_installation(root_);
    EXPECT_FALSE(present(root_ / "assets"));
    EXPECT_EQ(read_file(elsewhere / "precious"), "keep me");
}

}  // namespace
}  // namespace ostrel
