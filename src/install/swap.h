#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ostrel {

// Whether the new bytes must be on the disk before they take the destination's name (and the
// directory that holds the name flushed after). The client
// is started offline from whatever the disk holds after a power cut, so it is flushed; an asset
// that comes back empty is only fetched again by the next online check.
enum class Durability { Cached, Flushed };

// How many bytes of a flushed file are written between two starts of its write-back.
inline constexpr std::uint64_t kWritebackStep = 8U * 1024U * 1024U;

// Starts writing bytes [from, end) of `fd` to the disk without waiting for them, so that the disk
// works while the network does and the flush before the swap finds only the last piece left. It
// only starts the writing; a failure here is the flush's to report.
void start_writeback(int fd, std::uint64_t from, std::uint64_t end);

// How many bytes of a flushed file are written between two flushes behind the writing.
inline constexpr std::uint64_t kFlushStep = 64U * 1024U * 1024U;

// Flushes a file that is still being written on a thread of its own, whenever asked, so that the
// disk makes the first gigabyte durable while the rest arrives, and the flush before the swap
// waits for the last piece only. Failures are left for that last flush to report: it sees them
// all the same. Asking while a flush runs asks for one more after it; nothing ever waits for a
// flush but the destructor.
class FlushBehind {
  public:
    // Flushes through its own duplicate of `fd`, which the caller may close at any time after.
    // `flush` is fdatasync but in tests.
    explicit FlushBehind(int fd, std::function<void(int)> flush = {});
    // Waits for the flush in progress, if any; never starts another.
    ~FlushBehind();
    FlushBehind(const FlushBehind&) = delete;
    FlushBehind& operator=(const FlushBehind&) = delete;

    void request();

  private:
    void run();

    int fd_;
    std::function<void(int)> flush_;
    std::mutex mutex_;
    std::condition_variable wanted_changed_;
    bool wanted_ = false;
    bool ending_ = false;
    std::thread thread_;
};

// Reserves the disk blocks for bytes [from, end) of `fd` without changing its size, so a file
// too big for the disk fails before it is downloaded rather than part of the way through, and a
// flushed file lands in few extents. The errno when the disk (or a quota, or the process's
// file-size limit) has no room; nullopt otherwise, also where the file system cannot reserve.
std::optional<int> preallocate(int fd, std::uint64_t from, std::uint64_t end);

// Moves the verified `temporary` file over `dest` with permission bits 0755. The previous file
// stays reachable at `dest` until the one rename that replaces it: `backup` (a scratch name, never
// one a release may use) is a hard link to it, or, where the file system has no hard links, the
// previous file itself moved aside. nullopt on success; otherwise the system error text, with
// `temporary` left in place and the previous file kept under the backup name.
std::optional<std::string> swap_into_place(const std::filesystem::path& temporary,
                                           const std::filesystem::path& dest,
                                           const std::filesystem::path& backup,
                                           Durability durability);

}  // namespace ostrel
