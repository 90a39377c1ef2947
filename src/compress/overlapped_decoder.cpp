#include "compress/overlapped_decoder.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::compress {

namespace {

// Four slots of 256 KiB of compressed bytes: the worker is never more than 1 MiB behind, and a
// slot changes hands every four pieces of a transfer rather than at each.
constexpr std::size_t kSlots = 4;
constexpr std::size_t kSlotBytes = 256U * 1024U;

}  // namespace

struct OverlappedDecoder::Impl {
    std::unique_ptr<FrameDecoder> decoder;
    FrameDecoder::Sink sink;
    bool threaded = false;
    std::size_t inline_bytes = 0;

    // Slots form a ring: the caller fills slot `filling`, the worker empties from `next_full`.
    std::array<std::vector<std::byte>, kSlots> slots;
    std::size_t filling = 0;
    std::size_t fill_size = 0;

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t full_count = 0;  // slots handed over and not yet decoded
    std::size_t next_full = 0;
    std::array<std::size_t, kSlots> sizes{};
    Status status = Status::Ok;  // the worker's; read under the mutex
    bool closing = false;        // no more slots will come; decode what is there and end
    bool abandoned = false;      // end at once
    std::thread worker;

    Impl(std::unique_ptr<FrameDecoder> d, FrameDecoder::Sink s)
        : decoder(std::move(d)), sink(std::move(s)) {}

    void start() {
        for (auto& slot : slots) slot.resize(kSlotBytes);
        closing = false;
        abandoned = false;
        try {
            worker = std::thread([this] { run(); });
            threaded = true;
        } catch (const std::system_error&) {
            // No thread to be had: decoding inline is slower, never wrong.
        }
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return abandoned || full_count > 0 || closing; });
            if (abandoned || full_count == 0) return;
            const std::size_t index = next_full;
            const std::size_t size = sizes[index];
            const bool go = status == Status::Ok;
            lock.unlock();
            // After a failure the slots are only emptied, so that the caller never waits.
            const Status result =
                go ? decoder->feed(std::span<const std::byte>(slots[index].data(), size), sink)
                   : Status::Ok;
            lock.lock();
            if (go) status = result;
            next_full = (next_full + 1) % kSlots;
            --full_count;
            changed.notify_all();
        }
    }

    // Ok, or the failure that ends the handing over.
    Status hand_over_filling() {
        std::unique_lock lock(mutex);
        sizes[filling] = fill_size;
        ++full_count;
        changed.notify_all();
        filling = (filling + 1) % kSlots;
        fill_size = 0;
        // The slot to fill next must be free: the worker empties in ring order.
        changed.wait(lock, [this] { return full_count < kSlots; });
        return status;
    }

    Status stop(bool want_rest) {
        if (!threaded) return status;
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
        threaded = false;
        // Inline from here on; a later start() begins a new ring.
        full_count = 0;
        next_full = 0;
        filling = 0;
        fill_size = 0;
        return status;
    }
};

OverlappedDecoder::OverlappedDecoder(std::unique_ptr<FrameDecoder> decoder, FrameDecoder::Sink sink)
    : impl_(std::make_unique<Impl>(std::move(decoder), std::move(sink))) {}

OverlappedDecoder::~OverlappedDecoder() {
    impl_->stop(false);
}

OverlappedDecoder::Status OverlappedDecoder::feed(std::span<const std::byte> bytes) {
    Impl& d = *impl_;
    if (!d.threaded) {
        if (d.status != Status::Ok) return d.status;
        const std::size_t take = std::min(bytes.size(), kInlineBytes - d.inline_bytes);
        if (take > 0) {
            d.status = d.decoder->feed(bytes.first(take), d.sink);
            d.inline_bytes += take;
            bytes = bytes.subspan(take);
        }
        if (bytes.empty() || d.status != Status::Ok) return d.status;
        d.start();
        if (!d.threaded) {
            d.status = d.decoder->feed(bytes, d.sink);
            return d.status;
        }
    }
    while (!bytes.empty()) {
        const std::size_t take = std::min(bytes.size(), kSlotBytes - d.fill_size);
        std::memcpy(d.slots[d.filling].data() + d.fill_size, bytes.data(), take);
        d.fill_size += take;
        bytes = bytes.subspan(take);
        if (d.fill_size == kSlotBytes) {
            const Status status = d.hand_over_filling();
            if (status != Status::Ok) return status;
        }
    }
    std::lock_guard lock(d.mutex);
    return d.status;
}

OverlappedDecoder::Status OverlappedDecoder::drain() {
    Impl& d = *impl_;
    if (!d.threaded) return d.status;
    if (d.fill_size > 0) d.hand_over_filling();
    return d.stop(true);
}

const FrameDecoder& OverlappedDecoder::decoder() const {
    return *impl_->decoder;
}

}  // namespace ostrel::compress
