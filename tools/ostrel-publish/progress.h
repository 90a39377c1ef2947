#pragma once

// The one line a long command keeps up to date on a terminal: files and bytes done, the rate and
// the time left, replaced in place. Nothing is printed when stdout or stderr is not a terminal,
// so logs and pipes get only the command's own lines.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace ostrel::publish {

class Progress {
  public:
    // `what` starts the line ("publishing"); the totals are what the command will go through.
    Progress(std::string what, std::uint64_t files, std::uint64_t bytes);
    // Clears the line, so that what the command prints next starts on a clean one.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // One more file of `bytes` done. Safe from any thread.
    void file_done(std::uint64_t bytes);

  private:
    using Clock = std::chrono::steady_clock;
    void draw(bool now);  // with mutex_ held

    bool shown_ = false;
    std::string what_;
    std::uint64_t files_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t files_done_ = 0;
    std::uint64_t bytes_done_ = 0;
    Clock::time_point start_ = Clock::now();
    Clock::time_point drawn_{};
    std::mutex mutex_;
};

}  // namespace ostrel::publish
