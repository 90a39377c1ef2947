/*
 * Starts child programs with posix_spawn. spawn_process returns as soon as the start has succeeded
 * or failed and leaves the child's exit to the caller. run_and_wait builds on it for helper
 * commands found through PATH, silences their streams and blocks until the child is gone.
 */
#include "desktop/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace ostrel {

SpawnResult spawn_process(const std::string& program, const std::vector<std::string>& args,
                          Lookup lookup, Stdio stdio) {
    // These pointers borrow the characters of `program` and `args`, which therefore have to stay
    // unchanged until the spawn call returns. The two extra slots hold the program name and the
    // closing null pointer.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdio == Stdio::Discard) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // The launcher ignores SIGPIPE; a child must get the default back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // Both calls return the error number directly instead of setting errno, so the value can go
    // into SpawnResult as it is.
    const int error =
        lookup == Lookup::ThroughPath
            ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
            : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return {error, -1};
    return {0, pid};
}

void run_and_wait(const std::string& program, const std::vector<std::string>& args) {
    const SpawnResult started = spawn_process(program, args, Lookup::ThroughPath, Stdio::Discard);
    if (started.error != 0) return;
    int status = 0;
    // A signal handler can interrupt the wait with EINTR. Without the retry the function would
    // return while the child still runs.
    while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace ostrel
