// Install runs, each cancelled from another thread at a moment of its own: before the run starts,
// as it starts, just as the client is swapped into place, or at a random point that is sometimes
// too late to matter. CI runs this under ThreadSanitizer, where it also shows that the worker, the
// shared state and the cancel flag are free of races.
//
// The runs go on until the cancels have landed often enough in every stretch of a run: before it,
// among the assets once the client is in place, and too late to stop it. More runs would not say
// more, and would only make the test as long as the machine is busy.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "hash/sha256.h"
#include "install/fixture.h"
#include "install/install.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using install_testing::filler;
using install_testing::present;
using install_testing::RecordingRepainter;
using testing::text;
using testing::write_file;
namespace fs = std::filesystem;

struct ReleaseFile {
    std::string relative;  // below the install root
    std::string previous;
    std::string current;
};

// Digests keep the thousand comparisons cheap under the sanitizers.
std::string digest_of(const fs::path& path) {
    return file_sha256(path).value_or("unreadable");
}

enum class Moment { BeforeStart, AsItStarts, AtClientSwap, Random };

// At least a hundred runs of each moment, then more until the cancels have reached the assets and
// come too late kEachStretch times each; at most kMostRuns, where the spread is shown too short.
constexpr int kLeastRuns = 400;
constexpr int kEachStretch = 25;
constexpr int kMostRuns = 1000;

TEST(InstallCancelCycles,
     runs_cancelled_at_every_moment_leave_no_temporary_file_and_a_consistent_state) {
    testing::TempDir dir;
    const fs::path root = fs::path(dir.path()) / "root";
    // Small files, a few chunks each, so that a cycle is short and a cancel can land anywhere.
    const std::vector<ReleaseFile> files{
        {"ostrel-client", "client 1.0.0", filler('c', 96 * 1024)},
        {"assets/a/one.bin", "one 1.0.0", filler('o', 1024)},
        {"assets/two.bin", "two 1.0.0", filler('t', 80 * 1024)},
    };

    std::vector<std::string> previous_digests;
    std::vector<std::string> current_digests;
    for (const ReleaseFile& file : files) {
        previous_digests.push_back(testing::sha256_hex(file.previous));
        current_digests.push_back(testing::sha256_hex(file.current));
    }

    std::atomic<int> asset_requests{0};
    const testing::Handler release = testing::routes({
        {"/downloads/ostrel-client", text(files[0].current)},
        {"/downloads/assets/a/one.bin", text(files[1].current)},
        {"/downloads/assets/two.bin", text(files[2].current)},
    });
    testing::TestServer server([&](const testing::Request& request) {
        if (request.target.rfind("/downloads/assets/", 0) == 0) asset_requests.fetch_add(1);
        return release(request);
    });

    InstallJob job;
    job.base_url = server.base_url();
    job.install_root = root;
    job.build = install_testing::channel_for("ostrel-client", files[0].current);
    for (std::size_t i = 1; i < files.size(); ++i) {
        job.assets.push_back(
            install_testing::channel_for(files[i].relative.substr(7), files[i].current));
    }
    Manifest manifest;
    manifest.version = "2.0.0";
    manifest.channels.emplace(std::string(kPlatform), job.build);
    manifest.assets = job.assets;
    const float release_mib = download_size_mib(manifest);

    const SharedState state = make_loader_state();
    state->manifest.set(manifest);
    const auto repainter = std::make_shared<RecordingRepainter>(state);
    const RepaintHandle repaint(repainter);
    const float client_share =
        static_cast<float>(files[0].current.size()) /
        static_cast<float>(files[0].current.size() + files[1].current.size() +
                           files[2].current.size());

    const auto install_previous = [&] {
        for (const ReleaseFile& file : files) write_file(root / file.relative, file.previous);
    };
    const auto run_finished = [&] {
        const Phase phase = state->phase.get();
        if (std::holds_alternative<phase::Installing>(phase) ||
            std::holds_alternative<phase::Checking>(phase)) {
            return false;
        }
        // A cancelled run clears the flag right after it has set the phase.
        return !(std::holds_alternative<phase::ReadyToInstall>(phase) &&
                 state->cancel_requested.load());
    };

    // What one run left: the state tells one story and the disk the same one.
    const auto consistent = [&]() -> ::testing::AssertionResult {
        for (const std::string& name : install_testing::tree(root)) {
            if (name.starts_with(".ostrel/")) {
                return ::testing::AssertionFailure() << "left behind: " << name;
            }
        }
        for (std::size_t i = 1; i < files.size(); ++i) {
            const fs::path path = root / files[i].relative;
            if (!present(path)) continue;
            const std::string digest = digest_of(path);
            if (digest != previous_digests[i] && digest != current_digests[i]) {
                return ::testing::AssertionFailure()
                       << files[i].relative << " is neither the old nor the new file";
            }
        }
        const Phase phase = state->phase.get();
        const std::string status = state->status.get();
        const float progress = state->progress.get();
        if (std::holds_alternative<phase::Finished>(phase)) {
            for (std::size_t i = 0; i < files.size(); ++i) {
                if (digest_of(root / files[i].relative) != current_digests[i]) {
                    return ::testing::AssertionFailure()
                           << "finished, but " << files[i].relative << " is not the new file";
                }
            }
            if (status != "Ready." || progress != 1.0F) {
                return ::testing::AssertionFailure()
                       << "finished with '" << status << "', " << progress;
            }
            return ::testing::AssertionSuccess();
        }
        if (const auto* ready = std::get_if<phase::ReadyToInstall>(&phase)) {
            if (present(root / "ostrel-client")) {
                return ::testing::AssertionFailure() << "cancelled, but a client is installed";
            }
            if (status != "Installation cancelled - files removed." || progress != -1.0F ||
                ready->version != "2.0.0" || ready->download_size_mib != release_mib ||
                state->cancel_requested.load()) {
                return ::testing::AssertionFailure() << "cancelled with '" << status << "', "
                                                     << progress << ", v" << ready->version;
            }
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "ended in phase #" << phase.index() << ": " << status;
    };

    // How long an uncancelled run takes here, to spread the random cancels over a whole run.
    auto typical = Clock::duration::zero();
    for (int i = 0; i < 3; ++i) {
        fs::remove_all(root);
        const auto started = Clock::now();
        run_install(state, job, repaint);
        typical = std::max(typical, Clock::now() - started);
        ASSERT_TRUE(consistent());
        ASSERT_TRUE(std::holds_alternative<phase::Finished>(state->phase.get()));
    }

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> spread(
        0, std::chrono::duration_cast<std::chrono::microseconds>(typical * 3 / 2).count());
    int finished = 0;
    int cancelled = 0;
    int cancelled_among_assets = 0;
    const auto shown_enough = [&](int runs) {
        return runs >= kLeastRuns && finished >= kEachStretch &&
               cancelled_among_assets >= kEachStretch;
    };

    int cycle = 0;
    for (; cycle < kMostRuns && !shown_enough(cycle); ++cycle) {
        const auto moment = static_cast<Moment>(cycle % 4);
        if (cycle % 3 == 0) install_previous();
        // As the Download button does before it starts a run.
        state->cancel_requested.store(false);
        state->set_phase(phase::Checking{});
        state->progress.set(-1.0F);
        if (moment == Moment::BeforeStart) state->cancel_requested.store(true);
        const int asset_requests_before = asset_requests.load();

        std::thread worker([&] { run_install(state, job, repaint); });
        switch (moment) {
            case Moment::BeforeStart:
                // Already set; setting it again could land after the run has cleared it.
                break;
            case Moment::AsItStarts:
                state->cancel_requested.store(true);
                break;
            case Moment::AtClientSwap:
                // The last chunk of the client has been published: its swap is at hand.
                while (state->progress.get() < client_share && !run_finished()) {
                    std::this_thread::yield();
                }
                state->cancel_requested.store(true);
                break;
            case Moment::Random:
                std::this_thread::sleep_for(std::chrono::microseconds(spread(random)));
                state->cancel_requested.store(true);
                break;
        }
        // Only a safety net: a run takes milliseconds, or seconds on a loaded machine.
        const auto deadline = Clock::now() + 120s;
        while (!run_finished() && Clock::now() < deadline) std::this_thread::sleep_for(100us);
        const bool ended = run_finished();
        worker.join();
        ASSERT_TRUE(ended) << "cycle " << cycle << ": the run did not end";
        ASSERT_TRUE(consistent()) << "cycle " << cycle << ", moment " << cycle % 4;

        if (std::holds_alternative<phase::Finished>(state->phase.get())) {
            ASSERT_NE(moment, Moment::BeforeStart)
                << "cycle " << cycle << ": a run cancelled before it started finished";
            ++finished;
        } else {
            ++cancelled;
            if (asset_requests.load() > asset_requests_before) ++cancelled_among_assets;
        }
    }

    std::cout << "an uncancelled run took up to "
              << std::chrono::duration_cast<std::chrono::milliseconds>(typical).count() << " ms; "
              << cycle << " runs: finished " << finished << ", cancelled " << cancelled << " ("
              << cancelled_among_assets << " after the client was in place)\n";
    EXPECT_GE(finished, kEachStretch)
        << "too few cancels came too late: the random spread is short";
    EXPECT_GE(cancelled_among_assets, kEachStretch)
        << "too few cancels reached a run among its assets";
}

}  // namespace
}  // namespace ostrel
