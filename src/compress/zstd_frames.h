#pragma once

// Compressed forms made of independent zstd frames: any frame decompresses alone, so a download
// can continue at a frame boundary and a Range request can fetch the frames of a few chunks. The
// frames are written in parallel on publishing and read as a stream, bounded on both sides, by
// the launcher. The table of frames published beside a compressed form is described in
// docs/compressed-form.md. No zstd type leaves this folder.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ostrel::compress {

// Compresses consecutive pieces of `data` (their lengths add up to data.size()), each as one
// independent frame, on `threads` threads; `sink` receives the frames in order. False when
// compression failed or the sink returned false.
using FrameSink = std::function<bool(std::size_t piece, std::span<const std::byte> frame)>;
bool compress_frames(std::span<const std::byte> data, std::span<const std::uint64_t> lengths,
                     int level, unsigned threads, const FrameSink& sink);

// Decompresses a run of frames arriving in pieces of any size into a sink, never letting more
// than `max_out` decompressed bytes or `max_in` compressed bytes through, counted from the start
// of the compressed form. It can start at a frame boundary part way in (a resumed download).
class FrameDecoder {
  public:
    enum class Status {
        Ok,
        // More decompressed bytes than allowed: nothing past the limit reached the sink.
        TooLarge,
        // More compressed bytes than the form has.
        TooLong,
        // Not a valid frame.
        Corrupt,
        // The sink refused the bytes.
        Stopped,
    };
    using Sink = std::function<bool(std::span<const std::byte>)>;

    FrameDecoder(std::uint64_t max_out, std::uint64_t max_in, std::uint64_t start_in = 0,
                 std::uint64_t start_out = 0);
    ~FrameDecoder();
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    Status feed(std::span<const std::byte> input, const Sink& sink);
    // From now on a whole frame is not decompressed here but handed, still compressed, to
    // `handler` with its raw size, once it passed every check that needs no decompressing (the
    // limits included); the handler's caller decompresses it (FrameContext) elsewhere and counts
    // a failure there as a corrupt form. Frames and bytes handed on count as decompressed here.
    // Frames that go through the stream are still decompressed here, into the feed's sink. An
    // empty handler turns this off. False from the handler stops the feed (Stopped).
    using WholeFrames = std::function<bool(std::span<const std::byte> frame, std::size_t raw_size)>;
    void defer_whole_frames(WholeFrames handler);

    // Every byte fed so far belongs to whole frames that were decompressed completely.
    bool at_frame_end() const { return in_ == frame_end_in_; }
    // Where the last whole frame ends, in the compressed form and in the decompressed bytes.
    std::uint64_t frame_end_in() const { return frame_end_in_; }
    std::uint64_t frame_end_out() const { return frame_end_out_; }
    std::uint64_t bytes_in() const { return in_; }
    std::uint64_t bytes_out() const { return out_; }

  private:
    Status feed_whole(std::span<const std::byte> input, const Sink& sink);
    Status feed_stream(std::span<const std::byte> input, const Sink& sink);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint64_t max_out_;
    std::uint64_t max_in_;
    std::uint64_t in_;
    std::uint64_t out_;
    std::uint64_t frame_end_in_;
    std::uint64_t frame_end_out_;
    bool failed_ = false;
};

// Decompresses whole frames that a FrameDecoder handed on, with a zstd context of its own: one
// per thread that decompresses.
class FrameContext {
  public:
    FrameContext();
    ~FrameContext();
    FrameContext(const FrameContext&) = delete;
    FrameContext& operator=(const FrameContext&) = delete;

    // False when no context could be made (out of memory): then it decompresses nothing.
    bool usable() const { return dctx_ != nullptr; }
    // Fills `out` exactly, or false: `frame` is not one frame of out.size() bytes.
    bool decode(std::span<const std::byte> frame, std::span<std::byte> out);

  private:
    void* dctx_;
};

// Decompresses one whole frame (or run of frames) held in memory into exactly `raw_size` bytes;
// nullopt when it is not that.
std::optional<std::vector<std::byte>> decompress_exact(std::span<const std::byte> frames,
                                                       std::uint64_t raw_size);

// The table of a compressed form's frames, in order. Frames cover the file without gaps; for a
// file with a chunk index each frame holds a run of whole chunks.
struct Frame {
    std::uint32_t compressed_size = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t chunk_count = 0;  // 0 for every frame of a file without an index
    bool operator==(const Frame&) const = default;
};

struct FrameTable {
    std::uint64_t raw_size = 0;
    std::uint64_t compressed_size = 0;
    std::vector<Frame> frames;
    bool operator==(const FrameTable&) const = default;
};

inline constexpr char kTableMagic[8] = {'O', 'S', 'T', 'R', 'Z', 'F', 'R', 'M'};
inline constexpr std::uint32_t kTableVersion = 1;
inline constexpr std::size_t kTableHeaderBytes = 40;
inline constexpr std::size_t kTableRecordBytes = 12;
// As many frames as an index may hold chunks.
inline constexpr std::uint64_t kMaxTableFrames = 1U << 20U;
inline constexpr std::size_t kMaxTableBytes =
    kTableHeaderBytes + kMaxTableFrames * kTableRecordBytes;
// Names beside the raw file.
inline constexpr const char* kCompressedSuffix = ".zst";
inline constexpr const char* kTableSuffix = ".zst.frames";

std::string write_frame_table(const FrameTable& table);
// Refuses anything write_frame_table could not have made: wrong magic or version, a count above
// the limit or off the length, an empty frame, sizes that do not add up.
std::optional<FrameTable> read_frame_table(std::span<const std::byte> bytes);

// Which frames hold the bytes a rebuild lacks. `chunk_lengths` are those of the file's index, in
// order; `wanted` are ranges of the file (offset, length). The frames' starts in the file and in
// the form come with it (one entry more than frames: the ends last). nullopt when the table does
// not cut the file where the index does (the chunk counts do not add up to the index's, or a
// frame's size is not that of its chunks): it cannot say which frame holds a chunk.
struct FileRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
struct FrameLookup {
    std::vector<std::uint64_t> raw_starts;
    std::vector<std::uint64_t> compressed_starts;
    std::vector<bool> needed;
};
std::optional<FrameLookup> frames_holding(const FrameTable& table,
                                          std::span<const std::uint32_t> chunk_lengths,
                                          std::span<const FileRange> wanted);

// Frames of a file without an index: fixed-size pieces of this many bytes.
inline constexpr std::uint64_t kPlainFrameBytes = 1U << 20U;
// Frames of a file with an index: runs of whole chunks closed once they hold this many bytes
// (about two chunks). Measured on freedoom 0.12.1 -> 0.13.0: one chunk per frame moves the fewest
// update bytes but costs the first install 7 % over per-file zstd; two chunks cost 3 %; 256 KiB
// runs save nothing more on the first install and move 4 % more on the update.
inline constexpr std::uint64_t kChunkRunBytes = 128U * 1024U;

// How a file of `size` bytes whose chunks have `chunk_lengths` (empty for no index) is cut into
// frames: the raw length and chunk count of each.
struct Piece {
    std::uint64_t length = 0;
    std::uint32_t chunks = 0;
};
std::vector<Piece> plan_frames(std::uint64_t size, std::span<const std::uint32_t> chunk_lengths,
                               std::uint64_t run_bytes = kChunkRunBytes);

// Runs of chunks that the file's previous release lacks are closed at this many bytes: an update
// from that release fetches all of them anyway, so longer runs only compress better.
inline constexpr std::uint64_t kNewRunBytes = 1U << 20U;

// Frames for a file whose previous release is known: `known[i]` is non-zero where that release's
// file holds chunk i. A frame never mixes chunks it holds with chunks it lacks, so an update from
// it fetches the new chunks only; runs of new chunks close at `new_run_bytes`, runs of known ones
// (fetched by first installs only) at `run_bytes`. `known` has one entry per chunk.
std::vector<Piece> plan_frames_against(std::span<const std::uint32_t> chunk_lengths,
                                       std::span<const std::uint8_t> known,
                                       std::uint64_t run_bytes = kChunkRunBytes,
                                       std::uint64_t new_run_bytes = kNewRunBytes);

}  // namespace ostrel::compress
