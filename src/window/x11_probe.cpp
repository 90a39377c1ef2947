/*
 * Asks an open X connection three things: which visual can carry alpha, how far the desktop
 * scales, and whether the window manager takes move requests. The probe runs one helper for each
 * answer, and each falls back to a usable default (no visual, scale 1, false) instead of failing.
 * The pointer query stands apart and keeps no state between calls.
 */
#include "window/x11_probe.h"

#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace ostrel {

namespace {

struct XFreeDeleter {
    void operator()(void* p) const {
        if (p != nullptr) XFree(p);
    }
};

std::optional<unsigned long> find_argb_visual(Display* display) {
    static const int kAttributes[] = {
        GLX_X_RENDERABLE,
        True,
        GLX_DRAWABLE_TYPE,
        GLX_WINDOW_BIT,
        GLX_RENDER_TYPE,
        GLX_RGBA_BIT,
        GLX_X_VISUAL_TYPE,
        GLX_TRUE_COLOR,
        GLX_RED_SIZE,
        8,
        GLX_GREEN_SIZE,
        8,
        GLX_BLUE_SIZE,
        8,
        GLX_ALPHA_SIZE,
        8,
        GLX_DOUBLEBUFFER,
        True,
        None,
    };
    int count = 0;
    // GLX returns one allocated array, so a single XFree releases it and the elements are reached
    // through get()[i].
    std::unique_ptr<GLXFBConfig, XFreeDeleter> configs(
        glXChooseFBConfig(display, DefaultScreen(display), kAttributes, &count));
    if (!configs) return std::nullopt;
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<XVisualInfo, XFreeDeleter> visual(
            glXGetVisualFromFBConfig(display, configs.get()[i]));
        // A config may have no X visual, and 8 alpha bits in its framebuffer do not make the
        // visual 32 deep, so both are checked here.
        if (!visual || visual->depth != 32) continue;
        // The colour masks leave the top byte to alpha.
        if ((visual->red_mask | visual->green_mask | visual->blue_mask) != 0xFFFFFFUL) continue;
        return visual->visualid;
    }
    return std::nullopt;
}

bool wm_supports_move(Display* display) {
    // True means only look up: None says no client has ever named the atom, so no window manager
    // can have listed it.
    const Atom supported = XInternAtom(display, "_NET_SUPPORTED", True);
    const Atom move_resize = XInternAtom(display, "_NET_WM_MOVERESIZE", True);
    if (supported == None || move_resize == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // The 4096 counts 32-bit units, so at most that many atoms are read.
    if (XGetWindowProperty(display, DefaultRootWindow(display), supported, 0, 4096, False, XA_ATOM,
                           &type, &format, &count, &remaining, &data) != Success) {
        return false;
    }
    // Owned before the type check, so a property of the wrong type is freed too. Xlib hands format
    // 32 items over as longs, which is why the cast to Atom below fits.
    std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
    if (type != XA_ATOM || format != 32 || data == nullptr) return false;
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    return std::find(atoms, atoms + count, move_resize) != atoms + count;
}

}  // namespace

float scale_from_resources(const char* resources) {
    if (resources == nullptr) return 1.0F;
    static constexpr const char kKey[] = "Xft.dpi:";
    for (const char* line = resources; *line != '\0';) {
        const char* end = std::strchr(line, '\n');
        if (end == nullptr) end = line + std::strlen(line);
        if (std::strncmp(line, kKey, sizeof kKey - 1) == 0) {
            const double dpi = std::strtod(line + sizeof kKey - 1, nullptr);
            // Written as a negation so that NaN is turned away along with zero, which strtod gives
            // for text that is no number.
            if (!(dpi > 0.0)) return 1.0F;
            // 120 dpi gives 1.25; 110 dpi is 4.58 quarters, rounds to 5 and also gives 1.25; 72
            // dpi gives 0.75, raised to 1.
            const double quarters = std::round(dpi / 96.0 * 4.0) / 4.0;
            return static_cast<float>(std::clamp(quarters, 1.0, 4.0));
        }
        line = *end == '\0' ? end : end + 1;
    }
    return 1.0F;
}

std::optional<ScreenPoint> query_pointer(void* display_handle) {
    auto* display = static_cast<Display*>(display_handle);
    Window root = None;
    Window child = None;
    ScreenPoint at;
    int window_x = 0;
    int window_y = 0;
    unsigned int buttons = 0;
    if (XQueryPointer(display, DefaultRootWindow(display), &root, &child, &at.x, &at.y, &window_x,
                      &window_y, &buttons) == False) {
        return std::nullopt;
    }
    return at;
}

X11Probe probe_x11_display(void* display_handle) {
    auto* display = static_cast<Display*>(display_handle);
    X11Probe probe;
    probe.argb_visual = find_argb_visual(display);
    // Xlib owns this string, so it is not freed here; it is null when the desktop set no
    // resources, which yields scale 1.
    probe.scale = scale_from_resources(XResourceManagerString(display));
    probe.wm_moves_windows = wm_supports_move(display);
    return probe;
}

}  // namespace ostrel
