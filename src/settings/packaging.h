#pragma once

namespace ostrel {

// Whether this build is the one the Debian package installs. The package manager owns that
// program: it neither copies itself into the install root nor updates itself, and its desktop
// entry is the package's. The package's build links a copy of packaging.cpp compiled with
// OSTREL_PACKAGED=1 ahead of the core library; every other build answers false.
bool is_packaged_build();

}  // namespace ostrel
