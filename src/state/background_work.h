#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ostrel {

// Work that may outlive the window (the launcher placing its own update), counted so that the
// process waits for it, for a bounded time, before it exits.
class BackgroundWork {
  public:
    void begin() {
        const std::lock_guard lock(mutex_);
        ++running_;
    }

    void end() {
        {
            const std::lock_guard lock(mutex_);
            --running_;
        }
        ended_.notify_all();
    }

    // Whether every piece of work begun has ended, waiting at most `limit` for that. From then on
    // closing() is true.
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        closing_ = true;
        return ended_.wait_for(lock, limit, [this] { return running_ == 0; });
    }

    // The process is about to exit: work that has not really begun should give up instead.
    bool closing() {
        const std::lock_guard lock(mutex_);
        return closing_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    int running_ = 0;
    bool closing_ = false;
};

}  // namespace ostrel
