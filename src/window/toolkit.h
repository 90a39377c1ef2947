#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "harness/captured_frame.h"
#include "state/loader_state.h"

namespace ostrel {

// A rectangle in logical pixels, relative to the window's top-left corner.
struct Rect {
    float x0 = 0.0F;
    float y0 = 0.0F;
    float x1 = 0.0F;
    float y1 = 0.0F;
    bool contains(float x, float y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// A texture the shell uploaded, as the immediate-mode GUI's image widgets take it.
using TextureHandle = std::uintptr_t;

// What the window application may ask of the shell that hosts it, besides drawing through the
// immediate-mode GUI. Only the window thread calls these; workers get `repaint_handle()`.
class Toolkit {
  public:
    virtual ~Toolkit() = default;

    // Draw another frame within `delay`; the earliest of a frame's requests wins.
    virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
    // Close the window once this frame is done; the event loop then returns normally.
    virtual void close_window() = 0;
    // Bring the window to the front and ask for the keyboard focus.
    virtual void raise_window() = 0;
    // Read back the frame being drawn; the picture arrives in `captured_frames()` of a later frame.
    virtual void capture_frame() = 0;
    // The pictures that arrived for this frame, in the order they were taken.
    virtual const std::vector<CapturedFrame>& captured_frames() const = 0;
    // Marks a rectangle of this frame as a control: pressing there never moves the window.
    virtual void mark_interactive(const Rect& rect) = 0;
    // Uploads premultiplied RGBA pixels with linear filtering; nullopt when the renderer refuses.
    virtual std::optional<TextureHandle> register_texture(int width, int height,
                                                          std::span<const std::uint8_t> rgba) = 0;
    // Safe to copy to any thread; coalesces requests so a flood of them queues one wake-up.
    virtual RepaintHandle repaint_handle() const = 0;
};

}  // namespace ostrel
