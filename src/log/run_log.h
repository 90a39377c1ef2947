#pragma once

// The run log that support asks players for: one line per event, UTC time first, written by a
// background thread so that no caller ever waits for the disk. Writing it never fails visibly and
// never holds the launcher up; a log that cannot be written is simply not written.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrel::runlog {

// A log that has reached this size when a run begins moves to `loader.log.1` (replacing an older
// one) and the run starts a new one, so that a run's lines, its start and its end among them,
// stay together in one file.
inline constexpr std::uint64_t kRotateBytes = 1024U * 1024U;
// Only a run gone wild writes this many times kRotateBytes; it then rolls in the middle, to keep
// the disk from filling up.
inline constexpr std::uint64_t kRunawayFactor = 8;
// A value longer than this is shortened ("…" and its full length in bytes); a line longer than
// kMaxLineBytes is cut. Failure texts, URLs and paths fit whole.
inline constexpr std::size_t kMaxFieldBytes = 4096;
inline constexpr std::size_t kMaxLineBytes = 16384;
// An install lists this many files one by one; the rest are summed up in one line at its end.
inline constexpr std::size_t kMaxListedFiles = 1000;

// $XDG_STATE_HOME/ostrel/loader.log (an absolute XDG_STATE_HOME only), else
// $HOME/.local/state/ostrel/loader.log; nullopt when neither variable helps.
std::optional<std::filesystem::path> default_log_path();

// Cancelled: the player's Cancel ended the run; Stopped: another file's failure ended it.
enum class FetchOutcome { Ok, Cancelled, Stopped, Failed };

// How the bytes of a file came: whole from the server, continued from a partial download, or
// rebuilt from chunks already on disk.
enum class FetchSource { Whole, Resumed, Rebuilt };

struct FileRecord {
    std::string name;
    std::uint64_t network_bytes = 0;  // what came over the network for this file, not its size
    double seconds = 0.0;
    FetchOutcome outcome = FetchOutcome::Ok;
    FetchSource source = FetchSource::Whole;
    std::string message;  // the failure's full text, for Failed
};

// The event lines, without the time stamp. Control characters in any value are written as
// \xNN so that one event stays one line, and overlong values are shortened.
// `update_server` is the base URL, written without any user name or password in it.
std::string start_line(std::string_view version, const std::filesystem::path& root,
                       std::string_view update_server,
                       const std::optional<std::string>& launch_url);
std::string file_line(const FileRecord& record);

// Appends lines to one file from a thread of its own. Lines queued faster than the disk takes
// them are dropped beyond a bound rather than held in memory without end. The file is never
// reached through a symbolic link, and only a regular file is written to.
class Writer {
  public:
    explicit Writer(std::filesystem::path file, std::uint64_t rotate_at = kRotateBytes);
    // Writes what is queued, then stops the thread.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Takes the line ("\n" is added; cut at kMaxLineBytes) and returns at once.
    void add(std::string line);
    // Waits until everything added so far is on disk, or `limit` has passed; true when written.
    bool flush(std::chrono::milliseconds limit);

  private:
    void run();
    void write_batch(const std::vector<std::string>& lines);

    const std::filesystem::path file_;
    const std::uint64_t rotate_at_;
    std::mutex mutex_;
    std::condition_variable wake_;     // lines arrived, or stop
    std::condition_variable written_;  // a batch reached the disk
    std::vector<std::string> queue_;   // guarded by mutex_
    std::uint64_t added_ = 0;          // guarded by mutex_
    std::uint64_t done_ = 0;           // guarded by mutex_: lines written or given up
    bool stopping_ = false;            // guarded by mutex_
    bool rolled_ = false;              // only the writing thread: the run's roll was considered
    std::thread thread_;
};

// The process's log. Until `open` has run, every event below is dropped, so tests and tools that
// share the core library write nothing.
void open(const std::filesystem::path& file);
// Opens the default log, when there is one, and writes the start event.
void open_for_run(std::string_view version, const std::filesystem::path& root,
                  std::string_view update_server, const std::optional<std::string>& launch_url);
// Gives queued lines at most `limit` to reach the disk; for the moment before the process ends.
// An install's files not yet summed up are summed up first.
void flush(std::chrono::milliseconds limit);

void add(std::string event);  // a time stamp is put in front
// Without a manifest version the check got no manifest.
void check_verdict(std::string_view verdict, std::optional<std::string_view> manifest_version = {});
// The first kMaxListedFiles of an install, and every failed one, get a line each; the others are
// counted, and the count goes into one line that install_outcome writes before its own.
void file_fetched(const FileRecord& record);
void install_outcome(std::string_view outcome, std::optional<double> seconds = {});
void client_started(std::optional<std::string_view> failure);
void failure(std::string_view where, std::string_view message);
// The warnings of reading the settings file and variables, as given to stderr: one
// "settings: …" line each.
void settings_warnings(std::string_view warnings);

// The window's events. The whole text of a status line too long for the window: "status: …".
void status_shortened(std::string_view full_text);
// What the player asked for: "delete: …", "repair: started", "play: …".
void client_deleted();
void repair_started();
void play_opening_arcade();
// The window closed while an install ran; the run ends with the process, unfinished.
void window_closed_during_install(float progress);

}  // namespace ostrel::runlog
