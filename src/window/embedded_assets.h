#pragma once

#include <span>

namespace ostrel::embedded {

// The Inter Regular font file, built into the executable.
std::span<const unsigned char> inter_font();

// assets/logo.png, built into the executable.
std::span<const unsigned char> logo_png();

}  // namespace ostrel::embedded
