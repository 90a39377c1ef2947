/*
 * Runs a program for a test and collects its output and exit code, and writes small shell scripts
 * for such runs. The child gets a pipe for each output stream, and the parent reads both together
 * until they close or the deadline passes, then reaps the child. Reading them in turn could
 * deadlock, with the child stuck on a full pipe that nobody is emptying.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace ostrel::testing {

// The exit code is set only when the child ends by itself within the time limit; after a failed
// spawn, a timeout or a death by signal it keeps its default.
ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const ChildOptions& options) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the original descriptors out of the child; the copies that dup2 makes on
    // its standard streams stay open.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    if (options.env) {
        for (const auto& [k, v] : *options.env) env_storage.push_back(k + "=" + v);
        // Pointers are taken only once the strings are all in place, since a growing vector moves
        // them. The same holds for the arguments below.
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    std::vector<std::string> arg_storage{program};
    arg_storage.insert(arg_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : arg_storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    if (!options.working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Own process group, so a timeout can end the child and whatever it started.
    posix_spawnattr_setpgroup(&attributes, 0);
    // Without this flag the process group set above is ignored, and the kill on timeout would find
    // no such group.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                                    options.env ? envp.data() : environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ChildResult result;
    // posix_spawn returns the error number itself and does not report it through errno.
    if (error != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        result.err = "spawn failed: " + std::to_string(error);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
    int open_fds = 2;
    std::array<char, 4096> buffer{};
    // End of file comes only when no write end is left open, which is why the parent closed its
    // own above. A process the child started can keep the loop going by holding on to the streams.
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        // When the wait runs out, poll returns 0 with nothing to read, and the next pass finds the
        // deadline gone.
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Poll skips negative descriptors, so a closed stream can stay in the array. A hang-up
            // without data also gets this far, and the read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? result.out : result.err)
                    .append(buffer.data(), static_cast<std::size_t>(got));
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    // Reaps the child after a kill too, so no zombie is left; a signal that interrupts the wait
    // only repeats it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

void write_script(const std::string& path, const std::string& body) {
    {
        // The inner scope closes the file before the script can be run; Linux refuses to execute a
        // file that is still open for writing.
        std::ofstream out(path, std::ios::trunc);
        out << "#!/bin/sh\n" << body;
    }
    ::chmod(path.c_str(), 0755);
}

}  // namespace ostrel::testing
