#include "window/window.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <SDL.h>
#include <SDL_syswm.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "window/embedded_assets.h"
#include "window/fonts.h"
#include "window/glx_context.h"
#include "window/images.h"
#include "window/loader_app.h"
#include "window/placement.h"
#include "window/style.h"
#include "window/toolkit.h"
#include "window/wayland_probe.h"
#include "window/x11_probe.h"

namespace ostrel {

namespace {

using std::chrono::milliseconds;

// Wakes the event loop from any thread. However fast a download publishes progress, at most one
// wake-up event sits in the queue: the flag stays set until the loop has taken the event. It
// exists before the event queue does, for the update check that runs while the window opens:
// until then requests are dropped, as the window's first frames show the state anyway.
class SdlRepainter final : public Repainter {
  public:
    void request_repaint() noexcept override {
        if (pending_.exchange(true)) return;
        std::lock_guard lock(mutex_);
        if (!event_type_ || closed_) {
            pending_.store(false);
            return;
        }
        SDL_Event event{};
        event.type = *event_type_;
        if (SDL_PushEvent(&event) <= 0) pending_.store(false);
    }

    // The event queue is there and takes events of this type.
    void open(Uint32 event_type) {
        std::lock_guard lock(mutex_);
        event_type_ = event_type;
    }

    void taken() { pending_.store(false); }

    // Workers may outlive the event queue; after this they no longer touch it.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

  private:
    std::optional<Uint32> event_type_;
    std::atomic<bool> pending_{false};
    std::mutex mutex_;
    bool closed_ = false;
};

// Everything is drawn with premultiplied colours (the palette is given that way and the corners
// must leave the framebuffer premultiplied for the compositor).
void use_premultiplied_blending(const ImDrawList*, const ImDrawCmd*) {
    glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
}

// The GUI's anti-aliasing fringes fade a colour by dropping only its alpha, which is right for
// straight alpha; premultiplied, a fringe must fade to nothing, or every edge glows.
void prepare_premultiplied(ImDrawData& data) {
    for (int i = 0; i < data.CmdListsCount; ++i) {
        ImDrawList& list = *data.CmdLists[i];
        for (ImDrawVert& vertex : list.VtxBuffer) {
            if ((vertex.col & IM_COL32_A_MASK) == 0) vertex.col = 0;
        }
        if (list.CmdBuffer.empty()) continue;
        ImDrawCmd blend = list.CmdBuffer.front();
        blend.UserCallback = &use_premultiplied_blending;
        blend.UserCallbackData = nullptr;
        blend.ElemCount = 0;
        list.CmdBuffer.push_front(blend);
    }
}

struct GlContextChoice {
    int major;
    int minor;
    const char* glsl;
};

// How often a window the shell moves itself looks for the pointer: about every frame of a fast
// display, and only while a move lasts.
constexpr milliseconds kMovePollInterval{8};

constexpr GlContextChoice kGlChoices[] = {{3, 0, "#version 130"}, {2, 1, "#version 120"}};

class Shell final : public Toolkit {
  public:
    ~Shell() override { shut_down(); }

    std::optional<std::string> run(WindowInputs inputs);

    void request_repaint_after(milliseconds delay) override {
        const Instant at = Clock::now() + delay;
        if (!deadline_ || at < *deadline_) deadline_ = at;
    }
    void close_window() override { close_requested_ = true; }
    void raise_window() override {
        if ((SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED) != 0) SDL_RestoreWindow(window_);
        SDL_RaiseWindow(window_);
    }
    void capture_frame() override { capture_requested_ = true; }
    const std::vector<CapturedFrame>& captured_frames() const override { return frames_now_; }
    void mark_interactive(const Rect& rect) override { interactive_building_.push_back(rect); }
    RepaintHandle repaint_handle() const override { return RepaintHandle(repainter_); }
    std::optional<TextureHandle> register_texture(int width, int height,
                                                  std::span<const std::uint8_t> rgba) override;

  private:
    std::optional<std::string> open();
    std::optional<std::string> start_gui();
    void upload_fonts();
    void handle_event(const SDL_Event& event);
    void handle_manual_move(const SDL_Event& event);
    void follow_pointer();
    bool is_interactive(float x, float y) const;
    void build_gui_frame(LoaderApp& app);
    void draw_frame(LoaderApp& app);
    void apply_scale_to_io();
    void track_pointer(const SDL_Event& event);
    void rebuild_fonts_if_needed(float scale);
    void read_back_frame(int width, int height);
    void shut_down();
    static SDL_HitTestResult hit_test(SDL_Window* window, const SDL_Point* point, void* data);

    SDL_Window* window_ = nullptr;
    SDL_GLContext gl_ = nullptr;
    std::unique_ptr<GlxContext> glx_;
    bool sdl_started_ = false;
    bool imgui_sdl_ = false;
    bool imgui_gl_ = false;
    bool device_objects_ = false;
    std::shared_ptr<SdlRepainter> repainter_;
    std::function<void()> display_reached_;
    Uint32 repaint_event_ = 0;

    // Window pixels per logical pixel where the video driver does not scale by itself (X11).
    float x11_scale_ = 1.0F;
    bool x11_ = false;
    bool manual_move_ = false;
    void* x11_display_ = nullptr;  // SDL's connection, where the shell moves the window itself
    bool moving_ = false;
    int move_pointer_x_ = 0;
    int move_pointer_y_ = 0;
    int move_window_x_ = 0;
    int move_window_y_ = 0;
    int moved_to_x_ = 0;
    int moved_to_y_ = 0;

    float pointer_x_ = -FLT_MAX;
    float pointer_y_ = -FLT_MAX;
    Uint32 held_buttons_ = 0;
    Uint32 pressed_buttons_ = 0;

    const char* glsl_ = nullptr;
    std::unique_ptr<ImFontAtlas> atlas_;
    FontSet fonts_;
    std::vector<GLuint> textures_;

    std::optional<Instant> deadline_;
    int settle_frames_ = 2;
    bool woken_ = false;
    bool quit_ = false;
    bool close_requested_ = false;
    bool capture_requested_ = false;
    std::vector<CapturedFrame> frames_now_;
    std::vector<CapturedFrame> frames_pending_;
    std::vector<Rect> interactive_;
    std::vector<Rect> interactive_building_;
};

std::optional<TextureHandle> Shell::register_texture(int width, int height,
                                                     std::span<const std::uint8_t> rgba) {
    if (width <= 0 || height <= 0 ||
        rgba.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
        return std::nullopt;
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    if (texture == 0) return std::nullopt;
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 rgba.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    textures_.push_back(texture);
    return TextureHandle{texture};
}

SDL_HitTestResult Shell::hit_test(SDL_Window*, const SDL_Point* point, void* data) {
    const auto& shell = *static_cast<const Shell*>(data);
    const float x = static_cast<float>(point->x) / shell.x11_scale_;
    const float y = static_cast<float>(point->y) / shell.x11_scale_;
    return shell.is_interactive(x, y) ? SDL_HITTEST_NORMAL : SDL_HITTEST_DRAGGABLE;
}

bool Shell::is_interactive(float x, float y) const {
    return std::any_of(interactive_.begin(), interactive_.end(),
                       [x, y](const Rect& r) { return r.contains(x, y); });
}

std::optional<std::string> Shell::open() {
    SDL_SetHint(SDL_HINT_APP_NAME, "Ostrel Loader");
    // A compositor must keep compositing the window, or its transparent corners turn black.
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // Native Wayland rather than XWayland whenever the session offers it, else X11, and
    // nothing else: SDL would otherwise fall back to an invisible offscreen window when no
    // display is reachable, and the launcher would run unseen instead of reporting the failure.
    // A user's own SDL_VIDEODRIVER still wins, as a hint of default priority does not override it.
    // A compositor without a seat would crash SDL's Wayland driver; X11, if there, serves then.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool use_wayland = wayland != nullptr && *wayland != '\0' && wayland_offers_seat();
    SDL_SetHint(SDL_HINT_VIDEODRIVER, use_wayland ? "wayland,x11" : "x11");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return std::string(SDL_GetError());
    sdl_started_ = true;
    if (display_reached_) std::exchange(display_reached_, nullptr)();

    const char* driver = SDL_GetCurrentVideoDriver();
    x11_ = driver != nullptr && std::strcmp(driver, "x11") == 0;
    std::optional<unsigned long> argb_visual;
    if (x11_) {
        // SDL shows its display connection only through a window; a hidden one serves.
        if (SDL_Window* scout = SDL_CreateWindow("", 0, 0, 1, 1, SDL_WINDOW_HIDDEN)) {
            SDL_SysWMinfo info;
            SDL_VERSION(&info.version);
            if (SDL_GetWindowWMInfo(scout, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
                const X11Probe probe = probe_x11_display(info.info.x11.display);
                argb_visual = probe.argb_visual;
                x11_scale_ = probe.scale;
                manual_move_ = !probe.wm_moves_windows;
                x11_display_ = info.info.x11.display;
            }
            SDL_DestroyWindow(scout);
        }
    }

    repaint_event_ = SDL_RegisterEvents(1);
    if (repaint_event_ == static_cast<Uint32>(-1)) return std::string(SDL_GetError());
    repainter_->open(repaint_event_);

    int width = static_cast<int>(std::lround(kWindowWidth * x11_scale_));
    int height = static_cast<int>(std::lround(kWindowHeight * x11_scale_));
    int x = SDL_WINDOWPOS_UNDEFINED;
    int y = SDL_WINDOWPOS_UNDEFINED;
    SDL_Rect usable{};
    // On X11 the window's size in pixels is the shell's choice: at the desktop's scale it may be
    // taller than the screen (600 lines at 2x on a 1080-line screen), and with no title bar a
    // window partly off the screen cannot be moved back. (Wayland scales for the window.)
    if (x11_ && SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0) {
        const Placement placement =
            place_window(x11_scale_, {usable.x, usable.y, usable.w, usable.h});
        x11_scale_ = placement.scale;
        width = placement.window.width;
        height = placement.window.height;
        x = placement.window.x;
        y = placement.window.y;
    }
    const auto create_window = [&](Uint32 flags) {
        return SDL_CreateWindow("Ostrel", x, y, width, height,
                                flags | SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALLOW_HIGHDPI);
    };

    glsl_ = nullptr;
    if (argb_visual) {
        char id[32];
        std::snprintf(id, sizeof id, "0x%lx", *argb_visual);
        SDL_SetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID, id);
        window_ = create_window(0);
        if (window_ == nullptr) return std::string(SDL_GetError());
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (SDL_GetWindowWMInfo(window_, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
            std::string ignored;
            glx_ = GlxContext::create(info.info.x11.display, info.info.x11.window, *argb_visual,
                                      ignored);
        }
        if (glx_) {
            glsl_ = glx_->glsl_version();
        } else {
            // An opaque window is better than none: let SDL choose visual and context.
            SDL_DestroyWindow(window_);
            window_ = nullptr;
            SDL_SetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID, "");
        }
    }

    if (!glx_) {
        SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
        SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
        SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
        SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
        SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        std::string failure;
        for (const GlContextChoice& choice : kGlChoices) {
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, choice.major);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, choice.minor);
            SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, 0);
            window_ = create_window(SDL_WINDOW_OPENGL);
            if (window_ == nullptr) return std::string(SDL_GetError());
            gl_ = SDL_GL_CreateContext(window_);
            if (gl_ != nullptr) {
                glsl_ = choice.glsl;
                break;
            }
            failure = SDL_GetError();
            SDL_DestroyWindow(window_);
            window_ = nullptr;
        }
        if (gl_ == nullptr) return failure;
        SDL_GL_MakeCurrent(window_, gl_);
        SDL_GL_SetSwapInterval(1);
    }

    if (std::optional<RgbaImage> icon = decode_png_rgba(embedded::logo_png())) {
        SDL_Surface* surface =
            SDL_CreateRGBSurfaceWithFormatFrom(icon->pixels.data(), icon->width, icon->height, 32,
                                               icon->width * 4, SDL_PIXELFORMAT_RGBA32);
        if (surface != nullptr) {
            SDL_SetWindowIcon(window_, surface);
            SDL_FreeSurface(surface);
        }
    }

    if (!manual_move_) SDL_SetWindowHitTest(window_, &Shell::hit_test, this);

    return std::nullopt;
}

std::optional<std::string> Shell::start_gui() {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext(atlas_.get());
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGui::StyleColorsDark();
    imgui_sdl_ = ImGui_ImplSDL2_InitForOpenGL(window_, gl_ != nullptr ? gl_ : glx_.get());
    imgui_gl_ = ImGui_ImplOpenGL3_Init(glsl_);
    if (!imgui_sdl_ || !imgui_gl_) return std::string("the OpenGL renderer could not start");
    return std::nullopt;
}

void Shell::handle_manual_move(const SDL_Event& event) {
    switch (event.type) {
        case SDL_MOUSEBUTTONDOWN: {
            const float x = static_cast<float>(event.button.x) / x11_scale_;
            const float y = static_cast<float>(event.button.y) / x11_scale_;
            if (moving_ || is_interactive(x, y)) return;
            moving_ = true;
            // Where the press happened, from the event itself: by the time it is handled the
            // pointer may have moved on.
            SDL_GetWindowPosition(window_, &move_window_x_, &move_window_y_);
            move_pointer_x_ = move_window_x_ + event.button.x;
            move_pointer_y_ = move_window_y_ + event.button.y;
            moved_to_x_ = move_window_x_;
            moved_to_y_ = move_window_y_;
            break;
        }
        case SDL_MOUSEMOTION:
            if (moving_) follow_pointer();
            break;
        case SDL_MOUSEBUTTONUP:
            if (moving_ && SDL_GetMouseState(nullptr, nullptr) == 0) {
                follow_pointer();
                moving_ = false;
            }
            break;
        default:
            break;
    }
}

// The pointer is asked of the X server itself. Motion events are relative to the window, which
// moves along; and SDL's global pointer state is a cache that only raw input events refresh, which
// pointers that report absolute positions (a tablet, a virtual machine's or a remote desktop's
// pointer, synthetic input) do not send: it stays where the drag first read it. For the same
// reason the event loop also calls this at a short interval for as long as a move lasts.
void Shell::follow_pointer() {
    const std::optional<ScreenPoint> pointer = query_pointer(x11_display_);
    if (!pointer) return;
    const int window_x = move_window_x_ + pointer->x - move_pointer_x_;
    const int window_y = move_window_y_ + pointer->y - move_pointer_y_;
    if (window_x == moved_to_x_ && window_y == moved_to_y_) return;
    SDL_SetWindowPosition(window_, window_x, window_y);
    moved_to_x_ = window_x;
    moved_to_y_ = window_y;
}

void Shell::handle_event(const SDL_Event& event) {
    if (event.type == repaint_event_) {
        repainter_->taken();
        woken_ = true;
        return;
    }
    switch (event.type) {
        case SDL_QUIT:
            quit_ = true;
            return;
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_CLOSE) quit_ = true;
            break;
        case SDL_MOUSEMOTION:
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
        case SDL_MOUSEWHEEL:
        case SDL_KEYDOWN:
        case SDL_KEYUP:
        case SDL_TEXTINPUT:
            break;
        default:
            // Nothing the window shows depends on other events.
            return;
    }
    const bool was_moving = moving_;
    if (manual_move_) handle_manual_move(event);
    if (!was_moving && !moving_) {
        track_pointer(event);
        ImGui_ImplSDL2_ProcessEvent(&event);
        if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) {
            // The backend reads the modifiers as they are now, but SDL has already pumped every
            // queued key into that state: on a busy machine Shift is up again by the time its
            // Shift+Tab is handled, and the focus walks forward. The event carries its own.
            ImGuiIO& io = ImGui::GetIO();
            const Uint16 mod = event.key.keysym.mod;
            io.KeyShift = (mod & KMOD_SHIFT) != 0;
            io.KeyCtrl = (mod & KMOD_CTRL) != 0;
            io.KeyAlt = (mod & KMOD_ALT) != 0;
            io.KeySuper = (mod & KMOD_GUI) != 0;
        }
    }
    // A few frames after input let hover, press and release settle in the immediate-mode GUI.
    settle_frames_ = 3;
}

void Shell::rebuild_fonts_if_needed(float scale) {
    if (scale == fonts_.scale()) return;
    fonts_.build(*ImGui::GetIO().Fonts, embedded::inter_font(), scale);
    upload_fonts();
}

void Shell::upload_fonts() {
    if (!imgui_gl_) return;
    if (device_objects_) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
    } else {
        device_objects_ = ImGui_ImplOpenGL3_CreateDeviceObjects();
    }
    // Once on the GPU the atlas's pixels are not needed again until the next rebuild.
    if (device_objects_) ImGui::GetIO().Fonts->ClearTexData();
}

void Shell::apply_scale_to_io() {
    ImGuiIO& io = ImGui::GetIO();
    if (x11_scale_ != 1.0F) {
        // SDL on X11 works in window pixels; the GUI works in logical ones.
        io.DisplaySize = {io.DisplaySize.x / x11_scale_, io.DisplaySize.y / x11_scale_};
        io.DisplayFramebufferScale = {x11_scale_, x11_scale_};
    }
    if (moving_) {
        // The drag owns the pointer: while the window slides under it, positions relative to the
        // window go stale, and a release must not land on a button as a click.
        io.MousePos = {-FLT_MAX, -FLT_MAX};
        std::fill(std::begin(io.MouseDown), std::end(io.MouseDown), false);
        return;
    }
    // The pointer comes from the events this frame consumed: the backend would show it only
    // while the window has keyboard focus, and would read the newest state, which for fast input
    // is already past the press being handled.
    io.MousePos = {pointer_x_, pointer_y_};
    constexpr int kButtons[] = {SDL_BUTTON_LEFT, SDL_BUTTON_RIGHT, SDL_BUTTON_MIDDLE, SDL_BUTTON_X1,
                                SDL_BUTTON_X2};
    for (int i = 0; i < 5; ++i) {
        io.MouseDown[i] = ((held_buttons_ | pressed_buttons_) & SDL_BUTTON(kButtons[i])) != 0;
    }
    pressed_buttons_ = 0;
}

void Shell::track_pointer(const SDL_Event& event) {
    switch (event.type) {
        case SDL_MOUSEMOTION:
            pointer_x_ = static_cast<float>(event.motion.x) / x11_scale_;
            pointer_y_ = static_cast<float>(event.motion.y) / x11_scale_;
            held_buttons_ = event.motion.state;
            break;
        case SDL_MOUSEBUTTONDOWN:
            pointer_x_ = static_cast<float>(event.button.x) / x11_scale_;
            pointer_y_ = static_cast<float>(event.button.y) / x11_scale_;
            held_buttons_ |= SDL_BUTTON(event.button.button);
            pressed_buttons_ |= SDL_BUTTON(event.button.button);
            break;
        case SDL_MOUSEBUTTONUP:
            pointer_x_ = static_cast<float>(event.button.x) / x11_scale_;
            pointer_y_ = static_cast<float>(event.button.y) / x11_scale_;
            held_buttons_ &= ~SDL_BUTTON(event.button.button);
            break;
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_LEAVE && held_buttons_ == 0) {
                pointer_x_ = -FLT_MAX;
                pointer_y_ = -FLT_MAX;
            }
            break;
        default:
            break;
    }
}

void Shell::read_back_frame(int width, int height) {
    if (width <= 0 || height <= 0) return;
    CapturedFrame frame;
    frame.width = static_cast<std::uint32_t>(width);
    frame.height = static_cast<std::uint32_t>(height);
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> bottom_up(row * static_cast<std::size_t>(height));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
    frame.rgba.resize(bottom_up.size());
    for (int y = 0; y < height; ++y) {
        std::memcpy(frame.rgba.data() + static_cast<std::size_t>(y) * row,
                    bottom_up.data() + static_cast<std::size_t>(height - 1 - y) * row, row);
    }
    frames_pending_.push_back(std::move(frame));
}

void Shell::build_gui_frame(LoaderApp& app) {
    interactive_building_.clear();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    apply_scale_to_io();
    ImGui::NewFrame();
    app.update(*this);
    ImGui::Render();
}

void Shell::draw_frame(LoaderApp& app) {
    deadline_.reset();
    woken_ = false;
    frames_now_ = std::move(frames_pending_);
    frames_pending_.clear();
    capture_requested_ = false;

    int drawable_width = 0;
    int drawable_height = 0;
    SDL_GL_GetDrawableSize(window_, &drawable_width, &drawable_height);
    int window_width = 0;
    int window_height = 0;
    SDL_GetWindowSize(window_, &window_width, &window_height);
    const float driver_scale =
        window_width > 0 ? static_cast<float>(drawable_width) / static_cast<float>(window_width)
                         : 1.0F;
    rebuild_fonts_if_needed(driver_scale * x11_scale_);

    build_gui_frame(app);
    if (fonts_.wants_glyphs()) {
        // Text with characters the atlas lacked was laid out with stand-ins: add them and lay
        // the frame out again before anything is shown. Its screenshots were already handed over.
        fonts_.build(*ImGui::GetIO().Fonts, embedded::inter_font(), fonts_.scale());
        upload_fonts();
        frames_now_.clear();
        build_gui_frame(app);
    }

    glViewport(0, 0, drawable_width, drawable_height);
    glClearColor(0.0F, 0.0F, 0.0F, 0.0F);
    glClear(GL_COLOR_BUFFER_BIT);
    ImDrawData* data = ImGui::GetDrawData();
    prepare_premultiplied(*data);
    ImGui_ImplOpenGL3_RenderDrawData(data);
    if (capture_requested_) read_back_frame(drawable_width, drawable_height);
    if (glx_) {
        glx_->swap_buffers();
    } else {
        SDL_GL_SwapWindow(window_);
    }

    interactive_.swap(interactive_building_);
    if (settle_frames_ > 0) --settle_frames_;
}

std::optional<std::string> Shell::run(WindowInputs inputs) {
    // The check does not need the window: started as soon as the display is known to be there,
    // it runs while the window and its GL context are made (the longest part of opening), its
    // verdict is often in by the first frame, and a start from a link reaches its client that
    // much sooner. Without a display nothing is checked, as before.
    repainter_ = std::make_shared<SdlRepainter>();
    std::unique_ptr<EarlyLaunch> early;
    display_reached_ = [this, &inputs, &early] {
        early = start_first_update_check(inputs, RepaintHandle(repainter_));
    };
    // Rasterising the fonts takes about as long as starting the GL driver, so the two overlap;
    // no GUI context exists yet that the atlas could race with. Scale 1 is a guess that a
    // high-density display corrects with a rebuild.
    atlas_ = std::make_unique<ImFontAtlas>();
    std::thread rasteriser([this] { fonts_.build(*atlas_, embedded::inter_font(), 1.0F); });
    std::optional<std::string> failure = open();
    display_reached_ = nullptr;
    rasteriser.join();
    if (!failure) failure = start_gui();
    if (failure) return failure;
    upload_fonts();
    rebuild_fonts_if_needed(x11_scale_);
    LoaderApp app(*this, fonts_, std::move(inputs), std::move(early));

    for (;;) {
        const auto due = [this] { return deadline_ && *deadline_ <= Clock::now(); };
        bool draw = settle_frames_ > 0 || !frames_pending_.empty() || due();
        // A press and its release, of a pointer button or of a key, go to the GUI in frames of
        // their own (at the positions they happened), however quickly they arrived: the GUI
        // reads buttons and keys as held or not once per frame.
        const auto ends_batch = [](const SDL_Event& e) {
            return e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP ||
                   e.type == SDL_KEYDOWN || e.type == SDL_KEYUP;
        };
        bool batch_done = false;
        SDL_Event event;
        if (!draw) {
            int got = 0;
            std::optional<Instant> wake_at = deadline_;
            if (moving_) {
                const Instant poll = Clock::now() + kMovePollInterval;
                if (!wake_at || poll < *wake_at) wake_at = poll;
            }
            if (wake_at) {
                const auto wait = std::chrono::ceil<milliseconds>(*wake_at - Clock::now());
                got =
                    SDL_WaitEventTimeout(&event, static_cast<int>(std::max<long>(1, wait.count())));
            } else {
                got = SDL_WaitEvent(&event);
            }
            if (got != 0) {
                handle_event(event);
                batch_done = ends_batch(event);
            }
        }
        while (!batch_done && SDL_PollEvent(&event) != 0) {
            handle_event(event);
            batch_done = ends_batch(event);
        }
        if (quit_) {
            // The application may have a hand-off to act on first.
            quit_ = false;
            app.close(*this);
            if (close_requested_) break;
        }
        if (moving_) follow_pointer();
        draw = draw || woken_ || settle_frames_ > 0 || due();
        if (!draw) continue;
        draw_frame(app);
        if (close_requested_) break;
    }
    return std::nullopt;
}

void Shell::shut_down() {
    if (repainter_) repainter_->close();
    if (imgui_gl_) ImGui_ImplOpenGL3_Shutdown();
    if (imgui_sdl_) ImGui_ImplSDL2_Shutdown();
    imgui_gl_ = imgui_sdl_ = false;
    if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
    atlas_.reset();
    if (!textures_.empty() && (gl_ != nullptr || glx_)) {
        glDeleteTextures(static_cast<GLsizei>(textures_.size()), textures_.data());
    }
    textures_.clear();
    glx_.reset();
    if (gl_ != nullptr) SDL_GL_DeleteContext(gl_);
    gl_ = nullptr;
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    window_ = nullptr;
    if (sdl_started_) SDL_Quit();
    sdl_started_ = false;
}

}  // namespace

std::optional<std::string> run_window(WindowInputs inputs) {
    Shell shell;
    return shell.run(std::move(inputs));
}

}  // namespace ostrel
