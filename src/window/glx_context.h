#pragma once

#include <memory>
#include <optional>
#include <string>

namespace ostrel {

// An OpenGL context for an X11 window of a 32-bit ARGB visual, made from the framebuffer
// configuration that owns that visual. SDL would pick the first configuration that matches its
// attributes, which on Mesa belongs to a 24-bit visual, and drawing into the 32-bit window then
// fails with BadMatch.
class GlxContext {
  public:
    // `display` and `window` are the Xlib Display* and Window SDL created; nullptr with the reason
    // in `error` when no context can be made current on that window.
    static std::unique_ptr<GlxContext> create(void* display, unsigned long window,
                                              unsigned long visual_id, std::string& error);
    ~GlxContext();
    GlxContext(const GlxContext&) = delete;
    GlxContext& operator=(const GlxContext&) = delete;

    void swap_buffers();
    // "#version 130" for a 3.0 context or newer, else "#version 120".
    const char* glsl_version() const { return glsl_; }

  private:
    GlxContext() = default;
    void* display_ = nullptr;
    unsigned long window_ = 0;
    void* context_ = nullptr;
    const char* glsl_ = "#version 130";
};

}  // namespace ostrel
