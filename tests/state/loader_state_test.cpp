/*
 * Checks the state that the loader's threads share: its starting values, that setting a field
 * replaces it whole, and that this holds while several threads write and read at once. Each field
 * is guarded by itself, so the concurrent test looks for mixed values inside one field and never
 * compares one field with another. It does so by writing values whose parts must agree, such as a
 * text made of one repeated letter.
 */
#include "state/loader_state.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using ostrel::LoaderState;
using ostrel::Phase;
namespace phase = ostrel::phase;

// A progress of -1 is the value before anything has been reported, distinct from 0; the concurrent
// test accepts it for the same reason.
TEST(LoaderState, starts_checking_with_an_empty_bar_and_no_manifest) {
    LoaderState state;
    EXPECT_EQ(state.status.get(), "Checking for updates\u2026");
    EXPECT_TRUE(std::holds_alternative<phase::Checking>(state.phase.get()));
    EXPECT_FALSE(state.manifest.get().has_value());
    EXPECT_EQ(state.progress.get(), -1.0F);
    EXPECT_FALSE(state.cancel_requested.load());
}

TEST(LoaderState, set_status_forms_replace_the_whole_text) {
    LoaderState state;
    const std::string borrowed = "Ready.";
    state.set_status(borrowed);
    EXPECT_EQ(state.status.get(), "Ready.");
    std::string formatted = "Update available - v2.";
    state.set_status(std::move(formatted));
    EXPECT_EQ(state.status.get(), "Update available - v2.");
}

// Equality covers both the kind of phase and its payload, so a payload left over from the phase
// before would fail.
TEST(LoaderState, set_phase_replaces_the_value_and_its_payload) {
    LoaderState state;
    state.set_phase(phase::Failed{"no build for this platform"});
    EXPECT_EQ(state.phase.get(), Phase(phase::Failed{"no build for this platform"}));
    state.set_phase(phase::Ready{true, "installed"});
    EXPECT_EQ(state.phase.get(), Phase(phase::Ready{true, "installed"}));
    state.set_phase(phase::Finished{1.5F});
    EXPECT_EQ(state.phase.get(), Phase(phase::Finished{1.5F}));
}

// Readers must always see a whole value written by one writer, never a mix, while writers on other
// threads replace the fields as fast as they can. Run under ThreadSanitizer in CI.
TEST(LoaderState, concurrent_writers_and_readers_see_only_whole_values) {
    auto state = ostrel::make_loader_state();
    // The reader expects a text of one repeated letter, and the starting status is not one;
    // without this the first read could count as torn.
    state->set_status(std::string(64, 'a'));
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        // Capturing the pointer by value gives each thread its own share in the state.
        threads.emplace_back([state, w] {
            const std::string text(64, static_cast<char>('a' + w));
            for (int i = 0; i < kRounds; ++i) {
                state->set_status(text);
                // Letter and number come from the same w, 'a' with 0 and 'b' with 1, so the reader
                // can tell a version from one writer paired with the size from the other.
                state->set_phase(phase::ReadyToInstall{text, static_cast<float>(w)});
                state->progress.set(static_cast<float>(w));
                state->cancel_requested.store(i % 2 == 0);
                if (i % 64 == 0) {
                    ostrel::Manifest manifest;
                    manifest.version = text;
                    state->manifest.set(manifest);
                }
            }
        });
    }
    // A plain bool is enough: only the reader thread writes it, and it is read here after that
    // thread is joined.
    bool torn = false;
    threads.emplace_back([state, &torn] {
        for (int i = 0; i < kRounds; ++i) {
            const std::string status = state->status.get();
            if (status.find_first_not_of(status.empty() ? ' ' : status[0]) != std::string::npos)
                torn = true;
            const Phase p = state->phase.get();
            // Until a writer has run, the phase is still the starting one, which has nothing to
            // compare.
            if (const auto* ready = std::get_if<phase::ReadyToInstall>(&p)) {
                const char expected = ready->download_size_mib == 0.0F ? 'a' : 'b';
                if (ready->version != std::string(64, expected)) torn = true;
            }
            const float progress = state->progress.get();
            if (progress != -1.0F && progress != 0.0F && progress != 1.0F) torn = true;
            (void)state->cancel_requested.load();
            // The version is returned by value, so nothing refers to the manifest once with() is
            // over.
            const auto version = state->manifest.with([](const std::optional<ostrel::Manifest>& m) {
                return m ? m->version : std::string();
            });
            if (!version.empty() && version.find_first_not_of(version[0]) != std::string::npos)
                torn = true;
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn);
}

}  // namespace
