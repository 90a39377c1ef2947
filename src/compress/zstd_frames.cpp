#include "compress/zstd_frames.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace ostrel::compress {

namespace {

// Frames are at most a few MiB of raw bytes: a window above this is not one of ours, and
// refusing it bounds what the decoder may allocate.
constexpr int kMaxWindowLog = 24;
constexpr std::size_t kOutBlock = 128U * 1024U;
// Frames up to this size are decompressed whole, in one call; bigger ones (never ours: a run of
// chunks or a piece of a file without an index holds at most about 1 MiB) through the stream.
constexpr std::uint64_t kWholeFrameMax = 4U << 20U;
// The longest frame header zstd writes (format 1.5, RFC 8878).
constexpr std::size_t kFrameHeaderMax = 18;
// Frames finished ahead of the one the sink waits for, per thread: enough to keep every thread
// busy when one frame takes longer, few enough that the frames waiting for their turn stay small.
constexpr std::size_t kPiecesPerThread = 8;

void put_le(std::string& out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8U * i)) & 0xFFU));
    }
}

std::uint64_t get_le(std::span<const std::byte> bytes, std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value |= static_cast<std::uint64_t>(bytes[at + i]) << (8U * i);
    }
    return value;
}

struct CContext {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ~CContext() { ZSTD_freeCCtx(cctx); }
    CContext() = default;
    CContext(const CContext&) = delete;
    CContext& operator=(const CContext&) = delete;
};

bool compress_one(ZSTD_CCtx* cctx, std::span<const std::byte> raw, int level,
                  std::vector<std::byte>& out) {
    out.resize(ZSTD_compressBound(raw.size()));
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    // The decompressed size in the header lets a reader size its window to the frame.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
    const std::size_t made = ZSTD_compress2(cctx, out.data(), out.size(), raw.data(), raw.size());
    if (ZSTD_isError(made) != 0U) return false;
    out.resize(made);
    return true;
}

}  // namespace

bool compress_frames(std::span<const std::byte> data, std::span<const std::uint64_t> lengths,
                     int level, unsigned threads, const FrameSink& sink) {
    std::vector<std::uint64_t> starts(lengths.size());
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        starts[i] = at;
        at += lengths[i];
    }
    if (at != data.size()) return false;
    threads = std::max(threads, 1U);
    // The pool compresses pieces one after another while this thread hands the finished ones to
    // the sink in order: no thread waits for a whole round, and at most `window` frames wait.
    const std::size_t window = std::max<std::size_t>(threads * kPiecesPerThread, 1);
    std::vector<std::vector<std::byte>> frames(window);
    std::vector<char> done(window, 0);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;     // the next piece a worker takes
    std::size_t written = 0;  // pieces the sink has had
    bool failed = false;
    const auto work = [&] {
        CContext context;
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(
                lock, [&] { return failed || next >= lengths.size() || next < written + window; });
            if (failed || next >= lengths.size()) return;
            const std::size_t piece = next++;
            const std::size_t slot = piece % window;
            lock.unlock();
            const auto raw = data.subspan(starts[piece], lengths[piece]);
            const bool ok =
                context.cctx != nullptr && compress_one(context.cctx, raw, level, frames[slot]);
            lock.lock();
            if (!ok) failed = true;
            done[slot] = 1;
            changed.notify_all();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads);
    try {
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: those that started do the work.
    }
    bool ok = !pool.empty();
    if (!ok) {
        // No thread at all: compress here, in order.
        CContext context;
        std::vector<std::byte> frame;
        ok = context.cctx != nullptr;
        for (std::size_t piece = 0; ok && piece < lengths.size(); ++piece) {
            ok = compress_one(context.cctx, data.subspan(starts[piece], lengths[piece]), level,
                              frame) &&
                 sink(piece, frame);
        }
        return ok;
    }
    for (std::size_t piece = 0; piece < lengths.size() && ok; ++piece) {
        const std::size_t slot = piece % window;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return failed || done[slot] != 0; });
            if (failed) {
                ok = false;
                break;
            }
        }
        ok = sink(piece, frames[slot]);
        std::lock_guard lock(mutex);
        done[slot] = 0;
        ++written;
        if (!ok) failed = true;
        changed.notify_all();
    }
    {
        std::lock_guard lock(mutex);
        if (!ok) failed = true;
    }
    changed.notify_all();
    for (std::thread& thread : pool) thread.join();
    return ok && !failed;
}

namespace {

ZSTD_DCtx* new_context() {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (dctx != nullptr) ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kMaxWindowLog);
    return dctx;
}

// Exactly out.size() bytes from one whole frame, or false.
bool decompress_whole(ZSTD_DCtx* dctx, std::span<const std::byte> frame, std::span<std::byte> out) {
    const std::size_t made =
        ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
    return ZSTD_isError(made) == 0U && made == out.size();
}

}  // namespace

struct FrameDecoder::Impl {
    ZSTD_DCtx* dctx = new_context();
    // The first bytes of a frame whose rest has not arrived yet.
    std::vector<std::byte> pending;
    // One frame's decompressed bytes, or a block of them once streaming.
    std::vector<std::byte> out;
    FrameDecoder::WholeFrames deferred;
    // Set for good once a frame does not say its size or is too big to hold whole: from then on
    // every byte goes through zstd's stream, which needs no more memory than its window.
    bool streaming = false;
    Impl() = default;
    ~Impl() { ZSTD_freeDCtx(dctx); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};

FrameDecoder::FrameDecoder(std::uint64_t max_out, std::uint64_t max_in, std::uint64_t start_in,
                           std::uint64_t start_out)
    : impl_(std::make_unique<Impl>()),
      max_out_(max_out),
      max_in_(max_in),
      in_(start_in),
      out_(start_out),
      frame_end_in_(start_in),
      frame_end_out_(start_out) {}

FrameDecoder::~FrameDecoder() = default;

void FrameDecoder::defer_whole_frames(WholeFrames handler) {
    impl_->deferred = std::move(handler);
}

FrameContext::FrameContext() : dctx_(new_context()) {}

FrameContext::~FrameContext() {
    ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_));
}

bool FrameContext::decode(std::span<const std::byte> frame, std::span<std::byte> out) {
    return dctx_ != nullptr && decompress_whole(static_cast<ZSTD_DCtx*>(dctx_), frame, out);
}

FrameDecoder::Status FrameDecoder::feed(std::span<const std::byte> input, const Sink& sink) {
    if (failed_) return Status::Corrupt;
    if (input.size() > max_in_ - std::min(max_in_, in_)) {
        failed_ = true;
        return Status::TooLong;
    }
    const Status status = impl_->streaming ? feed_stream(input, sink) : feed_whole(input, sink);
    if (status != Status::Ok) failed_ = true;
    return status;
}

// Our frames say their size and hold at most a few MiB: each is decompressed in one call, straight
// into a buffer of its size, once all of its bytes are there. That spares the copy through zstd's
// window that a stream pays, and hands the sink one piece per frame.
FrameDecoder::Status FrameDecoder::feed_whole(std::span<const std::byte> input, const Sink& sink) {
    Impl& d = *impl_;
    // Whole frames in the input are read where they lie; only a frame cut by the piece's end is
    // copied aside until the rest arrives. `rest` starts at the end of the last whole frame.
    std::span<const std::byte> rest = input;
    if (!d.pending.empty()) {
        d.pending.insert(d.pending.end(), input.begin(), input.end());
        rest = d.pending;
    }
    in_ += input.size();
    const std::uint64_t base = frame_end_in_;
    std::size_t used = 0;
    while (used < rest.size()) {
        const std::span<const std::byte> left = rest.subspan(used);
        if (left.size() < 4) break;
        const auto magic = static_cast<std::uint32_t>(get_le(left, 0, 4));
        const unsigned long long content = ZSTD_getFrameContentSize(left.data(), left.size());
        if (magic == ZSTD_MAGICNUMBER && content == ZSTD_CONTENTSIZE_ERROR) {
            if (left.size() >= kFrameHeaderMax) return Status::Corrupt;
            break;  // the header is not all there yet
        }
        if (magic != ZSTD_MAGICNUMBER && (magic & 0xFFFFFFF0U) != ZSTD_MAGIC_SKIPPABLE_START) {
            return Status::Corrupt;
        }
        if (magic != ZSTD_MAGICNUMBER || content == ZSTD_CONTENTSIZE_UNKNOWN ||
            content > kWholeFrameMax) {
            // Valid, yet not one of ours: the stream takes it and everything after it.
            d.streaming = true;
            in_ = base + used;
            const Status status = feed_stream(left, sink);
            d.pending.clear();
            d.pending.shrink_to_fit();
            return status;
        }
        const std::size_t length = ZSTD_findFrameCompressedSize(left.data(), left.size());
        if (ZSTD_isError(length) != 0U) {
            if (ZSTD_getErrorCode(length) != ZSTD_error_srcSize_wrong) return Status::Corrupt;
            // A frame of this size never takes more compressed bytes than zstd's bound.
            if (left.size() > ZSTD_compressBound(content) + kFrameHeaderMax) {
                return Status::Corrupt;
            }
            break;  // the rest of the frame has not arrived
        }
        // A bomb is refused before a byte of it reaches the sink.
        if (content > max_out_ - std::min(max_out_, out_)) return Status::TooLarge;
        if (d.deferred) {
            if (!d.deferred(left.first(length), content)) return Status::Stopped;
            out_ += content;
            used += length;
            frame_end_in_ = base + used;
            frame_end_out_ = out_;
            continue;
        }
        d.out.resize(content);
        if (!decompress_whole(d.dctx, left.first(length), d.out)) return Status::Corrupt;
        if (content > 0 && !sink(d.out)) return Status::Stopped;
        out_ += content;
        used += length;
        frame_end_in_ = base + used;
        frame_end_out_ = out_;
    }
    // What is left starts a frame: it waits for the next piece.
    if (!d.pending.empty()) {
        d.pending.erase(d.pending.begin(), d.pending.begin() + static_cast<std::ptrdiff_t>(used));
    } else {
        d.pending.assign(rest.begin() + static_cast<std::ptrdiff_t>(used), rest.end());
    }
    return Status::Ok;
}

FrameDecoder::Status FrameDecoder::feed_stream(std::span<const std::byte> input, const Sink& sink) {
    Impl& d = *impl_;
    d.out.resize(kOutBlock);
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
        ZSTD_outBuffer out{d.out.data(), d.out.size(), 0};
        const std::size_t before = in.pos;
        const std::size_t result = ZSTD_decompressStream(d.dctx, &out, &in);
        in_ += in.pos - before;
        if (ZSTD_isError(result) != 0U) return Status::Corrupt;
        if (out.pos > 0) {
            // A bomb is stopped before a byte past the promised size reaches the sink.
            if (out.pos > max_out_ - std::min(max_out_, out_)) return Status::TooLarge;
            if (!sink(std::span<const std::byte>(d.out.data(), out.pos))) return Status::Stopped;
            out_ += out.pos;
        }
        if (result == 0) {
            // A frame ended and was flushed whole: a download may continue from here.
            frame_end_in_ = in_;
            frame_end_out_ = out_;
        }
        if (in.pos == in.size && out.pos < out.size) return Status::Ok;
    }
}

std::optional<std::vector<std::byte>> decompress_exact(std::span<const std::byte> frames,
                                                       std::uint64_t raw_size) {
    std::vector<std::byte> raw;
    raw.reserve(raw_size);
    FrameDecoder decoder(raw_size, frames.size());
    const auto status = decoder.feed(frames, [&raw](std::span<const std::byte> bytes) {
        raw.insert(raw.end(), bytes.begin(), bytes.end());
        return true;
    });
    if (status != FrameDecoder::Status::Ok || !decoder.at_frame_end() || raw.size() != raw_size) {
        return std::nullopt;
    }
    return raw;
}

std::string write_frame_table(const FrameTable& table) {
    std::string out;
    out.reserve(kTableHeaderBytes + table.frames.size() * kTableRecordBytes);
    out.append(kTableMagic, sizeof kTableMagic);
    put_le(out, kTableVersion, 4);
    put_le(out, 0, 4);  // reserved
    put_le(out, table.raw_size, 8);
    put_le(out, table.compressed_size, 8);
    put_le(out, table.frames.size(), 8);
    for (const Frame& frame : table.frames) {
        put_le(out, frame.compressed_size, 4);
        put_le(out, frame.raw_size, 4);
        put_le(out, frame.chunk_count, 4);
    }
    return out;
}

std::optional<FrameTable> read_frame_table(std::span<const std::byte> bytes) {
    if (bytes.size() < kTableHeaderBytes || bytes.size() > kMaxTableBytes) return std::nullopt;
    if (std::memcmp(bytes.data(), kTableMagic, sizeof kTableMagic) != 0) return std::nullopt;
    if (get_le(bytes, 8, 4) != kTableVersion || get_le(bytes, 12, 4) != 0) return std::nullopt;
    FrameTable table;
    table.raw_size = get_le(bytes, 16, 8);
    table.compressed_size = get_le(bytes, 24, 8);
    const std::uint64_t count = get_le(bytes, 32, 8);
    if (count > kMaxTableFrames || bytes.size() != kTableHeaderBytes + count * kTableRecordBytes) {
        return std::nullopt;
    }
    table.frames.resize(count);
    std::uint64_t raw = 0;
    std::uint64_t compressed = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t at = kTableHeaderBytes + i * kTableRecordBytes;
        Frame& frame = table.frames[i];
        frame.compressed_size = static_cast<std::uint32_t>(get_le(bytes, at, 4));
        frame.raw_size = static_cast<std::uint32_t>(get_le(bytes, at + 4, 4));
        frame.chunk_count = static_cast<std::uint32_t>(get_le(bytes, at + 8, 4));
        // Every frame has a header and at least one byte to give.
        if (frame.compressed_size == 0 || frame.raw_size == 0) return std::nullopt;
        raw += frame.raw_size;
        compressed += frame.compressed_size;
    }
    if (raw != table.raw_size || compressed != table.compressed_size) return std::nullopt;
    return table;
}

std::optional<FrameLookup> frames_holding(const FrameTable& table,
                                          std::span<const std::uint32_t> chunk_lengths,
                                          std::span<const FileRange> wanted) {
    FrameLookup lookup;
    lookup.raw_starts.reserve(table.frames.size() + 1);
    lookup.compressed_starts.reserve(table.frames.size() + 1);
    lookup.raw_starts.push_back(0);
    lookup.compressed_starts.push_back(0);
    std::size_t chunk = 0;
    for (const Frame& frame : table.frames) {
        std::uint64_t run = 0;
        for (std::uint32_t k = 0; k < frame.chunk_count; ++k) {
            if (chunk >= chunk_lengths.size()) return std::nullopt;
            run += chunk_lengths[chunk++];
        }
        if (run != frame.raw_size) return std::nullopt;
        lookup.raw_starts.push_back(lookup.raw_starts.back() + frame.raw_size);
        lookup.compressed_starts.push_back(lookup.compressed_starts.back() + frame.compressed_size);
    }
    if (chunk != chunk_lengths.size()) return std::nullopt;
    const std::vector<std::uint64_t>& starts = lookup.raw_starts;
    lookup.needed.assign(table.frames.size(), false);
    for (const FileRange& range : wanted) {
        if (range.length == 0) continue;
        auto frame = static_cast<std::size_t>(
            std::upper_bound(starts.begin(), starts.end(), range.offset) - starts.begin() - 1);
        for (; frame < lookup.needed.size() && starts[frame] < range.offset + range.length;
             ++frame) {
            lookup.needed[frame] = true;
        }
    }
    return lookup;
}

std::vector<Piece> plan_frames(std::uint64_t size, std::span<const std::uint32_t> chunk_lengths,
                               std::uint64_t run_bytes) {
    std::vector<Piece> pieces;
    if (chunk_lengths.empty()) {
        for (std::uint64_t at = 0; at < size; at += kPlainFrameBytes) {
            pieces.push_back(Piece{std::min(kPlainFrameBytes, size - at), 0});
        }
        return pieces;
    }
    Piece run;
    for (const std::uint32_t length : chunk_lengths) {
        run.length += length;
        ++run.chunks;
        if (run.length >= run_bytes) {
            pieces.push_back(run);
            run = Piece{};
        }
    }
    if (run.chunks > 0) pieces.push_back(run);
    return pieces;
}

std::vector<Piece> plan_frames_against(std::span<const std::uint32_t> chunk_lengths,
                                       std::span<const std::uint8_t> known, std::uint64_t run_bytes,
                                       std::uint64_t new_run_bytes) {
    std::vector<Piece> pieces;
    Piece run;
    bool run_known = false;
    for (std::size_t i = 0; i < chunk_lengths.size(); ++i) {
        const bool is_known = i < known.size() && known[i] != 0;
        if (run.chunks > 0 && is_known != run_known) {
            pieces.push_back(run);
            run = Piece{};
        }
        run_known = is_known;
        run.length += chunk_lengths[i];
        ++run.chunks;
        if (run.length >= (run_known ? run_bytes : new_run_bytes)) {
            pieces.push_back(run);
            run = Piece{};
        }
    }
    if (run.chunks > 0) pieces.push_back(run);
    return pieces;
}

}  // namespace ostrel::compress
