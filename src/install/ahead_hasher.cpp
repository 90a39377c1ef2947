#include "install/ahead_hasher.h"

#include <string>
#include <utility>

namespace ostrel {

AheadHasher::AheadHasher(std::filesystem::path directory, std::size_t count, NameOf name_of,
                         std::function<void()> on_result, std::size_t ahead)
    : directory_(std::move(directory)),
      count_(count),
      name_of_(std::move(name_of)),
      on_result_(std::move(on_result)),
      ahead_(ahead == 0 ? 1 : ahead) {
    if (count_ > 0) thread_ = std::thread([this] { work(); });
}

AheadHasher::~AheadHasher() {
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true);
    }
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::optional<std::optional<HashedFile>> AheadHasher::take(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (index != taken_ || ready_.empty()) {
        wanted_ = index == taken_ && index < count_;
        return std::nullopt;
    }
    std::optional<HashedFile> result = std::move(ready_.front());
    ready_.pop_front();
    ++taken_;
    // A full queue is refilled once half of it was taken, not after every result: one wake-up
    // of the thread for many files.
    const bool refill = full_ && ready_.size() <= ahead_ / 2;
    if (refill) full_ = false;
    lock.unlock();
    if (refill) room_.notify_one();
    return result;
}

void AheadHasher::work() {
    std::string path = directory_.native();
    if (!path.empty() && path.back() != '/') path.push_back('/');
    const std::size_t stem = path.size();
    for (std::size_t index = 0; index < count_; ++index) {
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [this] { return stopping_.load() || !full_; });
            if (stopping_.load()) return;
        }
        path.resize(stem);
        path.append(name_of_(index));
        std::optional<HashedFile> hashed = hash_file_with_identity(path, &stopping_);
        if (stopping_.load()) return;
        bool wanted = false;
        {
            std::lock_guard lock(mutex_);
            ready_.push_back(std::move(hashed));
            full_ = ready_.size() >= ahead_;
            wanted = std::exchange(wanted_, false);
        }
        // Waking the consumer for every file would cost a wake-up per file of a run that is
        // busy with its transfers anyway; only one that waits for this result is told.
        if (wanted && on_result_) on_result_();
    }
}

}  // namespace ostrel
