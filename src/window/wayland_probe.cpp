/*
 * Asks the compositor for its globals over a short-lived connection of its own, closed before the
 * answer is returned.
 */
#include "window/wayland_probe.h"

#include <wayland-client.h>

#include <cstring>

namespace ostrel {

namespace {

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
    if (std::strcmp(interface, "wl_seat") == 0) *static_cast<bool*>(data) = true;
}

// Does nothing, but libwayland aborts on an event whose listener entry is null.
void on_global_remove(void*, wl_registry*, uint32_t) {}

}  // namespace

bool wayland_offers_seat() {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) return false;
    bool seat = false;
    static const wl_registry_listener listener{on_global, on_global_remove};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, &seat);
    // Blocks until the announced globals have been dispatched to on_global; without it `seat`
    // would still be false.
    wl_display_roundtrip(display);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return seat;
}

}  // namespace ostrel
