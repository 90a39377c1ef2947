/*
 * Draws the controls for the launcher's current phase and carries out what the player clicks.
 * draw_action_panel picks one draw function by the phase's type; those functions lay out captions
 * and buttons in the column, and action_button both paints a button and reports its activation in
 * the same frame. Clicks act on the LoaderApp: they start an install or a check, request a cancel,
 * launch or delete the client. Nothing is kept in this code between frames, so the armed Delete
 * and the time of the last launch attempt live in LoaderApp. With a launch link, the finished and
 * ready phases launch by themselves instead of offering Play.
 */
#include "window/action_panel.h"

#include <imgui.h>

#include "desktop/desktop.h"
#include "install/check_and_install.h"
#include "install/install.h"
#include "log/run_log.h"
#include "window/captions.h"

namespace ostrel {

namespace {

// Selects height, text size, corner radius and colours in action_button; a new kind needs a case
// in its switch, or the button takes clicks without being painted.
enum class ButtonKind { Primary, Secondary, Delete };

constexpr Colour kPrimaryHover{174, 226, 128, 255};
constexpr Colour kPrimaryPressed{133, 182, 90, 217};
constexpr Colour kPrimaryText{24, 34, 16, 255};
constexpr Colour kSecondaryFill{50, 50, 50, 8};
constexpr Colour kSecondaryHover{75, 75, 75, 18};
constexpr Colour kDangerRed{228, 100, 86, 255};
constexpr Colour kDeleteStroke{156, 66, 56, 110};

// Also the width kept free of text in a primary button, which is why draw_update_available
// subtracts it when it fits its caption.
constexpr float kPrimaryHeight = 52.0F;
// A failure's reason wraps onto this many lines at most, so the Retry button stays above the
// status line whatever the reason says.
constexpr int kFailureLines = 4;

// Returns true in the frame in which the button is clicked or activated by key. `id` names the
// control to both ImGui and the keyboard focus, so it must be unique within the window and stay
// the same from frame to frame, whatever `text` says.
bool action_button(CentredColumn& column, Toolkit& toolkit, KeyboardFocus& focus, const char* id,
                   std::string_view text, float width, ButtonKind kind) {
    const float height = kind == ButtonKind::Primary ? kPrimaryHeight : 40.0F;
    column.place(width);
    // Read before the button is submitted, because InvisibleButton moves the cursor past itself
    // and the painted shape would no longer lie on the clickable area.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool pressed = ImGui::InvisibleButton(id, {width, height});
    const KeyboardFocus::Control key = focus.control(id);
    const Rect rect{at.x, at.y, at.x + width, at.y + height};
    toolkit.mark_interactive(rect);
    // The IsItem queries here and below refer to the last submitted item, so no other ImGui item
    // may come between the button and them.
    const bool hovered = ImGui::IsItemHovered();
    const bool held = ImGui::IsItemActive();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

    // A button scrolled or clipped out of view skips only the painting; its activation is still
    // reported below.
    if (ImGui::IsItemVisible()) {
        // The label keeps clear of the rounded ends; one from outside is shortened to stay so.
        const std::string label =
            fit_to_width(text, width - height,
                         measure_with(column.fonts(), kind == ButtonKind::Primary ? 17.0F : 14.5F));
        // `text` now views `label`, which ends with this block, so it must not be read after it. A
        // secondary button 150 wide and 40 high leaves 110 for the label.
        text = label;
        column.note_shown(label);
        ImDrawList& draw = *ImGui::GetWindowDrawList();
        const ImVec2 centre{(rect.x0 + rect.x1) * 0.5F, (rect.y0 + rect.y1) * 0.5F};
        switch (kind) {
            case ButtonKind::Primary: {
                // Held is tested first, since a pressed button normally has the mouse over it too
                // and would otherwise keep the hover colour.
                const Colour fill = held      ? kPrimaryPressed
                                    : hovered ? kPrimaryHover
                                              : palette::accent_green;
                paint_rounded_rect(draw, rect, height * 0.5F, fill);
                paint_text_anchored(draw, column.fonts(), centre, Align::Centre, Align::Centre,
                                    text, 17.0F, kPrimaryText);
                break;
            }
            case ButtonKind::Secondary:
                paint_rounded_rect(draw, rect, height * 0.5F,
                                   hovered ? kSecondaryHover : kSecondaryFill);
                // A second pass with an empty fill adds just the border over the shape painted
                // above.
                paint_rounded_rect(draw, rect, height * 0.5F, {}, 1.0F, palette::panel_border);
                paint_text_anchored(draw, column.fonts(), centre, Align::Centre, Align::Centre,
                                    text, 14.5F, palette::text_light);
                break;
            case ButtonKind::Delete:
                paint_rounded_rect(
                    draw, rect, 20.0F,
                    scaled_in_linear_light(kDangerRed, hovered ? 34.0F / 255.0F : 16.0F / 255.0F));
                paint_rounded_rect(draw, rect, 20.0F, {}, 1.0F, kDeleteStroke);
                paint_text_anchored(draw, column.fonts(), centre, Align::Centre, Align::Centre,
                                    text, 14.5F, kDangerRed);
                break;
        }
        // The ring repeats the radius of the shape it surrounds: 26 for a primary button, 20 for
        // the other two.
        if (key.focused)
            paint_focus_ring(draw, rect, kind == ButtonKind::Delete ? 20.0F : height * 0.5F);
    }
    // A mouse press counts on release and only as a click of the primary button.
    return (pressed && primary_clicked()) || key.activated;
}

bool click_start_install(LoaderApp& app, Toolkit& toolkit) {
    return start_install(app.state, app.base_url, app.install_root, toolkit.repaint_handle());
}

// Play without a link: this process ends at once, so its log line must reach the disk first.
void play_in_browser(LoaderApp& app, Toolkit& toolkit) {
    // A refusal from let_go ends the attempt before anything is logged or relaunched.
    if (!app.let_go(toolkit)) return;
    runlog::play_opening_arcade();
    runlog::flush(std::chrono::milliseconds(300));
    relaunch_for_browse();
}

// Failed starts are retried at this pace; a later success still launches.
constexpr std::chrono::milliseconds kLaunchRetryInterval{250};

// Runs on every frame drawn in a launching phase, so the guards here are what keep it from
// starting the client again after a success or without a link.
void automatic_launch(LoaderApp& app, Toolkit& toolkit) {
    if (app.launched_at || !app.launch_url) return;
    const Instant now = Clock::now();
    // An attempt made 100.4 ms ago leaves 149.6 ms, rounded up to 150; rounding down would wake
    // the window just before the interval ends, only to wait again.
    if (app.last_launch_attempt && now - *app.last_launch_attempt < kLaunchRetryInterval) {
        toolkit.request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(
            kLaunchRetryInterval - (now - *app.last_launch_attempt)));
        return;
    }
    // Stamped before the launch, so a failed attempt counts towards the interval as well.
    app.last_launch_attempt = now;
    launch_client(app, toolkit);
    if (!app.launched_at) toolkit.request_repaint_after(kLaunchRetryInterval);
}

void draw_checking(CentredColumn& column) {
    column.caption("Checking for updates\u2026", 15.0F, palette::text_muted);
}

void draw_ready_to_install(const phase::ReadyToInstall& p, float button_width, LoaderApp& app,
                           Toolkit& toolkit, CentredColumn& column) {
    if (action_button(column, toolkit, app.keyboard_focus, "download", "Download", button_width,
                      ButtonKind::Primary)) {
        click_start_install(app, toolkit);
    }
    column.gap(12.0F);
    column.caption(ready_to_install_caption(p.version, p.download_size_mib,
                                            measure_with(column.fonts(), 13.0F), kCaptionWrapWidth),
                   13.0F, palette::text_muted);
}

void draw_update_available(const phase::UpdateAvailable& p, float button_width, LoaderApp& app,
                           Toolkit& toolkit, CentredColumn& column) {
    column.caption("An update is ready", 15.0F, palette::text_light);
    column.gap(14.0F);
    // Fitted with the text size and free width that action_button uses for a primary button, so
    // the caption is already short enough when it gets there.
    const std::string caption = update_button_caption(
        p.version, measure_with(column.fonts(), 17.0F), button_width - kPrimaryHeight);
    if (action_button(column, toolkit, app.keyboard_focus, "update", caption, button_width,
                      ButtonKind::Primary)) {
        click_start_install(app, toolkit);
    }
    column.gap(12.0F);
    column.caption(update_size_caption(p.download_size_mib), 13.0F, palette::text_muted);
}

void draw_installing(LoaderApp& app, Toolkit& toolkit, CentredColumn& column) {
    column.caption("Ostrel is installing now", 16.0F, palette::text_light);
    column.gap(18.0F);
    if (action_button(column, toolkit, app.keyboard_focus, "cancel", "Cancel", 150.0F,
                      ButtonKind::Secondary)) {
        // Only a request: the phase is left alone, so this view stays until the phase is changed
        // elsewhere.
        app.state->cancel_requested.store(true);
        app.state->set_status("Cancelling\u2026");
    }
}

void draw_finished(const phase::Finished& p, float button_width, LoaderApp& app, Toolkit& toolkit,
                   CentredColumn& column) {
    column.caption(finished_caption(p.seconds), 15.5F, palette::text_light);
    column.gap(16.0F);
    if (app.launch_url) {
        automatic_launch(app, toolkit);
        return;
    }
    if (action_button(column, toolkit, app.keyboard_focus, "play", "Play", button_width,
                      ButtonKind::Primary)) {
        play_in_browser(app, toolkit);
    }
}

void draw_ready(const phase::Ready& p, float button_width, LoaderApp& app, Toolkit& toolkit,
                CentredColumn& column) {
    // Returning here also withholds Repair and Delete while a launch is under way.
    if (app.launch_url) {
        automatic_launch(app, toolkit);
        column.caption("Launching\u2026", 15.0F, palette::text_muted);
        return;
    }
    if (action_button(column, toolkit, app.keyboard_focus, "play", "Play", button_width,
                      ButtonKind::Primary)) {
        play_in_browser(app, toolkit);
    }
    column.gap(10.0F);
    // A repair is an ordinary install start. The order of the operands matters: the install starts
    // only on a click, and the repair is logged only if start_install returned true.
    if (action_button(column, toolkit, app.keyboard_focus, "repair", "Repair", button_width,
                      ButtonKind::Secondary) &&
        click_start_install(app, toolkit)) {
        runlog::repair_started();
    }
    column.gap(10.0F);
    // Chosen before the click is handled, so the confirmation text first appears in the next
    // frame. The id stays "delete" under both texts, which keeps it the same control.
    const char* const delete_text = app.delete_armed_at ? "Click again to confirm" : "Delete";
    if (action_button(column, toolkit, app.keyboard_focus, "delete", delete_text, button_width,
                      ButtonKind::Delete)) {
        // The first click only arms the button; a click while it is armed deletes the client, and
        // remove_client disarms it.
        if (app.delete_armed_at) {
            remove_client(app, p);
        } else {
            app.delete_armed_at = Clock::now();
            toolkit.request_repaint_after(std::chrono::milliseconds(250));
        }
    }
    if (p.offline) {
        column.gap(10.0F);
        column.caption("offline mode", 12.5F, palette::text_muted);
    }
}

void draw_waiting(CentredColumn& column) {
    column.caption(kWaitingNextStep, 15.0F, palette::text_muted);
}

void draw_failed(const phase::Failed& p, LoaderApp& app, Toolkit& toolkit, CentredColumn& column) {
    column.caption("Can't reach the arcade", 15.5F, palette::text_light);
    column.gap(6.0F);
    column.caption(p.message, 13.0F, palette::text_muted, kFailureLines);
    column.gap(16.0F);
    if (action_button(column, toolkit, app.keyboard_focus, "retry", "Retry", 150.0F,
                      ButtonKind::Primary)) {
        // Set before the check starts, so that it cannot overwrite a verdict the check has already
        // put in the state.
        app.state->set_phase(phase::Checking{});
        start_update_check(app.state, app.base_url, app.install_root, toolkit.repaint_handle(),
                           app.launch_url ? AutoInstall::Yes : AutoInstall::No);
    }
}

}  // namespace

// Deletes the installation and moves the state to ReadyToInstall, so the panel offers Download
// next.
void remove_client(LoaderApp& app, const phase::Ready& ready) {
    remove_installation(app.install_root);
    runlog::client_deleted();
    app.delete_armed_at.reset();
    app.state->progress.set(-1.0F);
    app.state->set_status("Client deleted and Play button unregistered.");
    InstallSummary summary = install_summary(*app.state);
    // Falls back to the version of the phase being left, copied before set_phase replaces that
    // phase. After an offline start this is the word "installed", not a number.
    std::string version = summary.version.empty() ? ready.version : std::move(summary.version);
    app.state->set_phase(phase::ReadyToInstall{std::move(version), summary.download_size_mib});
}

// Draws the panel for one frame; `phase` decides which view is shown, while clicks change the
// state through `app`.
void draw_action_panel(const Phase& phase, float button_width, LoaderApp& app, Toolkit& toolkit,
                       CentredColumn& column) {
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            // The branches must be `if constexpr`, as each draw function accepts only its own
            // phase type and the others would not compile. A phase type without a branch ends in
            // draw_waiting rather than in a compile error.
            if constexpr (std::is_same_v<P, phase::Checking>) {
                draw_checking(column);
            } else if constexpr (std::is_same_v<P, phase::ReadyToInstall>) {
                draw_ready_to_install(p, button_width, app, toolkit, column);
            } else if constexpr (std::is_same_v<P, phase::UpdateAvailable>) {
                draw_update_available(p, button_width, app, toolkit, column);
            } else if constexpr (std::is_same_v<P, phase::Installing>) {
                draw_installing(app, toolkit, column);
            } else if constexpr (std::is_same_v<P, phase::Finished>) {
                draw_finished(p, button_width, app, toolkit, column);
            } else if constexpr (std::is_same_v<P, phase::Ready>) {
                draw_ready(p, button_width, app, toolkit, column);
            } else if constexpr (std::is_same_v<P, phase::Failed>) {
                draw_failed(p, app, toolkit, column);
            } else {
                draw_waiting(column);
            }
        },
        phase);
}

}  // namespace ostrel
