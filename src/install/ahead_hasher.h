#pragma once

// Which installed files are already what the manifest asks for is found out by reading them, and
// reading a large installation takes a while. An install run hands that reading to this helper's
// own thread, so its transfers keep moving meanwhile instead of waiting for the last file.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hash/file_identity.h"

namespace ostrel {

class AheadHasher {
  public:
    // Starts hashing `files` one after another, in order. `on_result` is called on the helper's
    // thread after each file (it must be safe to call from there).
    AheadHasher(std::vector<std::filesystem::path> files, std::function<void()> on_result);
    // Stops within one block of reading and waits for the thread.
    ~AheadHasher();
    AheadHasher(const AheadHasher&) = delete;
    AheadHasher& operator=(const AheadHasher&) = delete;

    // What hashing file `index` found (nothing inside when it could not be read, a missing file
    // say), or nullopt while it is still to come.
    std::optional<std::optional<HashedFile>> result(std::size_t index);

  private:
    void work();

    const std::vector<std::filesystem::path> files_;
    const std::function<void()> on_result_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::optional<HashedFile>> results_;  // guarded by mutex_, [0, done_) are in
    std::size_t done_ = 0;                            // guarded by mutex_
    std::thread thread_;
};

}  // namespace ostrel
