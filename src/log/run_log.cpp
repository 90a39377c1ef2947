#include "log/run_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace fs = std::filesystem;

namespace ostrel::runlog {

namespace {

// Enough for every event of many install runs; beyond it a stuck disk costs lines, not memory.
constexpr std::size_t kMaxQueuedLines = 4096;

// The length of `text`'s longest prefix of at most `limit` bytes that ends between characters.
std::size_t utf8_cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
    return cut;
}

void append_escaped(std::string& out, std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
}

bool has_control(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

std::string clean(std::string_view value) {
    const std::size_t whole = value.size();
    value = value.substr(0, utf8_cut(value, kMaxFieldBytes));
    std::string out;
    out.reserve(value.size());
    append_escaped(out, value);
    if (value.size() < whole) out += "\u2026(" + std::to_string(whole) + " bytes)";
    return out;
}

// A base URL as the start line shows it: a user name or password in it stays out of a file that
// players send around.
std::string_view without_credentials(std::string_view url, std::string& kept) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return url;
    const std::size_t host = scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", host), url.size());
    const std::size_t at = url.substr(host, end - host).rfind('@');
    if (at == std::string_view::npos) return url;
    kept = std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
    return kept;
}

std::string utc_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    ::gmtime_r(&now.tv_sec, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  now.tv_nsec / 1000000L);
    return text;
}

bool write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// The state directory is private to the user, as the base directory rules ask.
void make_directories(const fs::path& dir) {
    if (dir.empty() || ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return;
    if (errno != ENOENT) return;
    make_directories(dir.parent_path() == dir ? fs::path() : dir.parent_path());
    ::mkdir(dir.c_str(), 0700);
}

// Never through a symbolic link (its target could be any file of the user's), never blocking on
// a FIFO, and only ever a regular file.
int open_log(const fs::path& file) {
    const int flags =
        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(file.c_str(), flags, 0644);
    if (fd < 0 && errno == ENOENT) {
        make_directories(file.parent_path());
        fd = ::open(file.c_str(), flags, 0644);
    }
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// rename() replaces a symbolic link at the older name itself; it never writes through it.
void roll(const fs::path& file) {
    fs::path older = file;
    older += ".1";
    ::rename(file.c_str(), older.c_str());
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

// Set once by `open` before any worker starts, and never taken away: the workers of a closing
// window may still log while the process ends.
std::atomic<Writer*> g_writer{nullptr};

// The files of the install under way: how many got a line, and what the others add up to.
struct FetchTally {
    std::mutex mutex;
    std::size_t listed = 0;                // guarded by mutex
    std::uint64_t unlisted_ok = 0;         // guarded by mutex
    std::uint64_t unlisted_cancelled = 0;  // guarded by mutex
    std::uint64_t unlisted_stopped = 0;    // guarded by mutex
    std::uint64_t unlisted_bytes = 0;      // guarded by mutex
};
FetchTally g_fetches;

// Sums up the files of an install that got no line of their own, and starts the count afresh.
void write_fetch_summary() {
    std::uint64_t ok = 0;
    std::uint64_t cancelled = 0;
    std::uint64_t stopped = 0;
    std::uint64_t bytes = 0;
    {
        const std::lock_guard lock(g_fetches.mutex);
        ok = std::exchange(g_fetches.unlisted_ok, 0);
        cancelled = std::exchange(g_fetches.unlisted_cancelled, 0);
        stopped = std::exchange(g_fetches.unlisted_stopped, 0);
        bytes = std::exchange(g_fetches.unlisted_bytes, 0);
        g_fetches.listed = 0;
    }
    if (ok + cancelled + stopped == 0) return;
    add("fetched: " + std::to_string(ok + cancelled + stopped) +
        " more files, not listed one by one: " + std::to_string(ok) + " ok, " +
        std::to_string(cancelled) + " cancelled, " +
        (stopped > 0 ? std::to_string(stopped) + " stopped, " : std::string()) +
        std::to_string(bytes) + " bytes over the network");
}

}  // namespace

std::optional<fs::path> default_log_path() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
        return fs::path(state) / "ostrel/loader.log";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return fs::path(home) / ".local/state/ostrel/loader.log";
    }
    return std::nullopt;
}

std::string start_line(std::string_view version, const fs::path& root,
                       std::string_view update_server,
                       const std::optional<std::string>& launch_url) {
    // Links carry session tokens: only their length goes into a file players send around.
    const std::string link = launch_url
                                 ? "link given (" + std::to_string(launch_url->size()) + " bytes)"
                                 : std::string("no link");
    std::string kept;
    return "start: " + clean(version) + ", root " + clean(root.string()) + ", update server " +
           clean(without_credentials(update_server, kept)) + ", " + link;
}

std::string file_line(const FileRecord& record) {
    std::string line = "fetched: " + clean(record.name) + ", " +
                       std::to_string(record.network_bytes) + " bytes over the network, " +
                       seconds_text(record.seconds) + ", ";
    switch (record.source) {
        case FetchSource::Whole:
            line += "whole file, ";
            break;
        case FetchSource::Resumed:
            line += "resumed, ";
            break;
        case FetchSource::Rebuilt:
            line += "rebuilt from chunks, ";
            break;
    }
    switch (record.outcome) {
        case FetchOutcome::Ok:
            line += "ok";
            break;
        case FetchOutcome::Cancelled:
            line += "cancelled";
            break;
        case FetchOutcome::Stopped:
            line += "stopped";
            break;
        case FetchOutcome::Failed:
            line += "failed: " + clean(record.message);
            break;
    }
    return line;
}

Writer::Writer(fs::path file, std::uint64_t rotate_at)
    : file_(std::move(file)), rotate_at_(rotate_at), thread_([this] { run(); }) {}

Writer::~Writer() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Writer::add(std::string line) {
    // Lines put together from texts of the manifest or the server (a version, a URL, an error)
    // stay one line that no reader's terminal acts on, whoever built them.
    if (has_control(line)) {
        std::string escaped;
        escaped.reserve(line.size() + 16);
        append_escaped(escaped, line);
        line = std::move(escaped);
    }
    {
        const std::lock_guard lock(mutex_);
        if (queue_.size() >= kMaxQueuedLines) return;
        if (line.size() > kMaxLineBytes) {
            line.resize(utf8_cut(line, kMaxLineBytes));
            line += "\u2026";
        }
        line += '\n';
        queue_.push_back(std::move(line));
        ++added_;
    }
    wake_.notify_one();
}

bool Writer::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = added_;
    return written_.wait_for(lock, limit, [&] { return done_ >= target; });
}

void Writer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing left to write
        std::vector<std::string> batch;
        batch.swap(queue_);
        lock.unlock();
        write_batch(batch);
        lock.lock();
        done_ += batch.size();
        written_.notify_all();
    }
}

// Opens the file for every batch rather than keeping it open, so a log moved aside by another
// launcher process is never written to under its old name.
void Writer::write_batch(const std::vector<std::string>& lines) {
    // Between runs: a log that reached the size rolls before this run's first line, so the run
    // keeps its start, its verdicts and its end together.
    if (!rolled_) {
        rolled_ = true;
        struct stat st {};
        if (::lstat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) >= rotate_at_) {
            roll(file_);
        }
    }
    int fd = open_log(file_);
    if (fd < 0) return;
    struct stat st {};
    std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const std::uint64_t runaway = rotate_at_ * kRunawayFactor;
    for (const std::string& line : lines) {
        if (size > 0 && size + line.size() > runaway) {
            ::close(fd);
            roll(file_);
            fd = open_log(file_);
            if (fd < 0) return;
            size = 0;
        }
        if (!write_whole(fd, line)) break;
        size += line.size();
    }
    ::close(fd);
}

void open(const fs::path& file) {
    if (g_writer.load() != nullptr) return;
    // Never deleted: the process ends without running destructors while workers may still log.
    g_writer.store(new Writer(file));
}

void open_for_run(std::string_view version, const fs::path& root, std::string_view update_server,
                  const std::optional<std::string>& launch_url) {
    const std::optional<fs::path> file = default_log_path();
    if (!file) return;
    open(*file);
    add(start_line(version, root, update_server, launch_url));
}

void flush(std::chrono::milliseconds limit) {
    write_fetch_summary();
    if (Writer* writer = g_writer.load()) writer->flush(limit);
}

void add(std::string event) {
    Writer* writer = g_writer.load();
    if (writer == nullptr) return;
    writer->add(utc_now() + " " + std::move(event));
}

void check_verdict(std::string_view verdict, std::optional<std::string_view> manifest_version) {
    std::string line = "check: " + clean(verdict);
    if (manifest_version) line += ", manifest v" + clean(*manifest_version);
    add(std::move(line));
}

void file_fetched(const FileRecord& record) {
    {
        const std::lock_guard lock(g_fetches.mutex);
        if (g_fetches.listed >= kMaxListedFiles && record.outcome != FetchOutcome::Failed) {
            ++(record.outcome == FetchOutcome::Ok          ? g_fetches.unlisted_ok
               : record.outcome == FetchOutcome::Cancelled ? g_fetches.unlisted_cancelled
                                                           : g_fetches.unlisted_stopped);
            g_fetches.unlisted_bytes += record.network_bytes;
            return;
        }
        ++g_fetches.listed;
    }
    add(file_line(record));
}

void install_outcome(std::string_view outcome, std::optional<double> seconds) {
    write_fetch_summary();
    add("install: " + clean(outcome) + (seconds ? ", " + seconds_text(*seconds) : std::string()));
}

void client_started(std::optional<std::string_view> failure) {
    add(failure ? "client: could not start: " + clean(*failure) : std::string("client: started"));
}

void failure(std::string_view where, std::string_view message) {
    // Transfer errors name their URL already; once is enough.
    if (!where.empty() && message.find(where) != std::string_view::npos) {
        add("failure: " + clean(message));
        return;
    }
    add("failure: " + clean(where) + ": " + clean(message));
}

void settings_warnings(std::string_view warnings) {
    constexpr std::string_view kPrefix = "ostrel-loader: ";
    while (!warnings.empty()) {
        const std::size_t end = warnings.find('\n');
        std::string_view warning = warnings.substr(0, end);
        if (warning.starts_with(kPrefix)) warning.remove_prefix(kPrefix.size());
        if (!warning.empty()) add("settings: " + clean(warning));
        if (end == std::string_view::npos) break;
        warnings.remove_prefix(end + 1);
    }
}

void status_shortened(std::string_view full_text) {
    add("status: " + clean(full_text));
}

void client_deleted() {
    add("delete: client and assets removed, desktop entry removed");
}

void repair_started() {
    add("repair: started");
}

void play_opening_arcade() {
    add("play: opening the arcade in the browser");
}

void window_closed_during_install(float progress) {
    const long percent = std::lround(std::clamp(progress, 0.0F, 1.0F) * 100.0F);
    add("window: closed during an install at " + std::to_string(percent) +
        "%, the run stops unfinished");
}

}  // namespace ostrel::runlog
