#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "window/fonts.h"
#include "window/keyboard_focus.h"
#include "window/text_fit.h"
#include "window/toolkit.h"

namespace ostrel {

// 8 bits per channel with alpha premultiplied, as the renderer blends.
struct Colour {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 0;
    bool operator==(const Colour&) const = default;
};

inline ImU32 to_imgui(Colour c) {
    return IM_COL32(c.r, c.g, c.b, c.a);
}

namespace palette {
inline constexpr Colour panel_fill{20, 23, 20, 255};
inline constexpr Colour panel_border{52, 58, 52, 255};
inline constexpr Colour text_light{240, 243, 238, 255};
inline constexpr Colour text_muted{158, 168, 156, 255};
inline constexpr Colour accent_green{157, 214, 106, 255};
inline constexpr Colour track_grey{54, 59, 54, 255};
inline constexpr Colour footer_grey{119, 126, 117, 191};
inline constexpr Colour hover_wash{71, 71, 71, 16};
}  // namespace palette

// An opaque colour faded to `factor` in linear light and premultiplied: a translucent wash that
// keeps its hue over the dark panel.
Colour scaled_in_linear_light(Colour opaque, float factor);

// The window's fixed geometry, in logical pixels.
inline constexpr float kWindowWidth = 400.0F;
inline constexpr float kWindowHeight = 600.0F;
inline constexpr float kPanelRadius = 18.0F;
inline constexpr float kStatusSize = 13.0F;
inline constexpr float kFooterSize = 11.5F;
inline constexpr float kTitleSize = 25.0F;
// Captions wrap inside the column at the width the status line and bar use.
inline constexpr float kCaptionWrapWidth = kWindowWidth - 2.0F * 28.0F;

enum class Align { Start, Centre, End };

void paint_rounded_rect(ImDrawList& draw, const Rect& rect, float radius, Colour fill,
                        float stroke_width = 0.0F, Colour stroke = {});

void paint_segment(ImDrawList& draw, ImVec2 from, ImVec2 to, float width, Colour colour);

// The size of `text` laid out on one line, never wrapped.
ImVec2 layout_single_line(const FontSet& fonts, std::string_view text, float size);
// Widths as layout_single_line gives them at `size`, for fitting texts; keeps `fonts` by reference.
MeasureText measure_with(const FontSet& fonts, float size);

// Paints one line of text so that the chosen point of its rectangle lies on `anchor`.
Rect paint_text_anchored(ImDrawList& draw, const FontSet& fonts, ImVec2 anchor, Align horizontal,
                         Align vertical, std::string_view text, float size, Colour colour);

// The primary button went up in this frame as a click, not at the end of a drag.
bool primary_clicked();

// A top-down column whose items are centred horizontally across [left, left + width).
class CentredColumn {
  public:
    CentredColumn(const FontSet& fonts, float left, float width);

    // Reserves the next item's rectangle, centred, and moves the layout below it.
    Rect reserve(ImVec2 size);
    // Places the next item, which the caller then adds through ImGui at the cursor.
    void place(float width);
    void gap(float height);
    // A text label; longer than the column's wrap width, it wraps between words. With
    // `max_lines` (for texts from outside), a text that needs more lines is shortened in its last.
    void caption(std::string_view text, float size, Colour colour, int max_lines = 0);
    // Notes a text drawn in the column by other means (a button's label).
    void note_shown(std::string_view text);
    // Every text of the column as this frame shows it, in order, separated by " | ".
    const std::string& shown_texts() const { return shown_; }

    const FontSet& fonts() const { return fonts_; }
    float centre_x() const { return left_ + width_ * 0.5F; }

  private:
    const FontSet& fonts_;
    float left_;
    float width_;
    std::string shown_;
};

void paint_panel_frame(ImDrawList& draw, const Rect& panel);
// The logo (or its placeholder square), a gap, and the title.
void draw_header(CentredColumn& column, std::optional<TextureHandle> logo);
// Returns true when clicked with the primary button or activated from the keyboard.
bool close_button(ImDrawList& draw, const Rect& panel, Toolkit& toolkit, KeyboardFocus& focus);
// The ring around the control that has keyboard focus; `radius` is the control's own.
void paint_focus_ring(ImDrawList& draw, const Rect& control, float radius);
// Paints the status line, shortened with "…" to fit between the panel's margins; returns the
// text as shown.
std::string paint_status_line(ImDrawList& draw, const FontSet& fonts, const Rect& panel,
                              std::string_view text);
void paint_progress_bar(ImDrawList& draw, const Rect& panel, float shown_fraction);
void paint_footer(ImDrawList& draw, const FontSet& fonts, const Rect& panel);

}  // namespace ostrel
