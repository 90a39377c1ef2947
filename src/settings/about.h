#pragma once

#include <string>

#include "settings/settings.h"

namespace ostrel {

// "ostrel-loader X.Y.Z", with " (commit …)" when built from a git checkout.
std::string version_text();

// The short usage --help prints: the ways to start, the environment, the settings file and where
// this user's run log is.
std::string help_text();

// Prints the text `printout` asks for on standard output; the exit status.
int print_about(Printout printout);

}  // namespace ostrel
