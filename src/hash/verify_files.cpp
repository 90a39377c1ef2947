#include "hash/verify_files.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "hash/file_identity.h"
#include "hash/verified_cache.h"

namespace ostrel {

namespace {

struct Pending {
    const FileToVerify* file;
    std::uint64_t size;
    std::optional<HashedFile> hashed;
};

// Hands out the pending files one at a time to whichever thread is free.
class HashingRun {
  public:
    explicit HashingRun(std::vector<Pending>& work) : work_(work) {}

    void work() {
        for (;;) {
            if (mismatch_.load(std::memory_order_relaxed)) return;
            const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
            if (index >= work_.size()) return;
            Pending& item = work_[index];
            item.hashed = hash_file_with_identity(item.file->path, &mismatch_);
            // Unreadable, stopped or different: either way the verdict is already known.
            if (!item.hashed || item.hashed->sha256 != item.file->sha256) {
                mismatch_.store(true, std::memory_order_relaxed);
            }
        }
    }

    bool mismatch() const { return mismatch_.load(); }

  private:
    std::vector<Pending>& work_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> mismatch_{false};
};

}  // namespace

unsigned hashing_threads() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int count = 0;
    if (::sched_getaffinity(0, sizeof(cpus), &cpus) == 0) count = CPU_COUNT(&cpus);
    if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::clamp(count, 1, 8));
}

bool all_files_match(std::span<const FileToVerify> files, VerifiedCache* cache, unsigned threads) {
    // Metadata first, which is cheap: a missing file settles the verdict before any byte is read.
    std::vector<Pending> work;
    for (const FileToVerify& file : files) {
        const std::optional<FileIdentity> identity = identity_of(file.path);
        if (!identity) return false;
        if (cache != nullptr) {
            if (const auto known = cache->digest_for(file.path, *identity)) {
                if (*known != file.sha256) return false;
                continue;
            }
        }
        work.push_back({&file, identity->size, std::nullopt});
    }
    if (work.empty()) return true;

    // The biggest first, so that no big file starts last and runs on alone.
    std::stable_sort(work.begin(), work.end(),
                     [](const Pending& a, const Pending& b) { return a.size > b.size; });
    HashingRun run(work);
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::min<std::size_t>(std::max(threads, 1U), work.size());
    for (std::size_t i = 1; i < wanted; ++i) {
        try {
            helpers.emplace_back([&run] { run.work(); });
        } catch (const std::system_error&) {
            break;  // fewer threads are slower, never wrong
        }
    }
    run.work();
    for (std::thread& helper : helpers) helper.join();

    if (cache != nullptr) {
        for (const Pending& item : work) {
            if (item.hashed) cache->remember(item.file->path, *item.hashed);
        }
    }
    return !run.mismatch();
}

}  // namespace ostrel
