#include "install/swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "install/os_error.h"

namespace ostrel {

namespace {

// The errno of a failed flush, or 0. A file system that cannot flush at all (EINVAL) has nothing
// better to offer, so the swap goes on there.
int flush_data(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    while (::fdatasync(fd) != 0) {
        if (errno == EINTR) continue;
        if (errno != EINVAL) error = errno;
        break;
    }
    ::close(fd);
    return error;
}

// Makes the rename that just happened in the directory of `path` durable. The file is in place
// by then, whatever this finds, so a failure is not the swap's: at worst a power cut brings back
// the previous name, whose file is whole as well.
void flush_directory_of(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    const int fd =
        ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
    ::close(fd);
}

}  // namespace

void start_writeback(int fd, std::uint64_t from, std::uint64_t end) {
    ::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(end - from),
                      SYNC_FILE_RANGE_WRITE);
}

FlushBehind::FlushBehind(int fd, std::function<void(int)> flush)
    : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), flush_(std::move(flush)) {
    if (fd_ < 0) return;
    if (!flush_) {
        flush_ = [](int to_flush) {
            while (::fdatasync(to_flush) != 0 && errno == EINTR) {
            }
        };
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to be had: the flush before the swap does all of it, as it always could.
    }
}

FlushBehind::~FlushBehind() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wanted_changed_.notify_one();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void FlushBehind::request() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        wanted_ = true;
    }
    wanted_changed_.notify_one();
}

void FlushBehind::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wanted_changed_.wait(lock, [this] { return wanted_ || ending_; });
        if (ending_) return;
        wanted_ = false;
        lock.unlock();
        flush_(fd_);
        lock.lock();
    }
}

std::optional<int> preallocate(int fd, std::uint64_t from, std::uint64_t end) {
    if (end <= from) return std::nullopt;
    for (;;) {
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                        static_cast<off_t>(end - from)) == 0) {
            return std::nullopt;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error == ENOSPC || error == EDQUOT || error == EFBIG) return error;
        return std::nullopt;
    }
}

std::optional<std::string> swap_into_place(const std::filesystem::path& temporary,
                                           const std::filesystem::path& dest,
                                           const std::filesystem::path& backup,
                                           Durability durability) {
    if (durability == Durability::Flushed) {
        if (const int error = flush_data(temporary); error != 0) return os_error_text(error);
    }
    // Executable before it takes the name, so no start ever finds the new client without its bits.
    ::chmod(temporary.c_str(), 0755);

    struct stat existing {};
    if (::stat(dest.c_str(), &existing) == 0) {
        ::unlink(backup.c_str());
        if (::link(dest.c_str(), backup.c_str()) != 0) {
            // No hard links here (or a directory in the way): the previous file itself goes
            // aside, which leaves a moment without it.
            ::rename(dest.c_str(), backup.c_str());
        }
    }
    if (::rename(temporary.c_str(), dest.c_str()) != 0) {
        int error = errno;
        // The scratch directory and the destination on two file systems (a directory mounted
        // below the root): a destination that cannot be written at all says more.
        const std::filesystem::path parent = dest.parent_path();
        if (error == EXDEV && ::access(parent.empty() ? "." : parent.c_str(), W_OK) != 0) {
            error = errno;
        }
        return os_error_text(error);
    }
    ::unlink(backup.c_str());
    if (durability == Durability::Flushed) flush_directory_of(dest);
    return std::nullopt;
}

}  // namespace ostrel
