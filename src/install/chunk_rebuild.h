#pragma once

// One file of an installation rebuilt from the older file at its destination: the new file's
// chunk index is fetched and checked, the old file is chunked with the index's parameters on a
// thread of its own, and the temporary file is written in order from the old file's matching
// chunks and from byte ranges of the new file asked of the server. Whatever goes wrong ends in
// Fallback, after which the caller downloads the file whole as it would have without an index:
// a rebuild can save bytes but never adds a failure. It installs nothing itself; once the
// temporary file matches the manifest's digest the caller swaps it into place.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chunk/chunk_index.h"
#include "chunk/rebuild_plan.h"
#include "install/swap.h"
#include "net/source_pool.h"
#include "net/transfers.h"
#include "state/loader_state.h"

namespace ostrel {

namespace compress {
class FrameDecoder;
struct FrameTable;
}  // namespace compress
class OverlappedSha256;
class Sha256;

struct RebuildSetup {
    std::string url;        // the new file's URL, for the ranges
    std::string index_url;  // its chunk index
    std::string index_sha256;
    std::string expected_sha256;  // the new file's, from the manifest
    std::uint64_t size = 0;       // the new file's, from the manifest
    std::filesystem::path old_file;
    std::filesystem::path temporary;
    // A record that vouches for the temporary file's bytes; the rebuild overwrites them, so it
    // goes first.
    std::filesystem::path resume_record;
    net::Limits limits{};
    std::vector<std::chrono::milliseconds> retry_delays;
    // Flushed: the write-back of the temporary file starts as it is written, as for a download.
    Durability durability = Durability::Cached;
    // The file's compressed form and its frame table, when it has them: the chunks it lacks are
    // then fetched as whole frames of the form. Without a usable table, ranges of the file.
    std::string zst_url;
    std::uint64_t zst_size = 0;
    std::string frames_url;
    std::string frames_sha256;
};

// The URL of a file's chunk index: `chunks` taken relative to the directory of the file's URL.
// nullopt when the name could leave that directory.
std::optional<std::string> chunk_index_url(const std::string& file_url, const std::string& chunks);

class ChunkRebuild {
  public:
    enum class State {
        Working,
        // The temporary file is whole and matches the manifest's digest.
        Assembled,
        // Give up on the rebuild; the temporary file is gone.
        Fallback,
    };

    // `cancel` is polled by every transfer of the rebuild and by the chunking of the old file.
    ChunkRebuild(RebuildSetup setup, net::SourcePool& transfers, const std::atomic<bool>& cancel);
    // Aborts the rebuild's transfers and stops its chunking thread; the temporary file stays.
    ~ChunkRebuild();
    ChunkRebuild(const ChunkRebuild&) = delete;
    ChunkRebuild& operator=(const ChunkRebuild&) = delete;

    // Asks for the index.
    void start();
    bool owns(net::SourcePool::Id id) const;
    // A transfer of this rebuild ended.
    void ended(net::SourcePool::Id id, const net::TransferResult& result);
    // The work between transfers: taking the finished plan, copying a slice of local bytes,
    // writing ranges that arrived ahead of their turn, starting ranges and due retries.
    void advance();

    State state() const { return state_; }
    // How soon advance() has work of its own: at once when local bytes wait to be written, soon
    // while the old file is being chunked; nothing when only a transfer or a retry moves it on.
    std::optional<std::chrono::milliseconds> next_work() const;
    // When the next retry of a lost range is due, if one waits.
    std::optional<Instant> retry_at() const;

    std::uint64_t assembled_bytes() const { return written_; }  // of the new file, in order
    std::uint64_t local_bytes() const { return local_written_; }
    std::uint64_t network_bytes() const { return network_bytes_; }
    // Bytes of the new file the disk still has to supply: those the plan copies from the old file
    // and are not written yet, or, while the old file is still being chunked, all of the rest.
    std::uint64_t disk_left() const;

  private:
    // A byte range of the new file asked of the server. Ranges are asked for in file order and
    // written in file order; one that arrives before its turn waits in memory.
    struct Range {
        std::uint64_t serial = 0;
        std::uint64_t offset = 0;  // in the new file
        std::uint64_t length = 0;
        std::optional<net::SourcePool::Id> transfer;
        std::uint64_t received = 0;  // bytes in hand, written or buffered
        std::string buffer;
        bool complete = false;
        std::optional<Instant> retry_at;
        // Set when the range is whole frames of the compressed form, decompressed as they come.
        std::uint64_t compressed_offset = 0;
        std::uint64_t compressed_length = 0;
        std::shared_ptr<compress::FrameDecoder> decoder;
    };

    void give_up();
    bool chunk_count_above_limit() const;
    void take_index();
    void take_plan();
    void start_ranges();
    void request(Range& range);
    Range* find_range(std::uint64_t serial);
    net::BodyControl receive(std::uint64_t serial, std::span<const std::byte> bytes);
    net::BodyControl take_raw(Range& range, std::span<const std::byte> bytes);
    void take_table();
    void fetch_frames_instead();
    std::uint64_t frames_in_range(std::uint64_t raw_offset, std::uint64_t raw_end,
                                  Range& range) const;
    bool write(std::span<const std::byte> bytes, bool from_network);
    bool write_next();
    void finish();

    RebuildSetup setup_;
    net::SourcePool& transfers_;
    const std::atomic<bool>& cancel_;
    State state_ = State::Working;

    std::optional<net::SourcePool::Id> index_transfer_;
    std::string index_bytes_;
    std::optional<chunk::ChunkIndex> index_;
    std::optional<net::SourcePool::Id> table_transfer_;
    std::string table_bytes_;
    bool table_broken_ = false;
    std::shared_ptr<compress::FrameTable> table_;
    // Where each frame starts in the file and in the compressed form, one past the last included.
    std::vector<std::uint64_t> frame_raw_starts_;
    std::vector<std::uint64_t> frame_zst_starts_;

    std::atomic<bool> stop_planning_{false};
    std::atomic<bool> planned_{false};
    std::optional<chunk::PlanResult> plan_result_;  // written by the planner before `planned_`
    std::thread planner_;

    std::vector<chunk::Segment> segments_;
    std::size_t write_segment_ = 0;     // the segment that holds the write position
    std::size_t request_segment_ = 0;   // the segment of the next range to ask for
    std::uint64_t request_offset_ = 0;  // in the new file
    std::deque<Range> ranges_;
    std::uint64_t next_serial_ = 0;
    std::size_t retries_ = 0;
    bool broken_ = false;  // a sink found the answer unusable; give up once it has ended
    int fd_ = -1;
    int old_fd_ = -1;
    std::vector<std::byte> copy_buffer_;
    std::unique_ptr<OverlappedSha256> digest_;
    std::unique_ptr<Sha256> chunk_digest_;  // of the index chunk being written from the network
    std::size_t chunk_ = 0;                 // the index chunk that holds the write position
    std::uint64_t chunk_end_ = 0;           // where it ends in the new file
    std::uint64_t written_ = 0;
    std::uint64_t written_back_ = 0;
    std::uint64_t local_written_ = 0;
    std::uint64_t network_bytes_ = 0;
};

}  // namespace ostrel
