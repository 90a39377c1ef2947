#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "install/check_and_install.h"
#include "state/loader_state.h"

namespace ostrel {

// Reads a number in the plain decimal syntax: an optional sign, digits with an optional point, an
// optional exponent, or inf, infinity or nan in any case. Anything else, blanks and "%" included,
// is unreadable.
std::optional<float> parse_decimal_float(std::string_view text);

// On with a link, else when OSTREL_AUTO_INSTALL is present with a UTF-8 value (even empty).
AutoInstall auto_install_flag(const std::optional<std::string>& launch_url);

// OSTREL_AUTO_CANCEL_AT read with parse_decimal_float.
std::optional<float> read_auto_cancel_at();

// Presses "Cancel" for the harness once a running install has reached `auto_cancel_at`, then
// disarms it so the cancel fires at most once per run.
void apply_auto_cancel(LoaderState& state, std::optional<float>& auto_cancel_at);

}  // namespace ostrel
