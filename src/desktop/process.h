#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel {

enum class Lookup { ThroughPath, ExactPath };
enum class Stdio { Inherit, Discard };

struct SpawnResult {
    int error = 0;  // errno of a failed start, 0 when the child started
    int pid = -1;
};

// Starts a child with `args` after the program name. No shell is involved, so nothing in an
// argument is interpreted. Standard input comes from /dev/null with Stdio::Discard.
SpawnResult spawn_process(const std::string& program, const std::vector<std::string>& args,
                          Lookup lookup, Stdio stdio);

// Starts a child and waits for it; its exit status is of no interest to any caller.
void run_and_wait(const std::string& program, const std::vector<std::string>& args);

}  // namespace ostrel
