/*
 * Keeps one status line on the terminal current while files are worked through. The constructor
 * draws it at zero, file_done adds to the totals and asks for a redraw, and the destructor wipes
 * it. One mutex guards the counters and the drawing, so lines from several threads cannot mix.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

#include "words.h"

namespace ostrel::publish {

namespace {

// Redrawn at most this often: a terminal fed faster only costs time and flickers.
constexpr auto kRedraw = std::chrono::milliseconds(200);

// Rounds to whole seconds first, so 59.6 gives "1 min 0 s" and not "60 s"; 3725 gives "1 h 2 min".
std::string time_left(double seconds) {
    const auto whole = static_cast<std::uint64_t>(seconds + 0.5);
    if (whole < 60) return std::to_string(whole) + " s";
    if (whole < 3600)
        return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
    return std::to_string(whole / 3600) + " h " + std::to_string(whole / 60 % 60) + " min";
}

}  // namespace

Progress::Progress(std::string what, std::uint64_t files, std::uint64_t bytes)
    : shown_(::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1),
      what_(std::move(what)),
      files_(files),
      bytes_(bytes) {
    const std::lock_guard lock(mutex_);
    draw(true);
}

Progress::~Progress() {
    if (!shown_) return;
    const std::lock_guard lock(mutex_);
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
}

void Progress::file_done(std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    ++files_done_;
    bytes_done_ += bytes;
    // The last file is drawn even within the redraw interval, so the line reaches its full count.
    draw(files_done_ == files_);
}

void Progress::draw(bool now) {
    if (!shown_) return;
    const Clock::time_point at = Clock::now();
    if (!now && at - drawn_ < kRedraw) return;
    drawn_ = at;
    std::string line = what_ + ": " + std::to_string(files_done_) + " of " +
                       count_of(files_, "file", "files") + " \u00b7 " + human_size(bytes_done_) +
                       " of " + human_size(bytes_);
    const double seconds = std::chrono::duration<double>(at - start_).count();
    // Without bytes or elapsed time there is no rate, and the time left would divide by zero.
    if (bytes_done_ > 0 && seconds > 0) {
        const double rate = static_cast<double>(bytes_done_) / seconds;
        line += " \u00b7 " + human_size(static_cast<std::uint64_t>(rate)) + "/s";
        // Also keeps the unsigned subtraction from wrapping if more bytes arrive than were
        // announced.
        if (bytes_done_ < bytes_) {
            line +=
                " \u00b7 " + time_left(static_cast<double>(bytes_ - bytes_done_) / rate) + " left";
        }
    }
    // Back to the line's start, the new text, and whatever a longer earlier line left erased.
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
}

}  // namespace ostrel::publish
