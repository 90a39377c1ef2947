/*
 * Tracks keyboard focus by id across frames: the ids registered through control() in one frame
 * become the tab order that begin_frame walks in the next.
 */
#include "window/keyboard_focus.h"

#include <algorithm>
#include <iterator>

namespace ostrel {

void KeyboardFocus::begin_frame(Keys keys) {
    previous_ = std::move(current_);
    current_.clear();
    auto at = focused_ ? std::find(previous_.begin(), previous_.end(), *focused_) : previous_.end();
    if (at == previous_.end()) focused_.reset();
    if (!previous_.empty()) {
        switch (keys.move) {
            case Move::Next:
                // Testing !focused_ first keeps std::next away from end(). With a, b, c drawn and
                // focus on c, Next wraps to a.
                at = (!focused_ || std::next(at) == previous_.end()) ? previous_.begin()
                                                                     : std::next(at);
                focused_ = *at;
                break;
            case Move::Previous:
                at = (!focused_ || at == previous_.begin()) ? std::prev(previous_.end())
                                                            : std::prev(at);
                focused_ = *at;
                break;
            case Move::Stay:
                break;
        }
    }
    // Worked out after the move, so Tab and Enter in the same frame press the newly focused
    // control.
    activate_ = keys.activate && focused_.has_value();
}

KeyboardFocus::Control KeyboardFocus::control(std::string_view id) {
    current_.emplace_back(id);
    const bool focused = focused_ && *focused_ == id;
    return {focused, focused && activate_};
}

}  // namespace ostrel
