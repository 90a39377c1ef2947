#include "install/ahead_hasher.h"

#include <utility>

namespace ostrel {

AheadHasher::AheadHasher(std::vector<std::filesystem::path> files, std::function<void()> on_result)
    : files_(std::move(files)), on_result_(std::move(on_result)), results_(files_.size()) {
    if (!files_.empty()) thread_ = std::thread([this] { work(); });
}

AheadHasher::~AheadHasher() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
}

std::optional<std::optional<HashedFile>> AheadHasher::result(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (index >= done_) return std::nullopt;
    return results_[index];
}

void AheadHasher::work() {
    for (std::size_t index = 0; index < files_.size(); ++index) {
        std::optional<HashedFile> hashed = hash_file_with_identity(files_[index], &stopping_);
        if (stopping_.load()) return;
        {
            std::lock_guard lock(mutex_);
            results_[index] = std::move(hashed);
            done_ = index + 1;
        }
        if (on_result_) on_result_();
    }
}

}  // namespace ostrel
