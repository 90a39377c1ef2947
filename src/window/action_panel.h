#pragma once

#include "state/loader_state.h"
#include "window/loader_app.h"
#include "window/style.h"
#include "window/toolkit.h"

namespace ostrel {

inline constexpr float kActionButtonWidth = 232.0F;

// The captions and buttons of `phase`, and what their clicks do. `phase` is this frame's copy.
void draw_action_panel(const Phase& phase, float button_width, LoaderApp& app, Toolkit& toolkit,
                       CentredColumn& column);

// Removes the client, its assets and the desktop entry, and offers a fresh install.
void remove_client(LoaderApp& app, const phase::Ready& ready);

}  // namespace ostrel
