#pragma once

// Runs a program as a real child process with a chosen environment, capturing what it prints.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

struct ChildResult {
    int exit_code = -1;  // -1 when killed by a signal or timed out
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct ChildOptions {
    // Replaces the whole environment when set; otherwise the test's own is inherited.
    std::optional<std::map<std::string, std::string>> env;
    std::string working_directory;
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const ChildOptions& options = {});

// Writes an executable shell script.
void write_script(const std::string& path, const std::string& body);

}  // namespace ostrel::testing
