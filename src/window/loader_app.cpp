#include "window/loader_app.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <thread>

#include "harness/automation.h"
#include "harness/screenshots.h"
#include "install/check_and_install.h"
#include "install/install.h"
#include "install/launch.h"
#include "log/run_log.h"
#include "window/action_panel.h"
#include "window/embedded_assets.h"
#include "window/images.h"

namespace ostrel {

namespace {

using std::chrono::milliseconds;

std::optional<TextureHandle> register_logo(Toolkit& toolkit) {
    std::optional<RgbaImage> image = decode_png_rgba(embedded::logo_png());
    if (!image) return std::nullopt;
    premultiply_alpha(image->pixels);
    return toolkit.register_texture(image->width, image->height, image->pixels);
}

KeyboardFocus::Keys navigation_keys() {
    const ImGuiIO& io = ImGui::GetIO();
    KeyboardFocus::Keys keys;
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Tab))) {
        keys.move = io.KeyShift ? KeyboardFocus::Move::Previous : KeyboardFocus::Move::Next;
    }
    // Held down, these press once: a repeat would confirm Delete right after arming it.
    keys.activate = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                    ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false) ||
                    ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false);
    return keys;
}

bool escape_pressed() {
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
}

// How long ago `since` was; a clock reading before it counts as no time at all.
Clock::duration elapsed_since(Instant since, Instant now) {
    return now > since ? now - since : Clock::duration::zero();
}

}  // namespace

EarlyLaunch::EarlyLaunch(SharedState state, std::filesystem::path install_root,
                         std::string launch_url)
    : state_(std::move(state)),
      install_root_(std::move(install_root)),
      launch_url_(std::move(launch_url)),
      watcher_([this] { watch(); }) {}

EarlyLaunch::~EarlyLaunch() {
    take_over();
}

std::optional<Instant> EarlyLaunch::take_over() {
    {
        std::lock_guard lock(mutex_);
        over_ = true;
    }
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    return launched_at_;
}

void EarlyLaunch::watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The check's repaint requests cannot reach a window that is not there yet; a short look
        // at the phase now and then costs nothing beside the opening window.
        if (wake_.wait_for(lock, milliseconds(5), [this] { return over_; })) return;
        const Phase phase = state_->phase.get();
        if (std::holds_alternative<phase::Checking>(phase) ||
            std::holds_alternative<phase::Waiting>(phase)) {
            continue;
        }
        // Started while the lock is held, so that the window, taking over, waits for the start
        // and never starts the client a second time.
        if (std::holds_alternative<phase::Ready>(phase) &&
            !start_client_process(install_root_, launch_url_)) {
            launched_at_ = Clock::now();
            state_->set_status("Launching Ostrel\u2026");
        }
        return;
    }
}

std::unique_ptr<EarlyLaunch> start_first_update_check(WindowInputs& inputs,
                                                      const RepaintHandle& repaint) {
    const SharedState& state = inputs.state;
    if (inputs.until_owner) {
        state->set_status(kWaitingText);
        state->set_phase(phase::Waiting{});
        // The check waits with everything else an owner does, so it never reads files that
        // another launcher is writing.
        std::thread([state = state, base_url = inputs.base_url, install_root = inputs.install_root,
                     repaint, until_owner = std::move(inputs.until_owner),
                     auto_install = auto_install_flag(inputs.launch_url)] {
            until_owner();
            state->set_status("Checking for updates\u2026");
            state->set_phase(phase::Checking{});
            repaint.request();
            run_update_check(state, base_url, install_root, auto_install, repaint);
        }).detach();
        inputs.until_owner = nullptr;
    } else {
        start_update_check(state, inputs.base_url, inputs.install_root, repaint,
                           auto_install_flag(inputs.launch_url));
    }
    if (!inputs.launch_url) return nullptr;
    return std::make_unique<EarlyLaunch>(state, inputs.install_root, *inputs.launch_url);
}

LoaderApp::LoaderApp(Toolkit& toolkit, const FontSet& fonts_, WindowInputs inputs,
                     std::unique_ptr<EarlyLaunch> early)
    : fonts(fonts_),
      logo(register_logo(toolkit)),
      base_url(std::move(inputs.base_url)),
      install_root(std::move(inputs.install_root)),
      state(std::move(inputs.state)) {
    state->hand_off.connect(toolkit.repaint_handle());
    shot_dir = read_shot_dir();
    last_shot_request = Clock::now();
    auto_cancel_at = read_auto_cancel_at();
    launch_url = std::move(inputs.launch_url);
    if (early) launched_at = early->take_over();
}

void launch_client(LoaderApp& app, Toolkit& toolkit) {
    const std::optional<std::string> failure =
        start_client_process(app.install_root, app.launch_url);
    if (failure) {
        app.state->set_status(std::string("Could not launch the client: ").append(*failure));
    } else {
        app.state->set_status("Launching Ostrel\u2026");
        app.launched_at = Clock::now();
    }
    toolkit.request_repaint_after(milliseconds(0));
}

void LoaderApp::take_up(const HandOff& hand_off, Toolkit& toolkit) {
    toolkit.raise_window();
    if (hand_off.link) {
        // The newest link wins, also over one whose client was started a moment ago: that one
        // has reached its client, and this one gets its own start and its own 0.9 s.
        launch_url = hand_off.link;
        launched_at.reset();
        last_launch_attempt.reset();
        install_for_link = true;
        // A player who clicks the link again after a failure asks for another try, as Retry
        // would: a new check, which installs by itself as a link start's does.
        if (std::holds_alternative<phase::Failed>(state->phase.get())) {
            state->set_phase(phase::Checking{});
            start_update_check(state, base_url, install_root, toolkit.repaint_handle(),
                               AutoInstall::Yes);
        }
    }
    toolkit.request_repaint_after(milliseconds(0));
}

bool LoaderApp::let_go(Toolkit& toolkit) {
    for (;;) {
        const std::optional<HandOff> late = state->hand_off.shut();
        if (!late) return true;
        if (late->link) {
            take_up(*late, toolkit);
            return false;
        }
        // A wish to see a window that is about to close is answered by closing it.
    }
}

void LoaderApp::close(Toolkit& toolkit) {
    if (!let_go(toolkit)) return;
    if (std::holds_alternative<phase::Installing>(state->phase.get())) {
        runlog::window_closed_during_install(state->progress.get());
    }
    toolkit.close_window();
}

namespace {

void follow_link_to_install(LoaderApp& app, const Phase& snapshot, Toolkit& toolkit) {
    if (std::holds_alternative<phase::Checking>(snapshot) ||
        std::holds_alternative<phase::Waiting>(snapshot)) {
        return;  // the offer is still to come
    }
    if (std::holds_alternative<phase::ReadyToInstall>(snapshot) ||
        std::holds_alternative<phase::UpdateAvailable>(snapshot)) {
        if (!start_install(app.state, app.base_url, app.install_root, toolkit.repaint_handle()) &&
            app.state->install_running.load()) {
            // A run is just ending (or the check's own is just starting); look again shortly.
            toolkit.request_repaint_after(milliseconds(33));
            return;
        }
    }
    // Installing, finished, ready or failed: the panel takes the link from here.
    app.install_for_link = false;
}

}  // namespace

void LoaderApp::update(Toolkit& toolkit) {
    if (std::optional<HandOff> hand_off = state->hand_off.take()) take_up(*hand_off, toolkit);

    if (shot_dir) {
        handle_screenshot_events(*shot_dir, toolkit.captured_frames(), shot_count);
        request_screenshot(*shot_dir, last_shot_request, Clock::now(),
                           [&toolkit] { toolkit.capture_frame(); });
        toolkit.request_repaint_after(milliseconds(150));
    }

    if (auto_cancel_at) apply_auto_cancel(*state, auto_cancel_at);

    if (launched_at) {
        if (elapsed_since(*launched_at, Clock::now()) > milliseconds(900)) close(toolkit);
        toolkit.request_repaint_after(milliseconds(100));
    }

    if (delete_armed_at) {
        if (elapsed_since(*delete_armed_at, Clock::now()) > std::chrono::seconds(3)) {
            delete_armed_at.reset();
        }
        toolkit.request_repaint_after(milliseconds(250));
    }

    keyboard_focus.begin_frame(navigation_keys());

    const Phase snapshot = state->phase.get();
    if (std::holds_alternative<phase::Checking>(snapshot) ||
        std::holds_alternative<phase::Installing>(snapshot)) {
        toolkit.request_repaint_after(milliseconds(33));
    }
    if (install_for_link) follow_link_to_install(*this, snapshot, toolkit);

    const ImGuiViewport& viewport = *ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport.Pos);
    ImGui::SetNextWindowSize(viewport.Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0.0F, 0.0F});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0F);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0F);
    constexpr ImGuiWindowFlags kPanelFlags =
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
        ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoBringToFrontOnFocus |
        ImGuiWindowFlags_NoScrollWithMouse;
    ImGui::Begin("panel", nullptr, kPanelFlags);
    ImGui::PopStyleVar(3);
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    // Anti-aliasing fringes one physical pixel wide keep edges sharp on high-density screens.
    draw._FringeScale = 1.0F / fonts.scale();

    const Rect panel{viewport.Pos.x, viewport.Pos.y, viewport.Pos.x + viewport.Size.x,
                     viewport.Pos.y + viewport.Size.y};
    paint_panel_frame(draw, panel);

    // The panel itself is the drag area: the shell moves the window for a press anywhere that no
    // control of this frame claims through mark_interactive.
    ImGui::SetCursorScreenPos({panel.x0, panel.y0 + 84.0F});
    CentredColumn header(fonts, panel.x0, panel.x1 - panel.x0);
    draw_header(header, logo);
    header.gap(46.0F);
    CentredColumn actions(fonts, panel.x0, panel.x1 - panel.x0);
    draw_action_panel(snapshot, kActionButtonWidth, *this, toolkit, actions);
    if (!fonts.wants_glyphs() && actions.shown_texts() != shown_panel) {
        shown_panel = actions.shown_texts();
        if (shot_dir) append_panel_log(*shot_dir, shown_panel);
    }

    // After the action panel, so that Tab reaches the panel's own buttons first.
    if (close_button(draw, panel, toolkit, keyboard_focus) || escape_pressed()) {
        close(toolkit);
    }

    const std::string status = state->status.get();
    const float progress = state->progress.get();
    std::string shown = paint_status_line(draw, fonts, panel, status);
    // A frame laid out with stand-ins for glyphs still to come is drawn again before it shows.
    if (!fonts.wants_glyphs()) {
        if (shown != status && status != status_logged_whole) {
            runlog::status_shortened(status);
            status_logged_whole = status;
        }
        if (shown != shown_status) {
            if (shot_dir) append_status_log(*shot_dir, shown);
            shown_status = std::move(shown);
        }
    }
    const Instant now = Clock::now();
    paint_progress_bar(draw, panel, progress_animation.shown(progress, now));
    if (progress_animation.animating(now)) toolkit.request_repaint_after(milliseconds(16));
    paint_footer(draw, fonts, panel);

    ImGui::End();
}

}  // namespace ostrel
