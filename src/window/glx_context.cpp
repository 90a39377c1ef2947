/*
 * Finds the framebuffer configuration that owns the window's visual, creates a context from it and
 * makes it current on the window. An XErrorTrap covers the creation steps and turns X errors into
 * the shared x_error_code, which create() checks after each attempt. The display is borrowed and
 * never closed here, so it must outlive the GlxContext.
 */
#include "window/glx_context.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <memory>

namespace ostrel {

namespace {

using CreateContextAttribs = GLXContext (*)(Display*, GLXFBConfig, GLXContext, Bool, const int*);

constexpr int kContextMajorVersion = 0x2091;  // GLX_CONTEXT_MAJOR_VERSION_ARB
constexpr int kContextMinorVersion = 0x2092;  // GLX_CONTEXT_MINOR_VERSION_ARB

// A failed GLX request must come back as a value, not end the process through Xlib's default
// handler.
int x_error_code = 0;
int record_x_error(Display*, XErrorEvent* event) {
    x_error_code = event->error_code;
    return 0;
}

class XErrorTrap {
  public:
    explicit XErrorTrap(Display* display) : display_(display) {
        // X errors arrive asynchronously. Syncing before the swap delivers errors of earlier
        // requests to the old handler, so they aren't blamed on the trapped ones.
        XSync(display_, False);
        x_error_code = 0;
        previous_ = XSetErrorHandler(&record_x_error);
    }
    ~XErrorTrap() {
        // Errors still in flight must arrive while record_x_error is installed; after the restore
        // they would reach the previous handler.
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    bool failed() {
        // The round trip forces pending errors in, so the answer covers every request sent so far.
        XSync(display_, False);
        return x_error_code != 0;
    }

  private:
    Display* display_;
    int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

GLXFBConfig config_for_visual(Display* display, unsigned long visual_id) {
    int count = 0;
    GLXFBConfig* configs = glXGetFBConfigs(display, DefaultScreen(display), &count);
    if (configs == nullptr) return nullptr;
    GLXFBConfig found = nullptr;
    for (int i = 0; i < count && found == nullptr; ++i) {
        int visual = 0;
        int double_buffer = 0;
        int render_type = 0;
        glXGetFBConfigAttrib(display, configs[i], GLX_VISUAL_ID, &visual);
        glXGetFBConfigAttrib(display, configs[i], GLX_DOUBLEBUFFER, &double_buffer);
        glXGetFBConfigAttrib(display, configs[i], GLX_RENDER_TYPE, &render_type);
        if (static_cast<unsigned long>(visual) == visual_id && double_buffer != 0 &&
            (render_type & GLX_RGBA_BIT) != 0) {
            found = configs[i];
        }
    }
    // Frees only the array; the configuration handle in `found` belongs to GLX and stays valid.
    XFree(configs);
    return found;
}

}  // namespace

std::unique_ptr<GlxContext> GlxContext::create(void* display_handle, unsigned long window,
                                               unsigned long visual_id, std::string& error) {
    auto* display = static_cast<Display*>(display_handle);
    GLXFBConfig config = config_for_visual(display, visual_id);
    if (config == nullptr) {
        error = "no GLX framebuffer configuration for the window's visual";
        return nullptr;
    }
    XErrorTrap trap(display);
    GLXContext context = nullptr;
    const auto create_attribs = reinterpret_cast<CreateContextAttribs>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
    if (create_attribs != nullptr) {
        // Asks for 3.0 as a minimum; the driver may return a newer compatible version.
        const int attributes[] = {kContextMajorVersion, 3, kContextMinorVersion, 0, None};
        context = create_attribs(display, config, nullptr, True, attributes);
        if (trap.failed()) context = nullptr;
    }
    if (context == nullptr) {
        // Clears the first attempt's error; otherwise failed() would reject a good context from
        // the older call below.
        x_error_code = 0;
        context = glXCreateNewContext(display, config, GLX_RGBA_TYPE, nullptr, True);
        if (trap.failed()) context = nullptr;
    }
    if (context == nullptr) {
        error = "GLX could not create an OpenGL context";
        return nullptr;
    }
    // glXMakeCurrent can return true while its X error is still on the way, so both are checked.
    if (!glXMakeCurrent(display, window, context) || trap.failed()) {
        glXDestroyContext(display, context);
        error = "GLX could not make the OpenGL context current";
        return nullptr;
    }
    std::unique_ptr<GlxContext> result(new GlxContext());
    result->display_ = display;
    result->window_ = window;
    result->context_ = context;
    const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    // atoi stops at the first non-digit, so "2.1 Mesa" gives 2 and selects GLSL 1.20, while "4.6"
    // gives 4 and keeps the default. glGetString needs the context to be current already.
    if (version == nullptr || std::atoi(version) < 3) result->glsl_ = "#version 120";
    return result;
}

GlxContext::~GlxContext() {
    auto* display = static_cast<Display*>(display_);
    // Releases the context first: GLX defers destroying one that is still current.
    glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, static_cast<GLXContext>(context_));
}

void GlxContext::swap_buffers() {
    glXSwapBuffers(static_cast<Display*>(display_), static_cast<GLXDrawable>(window_));
}

}  // namespace ostrel
