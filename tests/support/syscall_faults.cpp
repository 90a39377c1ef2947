/*
 * Assembles a seccomp filter program and runs the caller's code on a new thread that has installed
 * it. A filter cannot be taken off again, so it is kept away from the calling thread.
 */
#include "support/syscall_faults.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#include <thread>

namespace ostrel::testing {

namespace {

bool install_filter(const std::vector<long>& syscalls, int error) {
    // Numbers are compared only under the x86-64 ABI, since they differ between architectures;
    // calls made under another one are allowed.
    std::vector<sock_filter> program{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    const auto answer = SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
    for (const long number : syscalls) {
        // A match falls through to the error answer; anything else skips it and reaches the next
        // comparison or the final allow.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, answer));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
    // Both hold for this thread and the threads it starts only.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

}  // namespace

bool with_failing_syscalls(const std::vector<long>& syscalls, int error,
                           const std::function<void()>& body) {
    bool installed = false;
    std::thread worker([&] {
        installed = install_filter(syscalls, error);
        if (installed) body();
    });
    worker.join();
    return installed;
}

}  // namespace ostrel::testing
