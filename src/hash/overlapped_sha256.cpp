#include "hash/overlapped_sha256.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "hash/sha256.h"

namespace ostrel {

namespace {

// Four slots of 256 KiB: the hashing thread is never more than 1 MiB behind, and a slot changes
// hands every four 64 KiB chunks rather than every chunk, which keeps the wake-ups cheap.
constexpr std::size_t kSlots = 4;
constexpr std::size_t kSlotBytes = 256U * 1024U;

}  // namespace

struct OverlappedSha256::Impl {
    enum class Mode { Inline, Threaded, InlineForever };

    Sha256 hash;
    Mode mode = Mode::Inline;
    std::size_t inline_bytes = 0;

    // Slots form a ring: the writer fills slot `filling`, the hasher empties from `next_full`.
    std::array<std::vector<std::byte>, kSlots> slots;
    std::size_t filling = 0;
    std::size_t fill_size = 0;

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t full_count = 0;  // slots handed over and not yet hashed
    std::size_t next_full = 0;
    std::array<std::size_t, kSlots> sizes{};
    bool closing = false;    // no more slots will come; hash what is there and end
    bool abandoned = false;  // end at once, the digest is not wanted
    std::thread worker;

    void start() {
        for (auto& slot : slots) slot.resize(kSlotBytes);
        try {
            worker = std::thread([this] { run(); });
            mode = Mode::Threaded;
        } catch (const std::system_error&) {
            // No thread to be had: hashing inline is slower, never wrong.
            mode = Mode::InlineForever;
        }
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return abandoned || full_count > 0 || closing; });
            if (abandoned || full_count == 0) return;
            const std::size_t index = next_full;
            const std::size_t size = sizes[index];
            lock.unlock();
            hash.update(std::span<const std::byte>(slots[index].data(), size));
            lock.lock();
            next_full = (next_full + 1) % kSlots;
            --full_count;
            changed.notify_all();
        }
    }

    void hand_over_filling() {
        std::unique_lock lock(mutex);
        sizes[filling] = fill_size;
        ++full_count;
        changed.notify_all();
        filling = (filling + 1) % kSlots;
        fill_size = 0;
        // The slot to fill next must be free: the hasher empties in ring order.
        changed.wait(lock, [this] { return full_count < kSlots; });
    }

    void stop(bool want_rest) {
        if (mode != Mode::Threaded) return;
        {
            std::lock_guard lock(mutex);
            if (want_rest) {
                closing = true;
            } else {
                abandoned = true;
            }
        }
        changed.notify_all();
        worker.join();
        mode = Mode::InlineForever;
    }
};

OverlappedSha256::OverlappedSha256(bool overlap) : impl_(std::make_unique<Impl>()) {
    if (!overlap) impl_->mode = Impl::Mode::InlineForever;
}

OverlappedSha256::~OverlappedSha256() {
    impl_->stop(false);
}

void OverlappedSha256::overlap() {
    Impl& d = *impl_;
    if (d.mode != Impl::Mode::InlineForever || d.worker.joinable()) return;
    d.mode = Impl::Mode::Inline;
    d.inline_bytes = 0;
}

void OverlappedSha256::update(std::span<const std::byte> bytes) {
    Impl& d = *impl_;
    if (d.mode == Impl::Mode::Inline) {
        const std::size_t take = std::min(bytes.size(), kInlineBytes - d.inline_bytes);
        d.hash.update(bytes.first(take));
        d.inline_bytes += take;
        bytes = bytes.subspan(take);
        if (bytes.empty()) return;
        d.start();
    }
    if (d.mode == Impl::Mode::InlineForever) {
        d.hash.update(bytes);
        return;
    }
    while (!bytes.empty()) {
        const std::size_t take = std::min(bytes.size(), kSlotBytes - d.fill_size);
        std::memcpy(d.slots[d.filling].data() + d.fill_size, bytes.data(), take);
        d.fill_size += take;
        bytes = bytes.subspan(take);
        if (d.fill_size == kSlotBytes) d.hand_over_filling();
    }
}

std::string OverlappedSha256::finish_hex() {
    Impl& d = *impl_;
    if (d.mode == Impl::Mode::Threaded) {
        if (d.fill_size > 0) d.hand_over_filling();
        d.stop(true);
    }
    return d.hash.finish_hex();
}

}  // namespace ostrel
