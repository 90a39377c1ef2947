#pragma once

#include <string_view>

namespace ostrel {

// The name the menu entry gives as its icon, the package's icon of the same name included.
inline constexpr const char* kDesktopIconName = "ostrel";

// assets/logo.svg, built into the program.
std::string_view desktop_icon_svg();

}  // namespace ostrel
