#pragma once

// Which installed files are already what the manifest asks for is found out by reading them, and
// reading a large installation takes a while. An install run hands that reading to this helper's
// own thread, so its transfers keep moving meanwhile instead of waiting for the last file.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "hash/file_identity.h"

namespace ostrel {

class AheadHasher {
  public:
    // The name of file `index` below the directory; it must stay valid while the hasher lives.
    using NameOf = std::function<std::string_view(std::size_t)>;

    // Starts hashing `directory / name_of(i)` for i in [0, count), one after another, never more
    // than `ahead` results in front of the ones taken: a run of many files keeps a few digests at
    // a time, not one per file. `on_result` is called on the helper's thread when a result comes
    // in that take() found missing (it must be safe to call from there).
    AheadHasher(std::filesystem::path directory, std::size_t count, NameOf name_of,
                std::function<void()> on_result, std::size_t ahead = 64);
    // Stops within one block of reading and waits for the thread.
    ~AheadHasher();
    AheadHasher(const AheadHasher&) = delete;
    AheadHasher& operator=(const AheadHasher&) = delete;

    // Hands over what hashing file `index` found (nothing inside when it could not be read, a
    // missing file say), or nullopt while it is still to come. Files are taken in order, each
    // once: `index` is the number of files taken before.
    std::optional<std::optional<HashedFile>> take(std::size_t index);

  private:
    void work();

    const std::filesystem::path directory_;
    const std::size_t count_;
    const NameOf name_of_;
    const std::function<void()> on_result_;
    const std::size_t ahead_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable room_;                 // room for results again, or stopping
    std::deque<std::optional<HashedFile>> ready_;  // guarded by mutex_: from taken_ on
    std::size_t taken_ = 0;                        // guarded by mutex_
    bool wanted_ = false;                          // guarded by mutex_: take() found nothing
    bool full_ = false;  // guarded by mutex_: `ahead` results wait; refilled once half are taken
    std::thread thread_;
};

}  // namespace ostrel
