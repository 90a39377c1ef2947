#pragma once

#include <string>

namespace ostrel {

// "{description} (os error {n})", the form every system error takes in front of the player.
std::string os_error_text(int error_number);

}  // namespace ostrel
