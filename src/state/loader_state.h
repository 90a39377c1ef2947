#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "state/background_work.h"
#include "state/guarded.h"
#include "state/hand_off.h"
#include "state/repaint.h"
#include "update/manifest.h"

namespace ostrel {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

namespace phase {
struct Checking {
    bool operator==(const Checking&) const = default;
};
struct ReadyToInstall {
    std::string version;
    float download_size_mib = 0.0F;
    bool operator==(const ReadyToInstall&) const = default;
};
struct UpdateAvailable {
    std::string version;
    float download_size_mib = 0.0F;
    bool operator==(const UpdateAvailable&) const = default;
};
struct Installing {
    Instant started;
    bool operator==(const Installing&) const = default;
};
struct Finished {
    float seconds = 0.0F;
    bool operator==(const Finished&) const = default;
};
struct Ready {
    bool offline = false;
    std::string version;
    bool operator==(const Ready&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
// Another launcher holds the install root; this one waits for it to let go before it checks.
struct Waiting {
    bool operator==(const Waiting&) const = default;
};
}  // namespace phase

using Phase =
    std::variant<phase::Checking, phase::ReadyToInstall, phase::UpdateAvailable, phase::Installing,
                 phase::Finished, phase::Ready, phase::Failed, phase::Waiting>;

// The one record the window and the workers share. Each field has its own lock, held for one copy
// or one store and never together with another; nothing else crosses between threads.
struct LoaderState {
    Guarded<std::string> status{"Checking for updates\u2026"};
    Guarded<Phase> phase{phase::Checking{}};
    Guarded<std::optional<Manifest>> manifest;
    Guarded<float> progress{-1.0F};
    std::atomic<bool> cancel_requested{false};
    // Set while an install run owns the files of the root, so that a second run never starts
    // beside it, whoever asks for one.
    std::atomic<bool> install_running{false};
    HandOffInbox hand_off;
    // What the process finishes before it exits, even with the window closed.
    BackgroundWork background;
    // The launcher's own update is tried once a run, whatever number of checks the run makes.
    std::atomic<bool> loader_update_started{false};

    void set_status(std::string_view text) { status.set(std::string(text)); }
    void set_status(std::string&& text) { status.set(std::move(text)); }
    void set_status(const char* text) { set_status(std::string_view(text)); }
    void set_phase(Phase next) { phase.set(std::move(next)); }
};

using SharedState = std::shared_ptr<LoaderState>;

inline SharedState make_loader_state() {
    return std::make_shared<LoaderState>();
}

}  // namespace ostrel
