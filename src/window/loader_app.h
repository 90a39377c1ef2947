#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "state/loader_state.h"
#include "window/fonts.h"
#include "window/keyboard_focus.h"
#include "window/progress_animation.h"
#include "window/style.h"
#include "window/toolkit.h"
#include "window/window.h"

namespace ostrel {

// For a start from a link: starts the client as soon as the first update check finds the
// installation ready, while the window is still being made (the panel would start it in its
// first frame, only later), until the window's application takes over. One attempt; a failure,
// and every other phase, are left to the panel.
class EarlyLaunch {
  public:
    EarlyLaunch(SharedState state, std::filesystem::path install_root, std::string launch_url);
    ~EarlyLaunch();
    EarlyLaunch(const EarlyLaunch&) = delete;
    EarlyLaunch& operator=(const EarlyLaunch&) = delete;

    // Ends the watch (waiting for a start under way); when the client was started, the moment.
    std::optional<Instant> take_over();

  private:
    void watch();

    SharedState state_;
    std::filesystem::path install_root_;
    std::string launch_url_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool over_ = false;
    std::optional<Instant> launched_at_;
    std::thread watcher_;
};

// The window application: it shows what the workers leave in LoaderState, lets the player act
// through the action panel and hosts the harness hooks. Lives on the window thread only.
struct LoaderApp {
    // Registers the logo and reads the harness switches; the first update check is already
    // running (start_first_update_check), and `early` may have started the client already.
    LoaderApp(Toolkit& toolkit, const FontSet& fonts, WindowInputs inputs,
              std::unique_ptr<EarlyLaunch> early = nullptr);

    // One frame.
    void update(Toolkit& toolkit);

    // Closes the window, unless a hand-off came in that must be dealt with first.
    void close(Toolkit& toolkit);
    // Stops taking hand-offs so that the process may end; false, with the late hand-off taken up
    // instead, when one arrived.
    bool let_go(Toolkit& toolkit);
    // Another start's link or wish to see the window, taken as if this launcher had been started
    // with the link.
    void take_up(const HandOff& hand_off, Toolkit& toolkit);

    const FontSet& fonts;
    std::optional<TextureHandle> logo;
    std::string base_url;
    std::filesystem::path install_root;
    std::optional<std::string> launch_url;
    std::optional<std::string> shot_dir;
    std::optional<float> auto_cancel_at;
    Instant last_shot_request;
    std::optional<Instant> delete_armed_at;
    std::optional<Instant> launched_at;
    SharedState state;
    std::uint32_t shot_count = 0;

    // The last automatic launch attempt, so a failing client is retried a few times a second
    // instead of in every frame.
    std::optional<Instant> last_launch_attempt;
    // A handed-over link waits for the update check's offer to install, as a start with it would.
    bool install_for_link = false;
    ProgressAnimation progress_animation;
    KeyboardFocus keyboard_focus;
    // The last status text shown, and the last one written whole to the run log because it was
    // too long to show: each is written once however many frames show it.
    std::string shown_status;
    std::string shown_panel;
    std::string status_logged_whole;
};

// The status line says why the window waits; the panel says what comes next.
inline constexpr const char* kWaitingText =
    "Another launcher is working on this installation\u2026";
inline constexpr const char* kWaitingNextStep =
    "This window goes on by itself once the other launcher has finished. To go on now, close the "
    "other Ostrel window.";

// Starts the first update check of the window, once this launcher owns the install root (and
// takes `inputs.until_owner` for that). The window opens meanwhile: its first frame shows
// whatever the check has reached, and `repaint` may drop requests until the window is there.
// With a link, the returned EarlyLaunch watches the check for the client's start.
std::unique_ptr<EarlyLaunch> start_first_update_check(WindowInputs& inputs,
                                                      const RepaintHandle& repaint);

// Starts the client with the link and schedules the window's close, or shows why it could not.
void launch_client(LoaderApp& app, Toolkit& toolkit);

}  // namespace ostrel
