/*
 * Paints the panel's frame, header, close button, status line, progress bar and footer through
 * ImGui, and lays out centred captions. Text goes through drawable_text before it is measured and
 * again before it is drawn, so the measured width matches what appears. CentredColumn works
 * through ImGui's layout cursor, so its calls stack downwards in call order and need a current
 * ImGui window; it also collects the caption texts it showed. The status line, bar and footer take
 * their places from the panel rectangle alone and leave the cursor where it was.
 */
#include "window/style.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "settings/settings.h"
#include "window/drawable_text.h"

namespace ostrel {

namespace {

// Takes and returns a channel in 0 to 1. srgb_from_linear undoes it, so scaling by a factor of 1
// gives the same byte back.
float linear_from_srgb(float s) {
    return s <= 0.04045F ? s / 12.92F : std::pow((s + 0.055F) / 1.055F, 2.4F);
}

float srgb_from_linear(float l) {
    return l <= 0.0031308F ? l * 12.92F : 1.055F * std::pow(l, 1.0F / 2.4F) - 0.055F;
}

// Clamping comes first because a value outside 0 to 1 would wrap round in the cast. 0.5 becomes
// 127.5 and rounds to 128.
std::uint8_t to_byte(float unit) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(unit, 0.0F, 1.0F) * 255.0F));
}

ImVec2 top_left(const Rect& r) {
    return {r.x0, r.y0};
}
ImVec2 bottom_right(const Rect& r) {
    return {r.x1, r.y1};
}

// `pos` is the top left corner of the text. The local string may die on return, since AddText
// turns it into vertices during the call.
void draw_text(ImDrawList& draw, const FontSet& fonts, ImVec2 pos, float size, Colour colour,
               std::string_view text) {
    const std::string drawable = drawable_text(text);
    fonts.note_text(drawable);
    draw.AddText(fonts.at(size), size, pos, to_imgui(colour), drawable.data(),
                 drawable.data() + drawable.size());
}

// The room between the panel's 28 px margins, where the status line and the captions stay.
float text_room(const Rect& panel) {
    return panel.x1 - panel.x0 - 2.0F * 28.0F;
}

}  // namespace

// The factor becomes the result's alpha and the input's own alpha is ignored, hence an opaque
// colour is expected. White at factor 0.5 gives channels of 188, not 128, because the halving
// happens in linear light, and an alpha of 128.
Colour scaled_in_linear_light(Colour opaque, float factor) {
    const auto channel = [factor](std::uint8_t c) {
        return to_byte(srgb_from_linear(linear_from_srgb(static_cast<float>(c) / 255.0F) * factor));
    };
    return {channel(opaque.r), channel(opaque.g), channel(opaque.b), to_byte(factor)};
}

void paint_rounded_rect(ImDrawList& draw, const Rect& rect, float radius, Colour fill,
                        float stroke_width, Colour stroke) {
    // Only a fill with all four channels zero is skipped, which is how paint_focus_ring asks for
    // an outline alone. A colour with zero alpha but some red, green or blue is still submitted.
    if (fill.a != 0 || fill.r != 0 || fill.g != 0 || fill.b != 0) {
        draw.AddRectFilled(top_left(rect), bottom_right(rect), to_imgui(fill), radius);
    }
    if (stroke_width > 0.0F) {
        // The stroke sits inside the rectangle, so a border is never cut off at the window edge.
        // The GUI already moves an outline half a pixel in, onto the pixel centres of a rectangle
        // given on pixel edges; moving it by the full half width again would straddle two pixel
        // columns and blur a 1 px line over both at half strength.
        const float inset = stroke_width * 0.5F - 0.5F;
        // The radius given here is that of the stroke's centre line, half a stroke width inside
        // the outer edge, so the outer corner keeps `radius`. A 2 px stroke is inset by 0.5, and
        // with the GUI's own half pixel it covers exactly the outermost 2 px.
        draw.AddRect({rect.x0 + inset, rect.y0 + inset}, {rect.x1 - inset, rect.y1 - inset},
                     to_imgui(stroke), std::max(0.0F, radius - stroke_width * 0.5F), 0,
                     stroke_width);
    }
}

void paint_segment(ImDrawList& draw, ImVec2 from, ImVec2 to, float width, Colour colour) {
    draw.AddLine(from, to, to_imgui(colour), width);
}

// FLT_MAX and a wrap width of 0 switch off wrapping. The height is never less than `size`.
ImVec2 layout_single_line(const FontSet& fonts, std::string_view text, float size) {
    const std::string drawable = drawable_text(text);
    const ImVec2 measured = fonts.at(size)->CalcTextSizeA(size, FLT_MAX, 0.0F, drawable.data(),
                                                          drawable.data() + drawable.size());
    return {measured.x, std::max(measured.y, size)};
}

// The returned function holds a reference to `fonts`, so it must not outlive the font set; `size`
// is copied.
MeasureText measure_with(const FontSet& fonts, float size) {
    return
        [&fonts, size](std::string_view text) { return layout_single_line(fonts, text, size).x; };
}

// The anchor is the point of the text named by the two alignments: a text 100 wide, centred on x
// 200, runs from 150 to 250. The result is the rectangle the text covers.
Rect paint_text_anchored(ImDrawList& draw, const FontSet& fonts, ImVec2 anchor, Align horizontal,
                         Align vertical, std::string_view text, float size, Colour colour) {
    const ImVec2 extent = layout_single_line(fonts, text, size);
    const auto offset = [](Align align, float length) {
        switch (align) {
            case Align::Start:
                return 0.0F;
            case Align::Centre:
                return length * 0.5F;
            case Align::End:
                return length;
        }
        return 0.0F;
    };
    const ImVec2 pos{anchor.x - offset(horizontal, extent.x),
                     anchor.y - offset(vertical, extent.y)};
    draw_text(draw, fonts, pos, size, colour, text);
    return {pos.x, pos.y, pos.x + extent.x, pos.y + extent.y};
}

// ImGui keeps the square of the furthest distance the pointer strayed during the press, so the
// threshold is squared too. With a threshold of 6, straying 5 px (25 < 36) is still a click;
// straying further and coming back is not.
bool primary_clicked() {
    const ImGuiIO& io = ImGui::GetIO();
    const float threshold = io.MouseDragThreshold;
    return ImGui::IsMouseReleased(ImGuiMouseButton_Left) &&
           io.MouseDragMaxDistanceSqr[ImGuiMouseButton_Left] < threshold * threshold;
}

CentredColumn::CentredColumn(const FontSet& fonts, float left, float width)
    : fonts_(fonts), left_(left), width_(width) {}

void CentredColumn::place(float width) {
    ImGui::SetCursorPosX(centre_x() - width * 0.5F);
}

// The position has to be read before Dummy, which moves the cursor on below the reserved area.
Rect CentredColumn::reserve(ImVec2 size) {
    place(size.x);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(size);
    return {at.x, at.y, at.x + size.x, at.y + size.y};
}

void CentredColumn::gap(float height) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + height);
}

// Breaks the text into lines, cuts them to `max_lines` (0 or less means no limit), then reserves
// one block as wide as the widest line and centres each line in the column.
void CentredColumn::caption(std::string_view text, float size, Colour colour, int max_lines) {
    const std::string drawable = drawable_text(text);
    // `lines` holds pointers into `drawable`, so that string must stay alive and unchanged until
    // the last line is drawn.
    text = drawable;
    ImFont* font = fonts_.at(size);
    const float font_scale = size / font->FontSize;
    const char* const end = text.data() + text.size();
    const char* line = text.data();
    std::vector<std::pair<const char*, const char*>> lines;
    while (line < end) {
        const char* line_end =
            font->CalcWordWrapPositionA(font_scale, line, end, kCaptionWrapWidth);
        if (line_end == line) ++line_end;  // a single glyph wider than the column
        const char* next = line_end;
        // The blank that wrapped the line is not carried onto the next one.
        while (next < end && (*next == ' ' || *next == '\n')) ++next;
        while (line_end > line && line_end[-1] == ' ') --line_end;
        lines.emplace_back(line, line_end);
        line = next;
    }
    // An empty text still gets one empty line, so it takes up the height of a line.
    if (lines.empty()) lines.emplace_back(text.data(), text.data());
    // A text from outside gets a few lines at most: the last one shows the start of the rest,
    // "…" and the text's end.
    std::string last_line;
    // With five lines and a limit of 3, the first two stay and everything from the start of the
    // third is fitted into one line. `last_line` is declared outside this block because `lines`
    // points into it until the drawing is done.
    if (max_lines > 0 && lines.size() > static_cast<std::size_t>(max_lines)) {
        const char* rest = lines[static_cast<std::size_t>(max_lines) - 1].first;
        lines.resize(static_cast<std::size_t>(max_lines) - 1);
        last_line = fit_to_width({rest, static_cast<std::size_t>(end - rest)}, kCaptionWrapWidth,
                                 measure_with(fonts_, size));
        lines.emplace_back(last_line.data(), last_line.data() + last_line.size());
    }
    float widest = 0.0F;
    std::string shown;
    for (const auto& [from, to] : lines) {
        widest = std::max(widest, layout_single_line(fonts_, {from, to}, size).x);
        if (!shown.empty()) shown += ' ';
        shown.append(from, to);
    }
    note_shown(shown);
    // Lines are set `size` apart with no extra leading, so three lines at size 14 take 42.
    const Rect rect = reserve({widest, size * static_cast<float>(lines.size())});
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    float y = rect.y0;
    for (const auto& [from, to] : lines) {
        const std::string_view piece(from, static_cast<std::size_t>(to - from));
        const float width = layout_single_line(fonts_, piece, size).x;
        draw_text(draw, fonts_, {centre_x() - width * 0.5F, y}, size, colour, piece);
        y += size;
    }
}

// Captions "A" and "B" are collected as "A | B", in the order they were drawn.
void CentredColumn::note_shown(std::string_view text) {
    if (!shown_.empty()) shown_ += " | ";
    shown_ += text;
}

void paint_panel_frame(ImDrawList& draw, const Rect& panel) {
    paint_rounded_rect(draw, panel, kPanelRadius, palette::panel_fill, 1.0F, palette::panel_border);
}

// Without a logo, a green square of 72 (88 less 8 on each side) stands in the same 88 box, so the
// title below keeps its place.
void draw_header(CentredColumn& column, std::optional<TextureHandle> logo) {
    constexpr float kLogoBox = 88.0F;
    if (logo) {
        column.place(kLogoBox);
        ImGui::Image(reinterpret_cast<ImTextureID>(*logo), {kLogoBox, kLogoBox});
    } else {
        const Rect box = column.reserve({kLogoBox, kLogoBox});
        paint_rounded_rect(*ImGui::GetWindowDrawList(),
                           {box.x0 + 8.0F, box.y0 + 8.0F, box.x1 - 8.0F, box.y1 - 8.0F}, 18.0F,
                           palette::accent_green);
    }
    column.gap(18.0F);
    column.caption("O S T R E L", kTitleSize, palette::text_light);
}

bool close_button(ImDrawList& draw, const Rect& panel, Toolkit& toolkit, KeyboardFocus& focus) {
    const ImVec2 centre{panel.x1 - 24.0F, panel.y0 + 24.0F};
    const Rect hit{centre.x - 14.0F, centre.y - 14.0F, centre.x + 14.0F, centre.y + 14.0F};
    ImGui::SetCursorScreenPos(top_left(hit));
    const bool pressed = ImGui::InvisibleButton("close", {28.0F, 28.0F});
    const KeyboardFocus::Control key = focus.control("close");
    // IsItemHovered asks about the last ImGui item. focus.control adds none, so this is still the
    // button; another item placed between them would take over the answer.
    const bool hovered = ImGui::IsItemHovered();
    toolkit.mark_interactive(hit);
    if (hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        draw.AddCircleFilled(centre, 14.0F, to_imgui(palette::hover_wash), 32);
    }
    const Colour cross = hovered ? palette::text_light : palette::text_muted;
    paint_segment(draw, {centre.x - 5.0F, centre.y - 5.0F}, {centre.x + 5.0F, centre.y + 5.0F},
                  1.6F, cross);
    paint_segment(draw, {centre.x - 5.0F, centre.y + 5.0F}, {centre.x + 5.0F, centre.y - 5.0F},
                  1.6F, cross);
    if (key.focused) paint_focus_ring(draw, hit, 14.0F);
    // Mouse presses arrive on release, so a drag that ends elsewhere is no click.
    return (pressed && primary_clicked()) || key.activated;
}

void paint_focus_ring(ImDrawList& draw, const Rect& control, float radius) {
    // 2 px wide with a 2 px gap, so it reads apart from a green button's own edge.
    constexpr float kOutset = 4.0F;
    // The stroke lies inside the grown rectangle, from 4 px to 2 px outside the control. The
    // radius grows by the same outset to keep the corners concentric with the control's.
    paint_rounded_rect(
        draw,
        {control.x0 - kOutset, control.y0 - kOutset, control.x1 + kOutset, control.y1 + kOutset},
        radius + kOutset, {}, 2.0F, palette::text_light);
}

// Returns the text as shown, so that the caller can tell from a difference that it was shortened.
// The text's bottom edge is fixed 60 above the panel's, 14 clear of the progress bar.
std::string paint_status_line(ImDrawList& draw, const FontSet& fonts, const Rect& panel,
                              std::string_view text) {
    std::string shown =
        fit_to_width(drawable_text(text), text_room(panel), measure_with(fonts, kStatusSize));
    const ImVec2 extent = layout_single_line(fonts, shown, kStatusSize);
    draw_text(draw, fonts, {panel.x0 + 28.0F, panel.y1 - 60.0F - extent.y}, kStatusSize,
              palette::text_muted, shown);
    return shown;
}

void paint_progress_bar(ImDrawList& draw, const Rect& panel, float shown_fraction) {
    const Rect track{panel.x0 + 28.0F, panel.y1 - 46.0F, panel.x1 - 28.0F, panel.y1 - 38.0F};
    paint_rounded_rect(draw, track, 4.0F, palette::track_grey);
    const float fraction = std::clamp(shown_fraction, 0.0F, 1.0F);
    // At zero only the empty track is painted. On a panel 400 wide the track is 344, so a fraction
    // of 0.25 fills 86.
    if (fraction <= 0.0F) return;
    const Rect fill{track.x0, track.y0, track.x0 + fraction * (track.x1 - track.x0), track.y1};
    paint_rounded_rect(draw, fill, 4.0F, palette::accent_green);
}

void paint_footer(ImDrawList& draw, const FontSet& fonts, const Rect& panel) {
    const std::string host = fit_to_width(drawable_text(arcade_host()), text_room(panel),
                                          measure_with(fonts, kFooterSize));
    // Align::End puts the text's bottom edge, not its top, 16 above the panel's lower edge.
    paint_text_anchored(draw, fonts, {(panel.x0 + panel.x1) * 0.5F, panel.y1 - 16.0F},
                        Align::Centre, Align::End, host, kFooterSize, palette::footer_grey);
}

}  // namespace ostrel
