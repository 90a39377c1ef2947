#pragma once

// How the publishing tool says sizes and counts to a release manager.

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::publish {

// A size as people read it, in binary units with three significant figures at most: "512 bytes",
// "1 byte", "8.4 KiB", "305 MiB", "1.21 GiB".
std::string human_size(std::uint64_t bytes);

// "1 file", "3 files": `count` with the noun in the form that agrees with it.
std::string count_of(std::uint64_t count, std::string_view one, std::string_view many);

}  // namespace ostrel::publish
