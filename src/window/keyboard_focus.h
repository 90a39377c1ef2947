#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Which of the window's controls the keyboard is on. Tab and Shift+Tab walk the controls in the
// order the last frame drew them, wrapping round at both ends; Enter and Space press the control
// that has focus. Nothing has focus until the first Tab, so a window used with the mouse shows
// no focus ring.
class KeyboardFocus {
  public:
    enum class Move { Stay, Next, Previous };
    struct Keys {
        Move move = Move::Stay;
        bool activate = false;
    };
    struct Control {
        bool focused = false;
        bool activated = false;
    };

    // Starts a frame: applies this frame's keys to the controls the previous frame drew. Focus
    // on a control that is no longer drawn is dropped.
    void begin_frame(Keys keys);

    // Registers a control of this frame, in tab order, under an id that stays the same from frame
    // to frame while the control is shown.
    Control control(std::string_view id);

  private:
    std::vector<std::string> previous_;
    std::vector<std::string> current_;
    std::optional<std::string> focused_;
    bool activate_ = false;
};

}  // namespace ostrel
