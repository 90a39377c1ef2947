#pragma once

namespace ostrel {

// Whether the Wayland compositor named by WAYLAND_DISPLAY is reachable and offers an input seat.
// SDL's Wayland driver dereferences the seat unconditionally while it starts, so a compositor
// without one (a headless or kiosk setup) must not be handed to it.
bool wayland_offers_seat();

}  // namespace ostrel
