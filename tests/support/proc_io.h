#pragma once

// How many bytes this process has read, to tell a file that was hashed from one that was not.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace ostrel::testing {

// Bytes passed through read(2) and its kin so far, by every thread of this process together.
inline std::uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

}  // namespace ostrel::testing
