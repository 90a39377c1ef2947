#include "window/captions.h"

#include <cstdio>

namespace ostrel {

namespace {

// printf rounds the exact binary value to nearest, ties to even. The program never calls
// setlocale, so the decimal separator stays a point.
std::string format_fixed(float value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(value));
    return text;
}

}  // namespace

std::string format_no_decimals(float value) {
    return format_fixed(value, 0);
}
std::string format_one_decimal(float value) {
    return format_fixed(value, 1);
}

// Built by appending: GCC 12 at -O3 warns falsely about `"literal" + std::string`.
std::string ready_to_install_caption(std::string_view version, float download_size_mib,
                                     const MeasureText& measure, float max_width) {
    std::string size("  \u00B7  ");
    size.append(format_no_decimals(download_size_mib)).append(" MB");
    return fit_middle_part("v", version, size, max_width, measure);
}

std::string update_button_caption(std::string_view version, const MeasureText& measure,
                                  float max_width) {
    return fit_middle_part("Update to v", version, "", max_width, measure);
}

std::string update_size_caption(float download_size_mib) {
    return format_no_decimals(download_size_mib).append(" MB download");
}

std::string finished_caption(float seconds) {
    return std::string("Ostrel finished downloading in: ")
        .append(format_one_decimal(seconds))
        .append("s");
}

}  // namespace ostrel
