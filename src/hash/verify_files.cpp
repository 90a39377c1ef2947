#include "hash/verify_files.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hash/file_identity.h"
#include "hash/verified_cache.h"

namespace fs = std::filesystem;

namespace ostrel {

namespace {

struct Pending {
    fs::path path;
    std::string sha256;  // expected, lower case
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
            item.hashed = hash_file_with_identity(item.path, &mismatch_);
            // Unreadable, stopped or different: either way the verdict is already known.
            if (!item.hashed || item.hashed->sha256 != item.sha256) {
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

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_digest(std::string_view expected, std::string_view lower_case) {
    if (expected == lower_case) return true;  // as published, nearly always
    return expected.size() == lower_case.size() &&
           std::equal(expected.begin(), expected.end(), lower_case.begin(),
                      [](char a, char b) { return lower(a) == b; });
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// Whether the cache knows the file under exactly this name: without empty, "." or ".."
// components the cache's own path rules leave a relative name as it is.
bool is_plain(std::string_view relative) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        const std::string_view part = relative.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

unsigned hashing_threads() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int count = 0;
    if (::sched_getaffinity(0, sizeof(cpus), &cpus) == 0) count = CPU_COUNT(&cpus);
    if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::clamp(count, 1, 8));
}

bool all_files_match(const fs::path& root, std::span<const FileToVerify> files,
                     VerifiedCache* cache, unsigned threads) {
    // Metadata first, which is cheap: a missing file settles the verdict before any byte is read.
    std::vector<Pending> work;
    RootedLookup directories(root);
    for (const FileToVerify& file : files) {
        if (file.relative.empty() || file.relative.find('\0') != std::string_view::npos) {
            return false;
        }
        std::optional<std::string> key;
        const bool plain = is_plain(file.relative);
        if (cache != nullptr && !plain) key = cache->key_for(root / file.relative);
        const std::string_view name = plain ? file.relative : key ? std::string_view(*key) : "";
        // A file the cache found unchanged a moment ago needs no second look.
        if (cache != nullptr && !name.empty()) {
            if (const auto known = cache->confirmed_digest(name)) {
                if (!same_digest(file.sha256, *known)) return false;
                continue;
            }
        }
        const std::optional<FileIdentity> identity = directories.identity(file.relative);
        if (!identity) return false;
        if (cache != nullptr && !name.empty()) {
            if (const auto known = cache->digest_for_key(name, *identity)) {
                if (!same_digest(file.sha256, *known)) return false;
                continue;
            }
        }
        work.push_back({root / file.relative, to_lower(file.sha256), identity->size, std::nullopt});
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
            if (item.hashed) cache->remember(item.path, *item.hashed);
        }
    }
    return !run.mismatch();
}

}  // namespace ostrel
