#include "install/self_update.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "hash/sha256.h"
#include "install/download.h"
#include "install/file_fetch.h"
#include "install/os_error.h"
#include "install/release_urls.h"
#include "install/scratch.h"
#include "install/swap.h"
#include "log/run_log.h"
#include "settings/packaging.h"
#include "settings/settings.h"
#include "update/failure_wording.h"

extern char** environ;

namespace fs = std::filesystem;

namespace ostrel {

namespace {

constexpr std::string_view kVersionPrefix = "ostrel-loader ";

bool is_hex(std::string_view text) {
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit && !letter) return false;
    }
    return !text.empty();
}

// The end of a run: the child's status once it has ended, or nothing while it runs.
std::optional<int> reap(pid_t pid, bool block) {
    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        if (got == pid) return status;
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) return std::nullopt;
        return -1;
    }
}

pid_t spawn_with_stdout(const fs::path& program, int out_fd, int& error) {
    std::array<char*, 3> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--version"),
                              nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // A file just written may still be open for writing in a child that another thread forked
    // and has not yet replaced by its program; that passes within moments.
    for (int attempt = 0; attempt < 20; ++attempt) {
        error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
        if (error != ETXTBSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

SelfUpdateOutcome failed(std::string message) {
    return {SelfUpdateOutcome::Kind::Failed, std::move(message)};
}

SelfUpdateOutcome refused(std::string message) {
    return {SelfUpdateOutcome::Kind::Refused, std::move(message)};
}

// One transfer of the fetch from start to end, on a set of its own.
net::TransferResult transfer_once(net::TransferSet& transfers, FileFetch& fetch,
                                  const net::TransferRequest& request) {
    net::TransferSinks sinks;
    sinks.on_answer = [&fetch](const net::Answer& answer) { return fetch.on_answer(answer); };
    sinks.on_chunk = [&fetch](std::span<const std::byte> chunk) { return fetch.on_chunk(chunk); };
    const net::TransferSet::Id id = transfers.start(request, std::move(sinks));
    for (;;) {
        for (auto& [ended, result] : transfers.step(std::chrono::milliseconds(200))) {
            if (ended == id) return result;
        }
    }
}

// Fetches the build into `candidate` (verified against its digest there, flushed), continuing
// what an earlier attempt left and retrying a lost transfer as the client's own download does.
std::optional<std::string> fetch_candidate(const SelfUpdateJob& job, const fs::path& candidate) {
    const FileUrls urls = ReleaseUrls(job.base_url, job.objects).build(job.loader.build);
    std::string url = urls.file;
    FileFetch fetch(url, candidate, scratch_names(job.install_root, candidate),
                    job.loader.build.sha256, Resume::Allowed, Durability::Flushed);
    net::TransferSet transfers(job.transfers);
    bool from_zero = false;
    bool fresh_tried = false;
    bool plain_tried = false;
    net::Freshness freshness = net::Freshness::Any;
    std::size_t retries = 0;
    // A copy that is not the build: one fresh attempt that the caches must check with the origin.
    const auto wrong_copy = [&](std::string_view why) -> std::optional<std::string> {
        fetch.discard();
        runlog::failure(url, why);
        // A broken copy of the object at that URL: asking again brings it back.
        if (urls.plain && !plain_tried) {
            plain_tried = true;
            fresh_tried = true;
            runlog::add(url + ": fetching " + *urls.plain + " instead");
            url = *urls.plain;
            fetch.retarget(url);
            from_zero = true;
            freshness = net::Freshness::Revalidate;
            return std::nullopt;
        }
        if (fresh_tried) return "download was corrupted - try again";
        fresh_tried = true;
        from_zero = true;
        freshness = net::Freshness::Revalidate;
        return std::nullopt;
    };
    for (;;) {
        const std::optional<net::TransferRequest> request =
            fetch.next_request(from_zero, freshness, job.limits, job.loader.build.size);
        if (request) {
            const net::TransferResult result = transfer_once(transfers, fetch, *request);
            switch (result.kind) {
                case net::GetResult::Kind::Complete:
                    break;
                case net::GetResult::Kind::Stopped:
                    if (fetch.longer_than_size()) {
                        if (std::optional<std::string> failure =
                                wrong_copy("longer than its size (" +
                                           std::to_string(job.loader.build.size) + " bytes)")) {
                            return failure;
                        }
                        continue;
                    }
                    if (fetch.file_error()) return *fetch.file_error();
                    from_zero = true;  // the answer could not continue the bytes on disk
                    continue;
                case net::GetResult::Kind::RequestFailed:
                case net::GetResult::Kind::BodyFailed:
                    fetch.keep();
                    runlog::failure(url, result.error);
                    if (result.transient && retries < job.retry_delays.size()) {
                        std::this_thread::sleep_for(job.retry_delays[retries++]);
                        continue;
                    }
                    // Only the run log reads it: the whole error, which names the build's URL,
                    // not the window's wording of a failed update check.
                    return result.error;
            }
        }
        std::string message;
        switch (fetch.finish(message)) {
            case FileFetch::Verdict::Installed:
                return std::nullopt;
            case FileFetch::Verdict::Mismatch:
                if (std::optional<std::string> failure = wrong_copy(message)) return failure;
                continue;
            case FileFetch::Verdict::Failed:
                return message;
        }
    }
}

// Remembers which build an update put in place, so that a start of an older launcher from
// elsewhere leaves it there. Written after the swap: a record without its copy costs nothing,
// since a start only heeds it while the copy is there.
void write_update_record(const fs::path& root, const std::string& version) {
    const fs::path record = InstallPaths{root}.loader_update_record();
    std::error_code ignored;
    fs::create_directories(record.parent_path(), ignored);
    fs::path temporary = record;
    temporary += ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = version + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (::close(fd) == 0 && ok) {
        ::rename(temporary.c_str(), record.c_str());
    } else {
        ::unlink(temporary.c_str());
    }
}

}  // namespace

std::optional<std::string> loader_version_of_output(std::string_view output) {
    const std::size_t newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    if (!line.starts_with(kVersionPrefix)) return std::nullopt;
    line.remove_prefix(kVersionPrefix.size());
    if (const std::size_t commit = line.find(" (commit "); commit != std::string_view::npos) {
        const std::string_view rest = line.substr(commit + 9);
        if (!rest.ends_with(')') || !is_hex(rest.substr(0, rest.size() - 1))) return std::nullopt;
        line = line.substr(0, commit);
    }
    if (line.empty() || line.find(' ') != std::string_view::npos || !is_valid_utf8(line)) {
        return std::nullopt;
    }
    for (const char c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    }
    return std::string(line);
}

VersionProbe probe_loader_version(const fs::path& program, std::chrono::milliseconds limit) {
    std::array<int, 2> pipe_fds{-1, -1};
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return {std::nullopt, os_error_text(errno)};
    int error = 0;
    const pid_t pid = spawn_with_stdout(program, pipe_fds[1], error);
    ::close(pipe_fds[1]);
    if (pid < 0) {
        ::close(pipe_fds[0]);
        return {std::nullopt, "it does not start: " + os_error_text(error)};
    }

    // Enough for the line asked for; a program that prints more is not read further.
    constexpr std::size_t kMostRead = 4096;
    std::string output;
    const Instant deadline = Clock::now() + limit;
    bool timed_out = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd ready{pipe_fds[0], POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) continue;
        std::array<char, 512> buffer{};
        const ssize_t got = ::read(pipe_fds[0], buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the end of its output
        output.append(buffer.data(), static_cast<std::size_t>(got));
        if (output.size() >= kMostRead) break;
    }
    ::close(pipe_fds[0]);

    // Its output has ended; the program itself gets what is left of the limit to end as well.
    std::optional<int> status;
    while (!timed_out && !(status = reap(pid, false))) {
        if (Clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (timed_out) {
        ::kill(pid, SIGKILL);
        reap(pid, true);
        const std::string span = limit.count() % 1000 == 0
                                     ? std::to_string(limit.count() / 1000) + " s"
                                     : std::to_string(limit.count()) + " ms";
        return {std::nullopt, "it did not answer --version within " + span};
    }
    if (*status < 0 || !WIFEXITED(*status)) return {std::nullopt, "--version was killed"};
    if (WEXITSTATUS(*status) != 0) {
        return {std::nullopt,
                "--version ended with status " + std::to_string(WEXITSTATUS(*status))};
    }
    std::optional<std::string> version = loader_version_of_output(output);
    if (!version) {
        const std::string line = output.substr(0, output.find('\n'));
        return {std::nullopt, "--version printed \"" + std::string(utf8_prefix(line, 80)) +
                                  "\", not \"ostrel-loader {version}\""};
    }
    return {std::move(version), {}};
}

SelfUpdateOutcome run_self_update(const SelfUpdateJob& job) {
    const fs::path copy = InstallPaths{job.install_root}.loader_copy();
    const std::string expected = to_lower_ascii(job.loader.build.sha256);
    if (const std::optional<std::string> current = file_sha256(copy);
        current && to_lower_ascii(*current) == expected) {
        return {SelfUpdateOutcome::Kind::UpToDate, {}};
    }

    // Fetched beside the copy's directory's other state, on the same file system as the copy,
    // so that the swap is one rename.
    const fs::path candidate = job.install_root / ".ostrel" / "ostrel-loader.candidate";
    std::error_code ignored;
    fs::create_directories(candidate.parent_path(), ignored);
    if (std::optional<std::string> problem = fetch_candidate(job, candidate)) {
        return failed(*std::move(problem));
    }
    // The digest matched; now the build must run here and be the one the release names.
    ::chmod(candidate.c_str(), 0755);
    const VersionProbe probe = probe_loader_version(candidate, job.probe_limit);
    if (!probe.version || *probe.version != job.loader.version) {
        ::unlink(candidate.c_str());
        return refused(probe.version ? "it is version " + *probe.version + ", the release names " +
                                           job.loader.version
                                     : probe.problem);
    }
    if (std::optional<std::string> problem = swap_into_place(
            candidate, copy, scratch_names(job.install_root, copy).backup, Durability::Flushed)) {
        ::unlink(candidate.c_str());
        return failed(*std::move(problem));
    }
    write_update_record(job.install_root, job.loader.version);
    return {SelfUpdateOutcome::Kind::Installed, {}};
}

bool wants_self_update(const Manifest& manifest) {
    if (!manifest.loader || is_packaged_build()) return false;
    // The name goes into the download URL as it stands, below downloads/ and nowhere else.
    const std::string& file = manifest.loader->build.file;
    return is_valid_asset_path(file) && file.find('/') == std::string::npos &&
           file.find('?') == std::string::npos && file.find('#') == std::string::npos &&
           file.find('%') == std::string::npos;
}

void start_self_update(const SharedState& state, SelfUpdateJob job) {
    state->background.begin();
    std::thread([state, job = std::move(job)] {
        // The client's own files go first: the launcher's build never takes their bandwidth. A
        // process that exits meanwhile (the window closed during an install) is not held up by
        // an update that has not begun; the next start tries again.
        while (state->install_running.load()) {
            if (state->background.closing()) {
                state->background.end();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const SelfUpdateOutcome outcome = run_self_update(job);
        switch (outcome.kind) {
            case SelfUpdateOutcome::Kind::UpToDate:
                break;
            case SelfUpdateOutcome::Kind::Installed:
                runlog::add("launcher update: installed ostrel-loader " + job.loader.version);
                break;
            case SelfUpdateOutcome::Kind::Refused:
                runlog::add("launcher update: ostrel-loader " + job.loader.version +
                            " not installed: " + outcome.message);
                break;
            case SelfUpdateOutcome::Kind::Failed:
                runlog::add("launcher update: ostrel-loader " + job.loader.version +
                            " failed: " + outcome.message);
                break;
        }
        state->background.end();
    }).detach();
}

}  // namespace ostrel
