#pragma once

#include <optional>

namespace ostrel {

// What the X server offers the window before SDL creates it.
struct X11Probe {
    // A 32-bit TrueColor visual with an alpha channel that GLX renders to, so the rounded
    // corners can be transparent (SDL alone picks a 24-bit one).
    std::optional<unsigned long> argb_visual;
    // Physical pixels per logical pixel, from the desktop's Xft.dpi setting (96 dpi is 1).
    float scale = 1.0F;
    // Whether a window manager runs that moves windows on request (_NET_WM_MOVERESIZE); without
    // one the shell moves the window itself.
    bool wm_moves_windows = false;
};

// Asks the server behind `display` (an Xlib Display*). Using SDL's own connection lets the GL
// driver start once, for this probe and the window's context together.
X11Probe probe_x11_display(void* display);

// Where the pointer is on the screen now, asked of the server (root window coordinates); nullopt
// when it is on another screen.
struct ScreenPoint {
    int x = 0;
    int y = 0;
};
std::optional<ScreenPoint> query_pointer(void* display);

// Xft.dpi from a resource-manager string, turned into a scale in quarter steps from 1 to 4.
float scale_from_resources(const char* resources);

}  // namespace ostrel
