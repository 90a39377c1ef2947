#pragma once

// Faults the disk seldom offers on demand (a file system without hard links, a flush that fails),
// made real for one piece of code: a seccomp filter makes the chosen system calls fail with a
// chosen error on a thread of its own and on every thread it starts, while the rest of the test
// process (a loopback server, say) goes on untouched.

#include <functional>
#include <vector>

namespace ostrel::testing {

// Runs `body` on a new thread where every call of `syscalls` (numbers such as SYS_link) fails
// with `error`, and waits for it. False, with `body` not run, when the kernel refused the filter.
bool with_failing_syscalls(const std::vector<long>& syscalls, int error,
                           const std::function<void()>& body);

}  // namespace ostrel::testing
