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

// Four slots of 256 KiB of compressed bytes: the decoder is never more than 1 MiB behind, and a
// slot changes hands every four pieces of a transfer rather than at each.
constexpr std::size_t kSlots = 4;
constexpr std::size_t kSlotBytes = 256U * 1024U;
// Up to four pieces of decompressed bytes wait for the sink, each one frame (a frame over 1 MiB is
// cut): the sink is never more than a few frames behind, and what waits stays within 4 MiB.
constexpr std::size_t kPieces = 4;
constexpr std::size_t kPieceMax = 1U << 20U;

struct Mark {
    std::uint64_t in = 0;
    std::uint64_t out = 0;
};

}  // namespace

// Three threads take part once started: the caller fills the slots, the decoding thread empties
// them through the decoder into the pieces, the sink thread empties the pieces through the sink.
// Decompressing is the heavy part; writing and hashing no longer wait behind it on one core.
struct OverlappedDecoder::Impl {
    std::unique_ptr<FrameDecoder> decoder;
    FrameDecoder::Sink sink;
    Progress progress;
    FrameDecoder::Sink relay;
    bool threaded = false;
    std::size_t inline_bytes = 0;

    // Slots form a ring: the caller fills slot `filling`, the decoding thread empties from
    // `next_full`.
    std::array<std::vector<std::byte>, kSlots> slots;
    std::size_t filling = 0;
    std::size_t fill_size = 0;
    std::array<std::size_t, kSlots> sizes{};
    std::size_t full_count = 0;  // slots handed over and not yet decoded
    std::size_t next_full = 0;

    // Pieces form a ring too: the decoding thread fills the one after the waiting ones, the sink
    // thread empties from `next_piece`. Each carries the frame end before its bytes.
    std::array<std::vector<std::byte>, kPieces> pieces;
    std::array<Mark, kPieces> marks{};
    std::size_t piece_count = 0;  // pieces handed over and not yet through the sink
    std::size_t next_piece = 0;
    Mark reported;  // the last mark given to `progress`, on the sink's thread

    // One condition per kind of wait, so that a hand-over wakes only the thread it concerns.
    std::mutex mutex;
    std::condition_variable slot_full;   // the decoding thread waits for a slot
    std::condition_variable slot_free;   // the caller waits for room
    std::condition_variable piece_full;  // the sink thread waits for a piece
    std::condition_variable piece_free;  // the decoding thread waits for room
    Status status = Status::Ok;          // the decoder's; read under the mutex
    bool refused = false;                // the sink said no: nothing more goes to it
    Mark refused_at;                     // the frame end before the bytes it refused
    bool closing = false;                // no more slots will come; decode what is there and end
    bool pieces_closing = false;         // no more pieces will come; sink what is there and end
    bool abandoned = false;              // end at once
    std::thread decoding;
    std::thread sinking;

    Impl(std::unique_ptr<FrameDecoder> d, FrameDecoder::Sink s, Progress p)
        : decoder(std::move(d)), sink(std::move(s)), progress(std::move(p)) {
        relay = [this](std::span<const std::byte> bytes) { return hand_to_sink(bytes); };
    }

    void report(Mark mark) {
        if (!progress || mark.out <= reported.out) return;
        reported = mark;
        progress(mark.in, mark.out);
    }

    void start() {
        for (auto& slot : slots) slot.resize(kSlotBytes);
        closing = false;
        pieces_closing = false;
        abandoned = false;
        full_count = 0;
        next_full = 0;
        piece_count = 0;
        next_piece = 0;
        try {
            sinking = std::thread([this] { run_sink(); });
        } catch (const std::system_error&) {
            return;  // No thread to be had: decoding inline is slower, never wrong.
        }
        try {
            decoding = std::thread([this] { run_decoder(); });
        } catch (const std::system_error&) {
            {
                std::lock_guard lock(mutex);
                abandoned = true;
            }
            piece_full.notify_all();
            sinking.join();
            return;
        }
        threaded = true;
    }

    void run_decoder() {
        std::unique_lock lock(mutex);
        for (;;) {
            slot_full.wait(lock, [this] { return abandoned || full_count > 0 || closing; });
            if (abandoned || full_count == 0) return;
            const std::size_t index = next_full;
            const std::size_t size = sizes[index];
            const bool go = status == Status::Ok;
            lock.unlock();
            // After a failure the slots are only emptied, so that the caller never waits.
            const Status result =
                go ? decoder->feed(std::span<const std::byte>(slots[index].data(), size), relay)
                   : Status::Ok;
            lock.lock();
            if (go) status = result;
            next_full = (next_full + 1) % kSlots;
            --full_count;
            slot_free.notify_one();
        }
    }

    // On the decoding thread, as the decoder's sink: copies the bytes into free pieces.
    bool hand_to_sink(std::span<const std::byte> bytes) {
        // The decoder moves its frame end on only after its sink took a frame whole.
        const Mark mark{decoder->frame_end_in(), decoder->frame_end_out()};
        while (!bytes.empty()) {
            std::unique_lock lock(mutex);
            piece_free.wait(lock, [this] { return abandoned || refused || piece_count < kPieces; });
            if (abandoned || refused) return false;
            // The sink thread only touches the waiting pieces, and only this thread adds one.
            const std::size_t index = (next_piece + piece_count) % kPieces;
            lock.unlock();
            const std::size_t take = std::min(bytes.size(), kPieceMax);
            // A whole frame's buffer changes hands instead of being copied. Every buffer that
            // goes round has room for the largest piece, so the decoder never grows one again
            // (growing a buffer of this size maps fresh pages, which costs more than the copy).
            if (pieces[index].capacity() < kPieceMax) pieces[index].reserve(kPieceMax);
            if (take < bytes.size() || !decoder->take_output(bytes, pieces[index])) {
                pieces[index].assign(bytes.begin(),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(take));
            }
            marks[index] = mark;
            bytes = bytes.subspan(take);
            lock.lock();
            ++piece_count;
            piece_full.notify_one();
        }
        return true;
    }

    void run_sink() {
        std::unique_lock lock(mutex);
        for (;;) {
            piece_full.wait(lock,
                            [this] { return abandoned || piece_count > 0 || pieces_closing; });
            if (abandoned || piece_count == 0) return;
            const std::size_t index = next_piece;
            const bool go = !refused;
            lock.unlock();
            // Every piece before this one went through: the frames before its mark are done.
            if (go) report(marks[index]);
            const bool taken = !go || sink(pieces[index]);
            lock.lock();
            if (!taken) {
                refused = true;
                refused_at = marks[index];
            }
            next_piece = (next_piece + 1) % kPieces;
            --piece_count;
            piece_free.notify_one();
        }
    }

    // Ok, or the failure that ends the handing over.
    Status hand_over_filling() {
        std::unique_lock lock(mutex);
        sizes[filling] = fill_size;
        ++full_count;
        slot_full.notify_one();
        filling = (filling + 1) % kSlots;
        fill_size = 0;
        // The slot to fill next must be free: the decoder empties in ring order.
        slot_free.wait(lock, [this] { return full_count < kSlots; });
        return refused ? Status::Stopped : status;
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
        slot_full.notify_all();
        piece_free.notify_all();
        decoding.join();
        {
            std::lock_guard lock(mutex);
            pieces_closing = true;
        }
        piece_full.notify_all();
        sinking.join();
        threaded = false;
        // Inline from here on; a later start() begins new rings.
        filling = 0;
        fill_size = 0;
        if (refused && status == Status::Ok) status = Status::Stopped;
        return status;
    }
};

OverlappedDecoder::OverlappedDecoder(std::unique_ptr<FrameDecoder> decoder, FrameDecoder::Sink sink,
                                     Progress progress)
    : impl_(std::make_unique<Impl>(std::move(decoder), std::move(sink), std::move(progress))) {}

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
            if (d.status == Status::Ok) {
                d.report({d.decoder->frame_end_in(), d.decoder->frame_end_out()});
            }
        }
        if (bytes.empty() || d.status != Status::Ok) return d.status;
        d.start();
        if (!d.threaded) {
            d.status = d.decoder->feed(bytes, d.sink);
            if (d.status == Status::Ok) {
                d.report({d.decoder->frame_end_in(), d.decoder->frame_end_out()});
            }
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
    return d.refused ? Status::Stopped : d.status;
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

std::uint64_t OverlappedDecoder::frame_end_in() const {
    return impl_->refused ? impl_->refused_at.in : impl_->decoder->frame_end_in();
}

std::uint64_t OverlappedDecoder::frame_end_out() const {
    return impl_->refused ? impl_->refused_at.out : impl_->decoder->frame_end_out();
}

}  // namespace ostrel::compress
