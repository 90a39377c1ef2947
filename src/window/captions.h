#pragma once

#include <string>
#include <string_view>

#include "window/text_fit.h"

namespace ostrel {

// Numbers in captions are rounded to nearest with halves to even.
std::string format_no_decimals(float value);
std::string format_one_decimal(float value);

// "v1.4.2  ·  85 MB"; a version too long for `max_width` loses its end to "…".
std::string ready_to_install_caption(std::string_view version, float download_size_mib,
                                     const MeasureText& measure, float max_width);
// "Update to v1.4.2"; likewise.
std::string update_button_caption(std::string_view version, const MeasureText& measure,
                                  float max_width);
// "85 MB download"
std::string update_size_caption(float download_size_mib);
// "Ostrel finished downloading in: 12.3s"
std::string finished_caption(float seconds);

}  // namespace ostrel
