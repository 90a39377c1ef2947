#include "install/chunk_rebuild.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "compress/zstd_frames.h"
#include "hash/overlapped_sha256.h"
#include "hash/sha256.h"
#include "settings/file_io.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace ostrel {

namespace {

// Ranges asked for at once, and the most bytes one asks for: what waits in memory for its turn
// stays below their product.
constexpr std::size_t kRangesAhead = 4;
constexpr std::uint64_t kMaxRangeBytes = 4U * 1024U * 1024U;
// Local bytes copied per advance(), so that the transfers of other files keep moving meanwhile.
constexpr std::uint64_t kCopyBytesPerTurn = 8U * 1024U * 1024U;
constexpr std::size_t kCopyBlockBytes = 1024U * 1024U;
// How often a finished chunking of the old file is looked for.
constexpr std::chrono::milliseconds kPlanPoll{10};
// Where an index's header keeps its chunk count (see docs/chunk-index.md).
constexpr std::size_t kIndexCountAt = 48;

std::span<const std::byte> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::string> chunk_index_url(const std::string& file_url, const std::string& chunks) {
    // The same rules as an asset's name: relative, no "..", naming a file.
    if (!is_valid_asset_path(chunks)) return std::nullopt;
    const std::size_t slash = file_url.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return file_url.substr(0, slash + 1) + chunks;
}

ChunkRebuild::ChunkRebuild(RebuildSetup setup, net::SourcePool& transfers,
                           const std::atomic<bool>& cancel)
    : setup_(std::move(setup)), transfers_(transfers), cancel_(cancel) {
    setup_.index_sha256 = to_lower_ascii(setup_.index_sha256);
    setup_.expected_sha256 = to_lower_ascii(setup_.expected_sha256);
}

ChunkRebuild::~ChunkRebuild() {
    stop_planning_.store(true);
    if (planner_.joinable()) planner_.join();
    if (index_transfer_) transfers_.abort(*index_transfer_);
    if (table_transfer_) transfers_.abort(*table_transfer_);
    for (const Range& range : ranges_) {
        if (range.transfer) transfers_.abort(*range.transfer);
    }
    if (fd_ >= 0) ::close(fd_);
    if (old_fd_ >= 0) ::close(old_fd_);
}

void ChunkRebuild::start() {
    net::TransferRequest request;
    request.url = setup_.index_url;
    request.limits = setup_.limits;
    net::TransferSinks sinks;
    sinks.on_chunk = [this](std::span<const std::byte> bytes) {
        if (cancel_.load()) return net::BodyControl::Stop;
        // An index beyond the format's limit is refused before it is held whole.
        if (index_bytes_.size() + bytes.size() > chunk::kMaxIndexBytes) {
            broken_ = true;
            return net::BodyControl::Stop;
        }
        index_bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // So is one whose header already counts more chunks than an index may hold.
        if (index_bytes_.size() >= chunk::kIndexHeaderBytes && chunk_count_above_limit()) {
            broken_ = true;
            return net::BodyControl::Stop;
        }
        return net::BodyControl::Continue;
    };
    index_transfer_ = transfers_.start(request, std::move(sinks));
    if (setup_.frames_url.empty() || setup_.zst_url.empty()) return;
    // The frame table comes beside the index; without it the ranges are asked of the file.
    net::TransferRequest table_request;
    table_request.url = setup_.frames_url;
    table_request.limits = setup_.limits;
    net::TransferSinks table_sinks;
    table_sinks.on_chunk = [this](std::span<const std::byte> bytes) {
        if (cancel_.load()) return net::BodyControl::Stop;
        if (table_bytes_.size() + bytes.size() > compress::kMaxTableBytes) {
            table_broken_ = true;
            return net::BodyControl::Stop;
        }
        table_bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return net::BodyControl::Continue;
    };
    table_transfer_ = transfers_.start(table_request, std::move(table_sinks));
}

void ChunkRebuild::take_table() {
    if (to_hex(sha256_of(as_bytes(table_bytes_))) != to_lower_ascii(setup_.frames_sha256)) return;
    std::optional<compress::FrameTable> table = compress::read_frame_table(as_bytes(table_bytes_));
    table_bytes_ = std::string();
    if (table) table_ = std::make_shared<compress::FrameTable>(std::move(*table));
}

// Turns the plan's remote stretches into whole frames of the compressed form: a frame that holds
// any chunk the old file lacks is fetched whole, its other chunks with it.
void ChunkRebuild::fetch_frames_instead() {
    const compress::FrameTable& table = *table_;
    if (table.raw_size != setup_.size || table.compressed_size != setup_.zst_size) return;
    std::vector<std::uint32_t> lengths;
    lengths.reserve(index_->chunks.size());
    for (const chunk::ChunkRecord& record : index_->chunks) lengths.push_back(record.length);
    std::vector<compress::FileRange> wanted;
    for (const chunk::Segment& segment : segments_) {
        if (segment.source == chunk::Segment::Source::Remote) {
            wanted.push_back({segment.offset, segment.length});
        }
    }
    std::optional<compress::FrameLookup> lookup = compress::frames_holding(table, lengths, wanted);
    if (!lookup) return;
    const std::vector<std::uint64_t>& raw_starts = lookup->raw_starts;
    const std::vector<bool>& needed = lookup->needed;
    std::vector<chunk::Segment> cut;
    const auto add = [&cut](chunk::Segment piece) {
        if (!cut.empty()) {
            chunk::Segment& last = cut.back();
            const bool joins = last.source == piece.source &&
                               last.offset + last.length == piece.offset &&
                               (piece.source == chunk::Segment::Source::Remote ||
                                last.old_offset + last.length == piece.old_offset);
            if (joins) {
                last.length += piece.length;
                return;
            }
        }
        cut.push_back(piece);
    };
    std::size_t frame = 0;
    for (const chunk::Segment& segment : segments_) {
        std::uint64_t at = segment.offset;
        const std::uint64_t end = segment.offset + segment.length;
        while (at < end) {
            while (raw_starts[frame + 1] <= at) ++frame;
            const std::uint64_t piece_end = std::min(end, raw_starts[frame + 1]);
            chunk::Segment piece;
            piece.offset = at;
            piece.length = piece_end - at;
            if (needed[frame]) {
                piece.source = chunk::Segment::Source::Remote;
            } else {
                piece.source = chunk::Segment::Source::Local;
                piece.old_offset = segment.old_offset + (at - segment.offset);
            }
            add(piece);
            at = piece_end;
        }
    }
    segments_ = std::move(cut);
    frame_raw_starts_ = std::move(lookup->raw_starts);
    frame_zst_starts_ = std::move(lookup->compressed_starts);
}

std::uint64_t ChunkRebuild::frames_in_range(std::uint64_t raw_offset, std::uint64_t raw_end,
                                            Range& range) const {
    const auto first = static_cast<std::size_t>(
        std::lower_bound(frame_raw_starts_.begin(), frame_raw_starts_.end(), raw_offset) -
        frame_raw_starts_.begin());
    std::size_t last = first + 1;
    // Whole frames up to the segment's end, at most kMaxRangeBytes of them unless one is more.
    while (last + 1 < frame_raw_starts_.size() && frame_raw_starts_[last + 1] <= raw_end &&
           frame_zst_starts_[last + 1] - frame_zst_starts_[first] <= kMaxRangeBytes) {
        ++last;
    }
    range.compressed_offset = frame_zst_starts_[first];
    range.compressed_length = frame_zst_starts_[last] - frame_zst_starts_[first];
    return frame_raw_starts_[last] - raw_offset;
}

bool ChunkRebuild::chunk_count_above_limit() const {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        count |= std::uint64_t{static_cast<unsigned char>(index_bytes_[kIndexCountAt + i])}
                 << (8U * i);
    }
    return count > chunk::kMaxIndexChunks;
}

bool ChunkRebuild::owns(net::SourcePool::Id id) const {
    if (index_transfer_ == id || table_transfer_ == id) return true;
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [id](const Range& range) { return range.transfer == id; });
}

void ChunkRebuild::ended(net::SourcePool::Id id, const net::TransferResult& result) {
    if (state_ != State::Working) return;
    network_bytes_ += result.body_bytes;
    if (table_transfer_ == id) {
        table_transfer_.reset();
        if (result.kind == net::GetResult::Kind::Complete && !table_broken_) take_table();
        return;
    }
    if (index_transfer_ == id) {
        index_transfer_.reset();
        // A lost index is not worth a retry: the whole file is the cheaper certainty.
        if (result.kind != net::GetResult::Kind::Complete || broken_) {
            give_up();
        } else {
            take_index();
        }
        return;
    }
    const auto found = std::find_if(ranges_.begin(), ranges_.end(),
                                    [id](const Range& range) { return range.transfer == id; });
    if (found == ranges_.end()) return;
    Range& range = *found;
    range.transfer.reset();
    if (broken_) {
        give_up();
        return;
    }
    switch (result.kind) {
        case net::GetResult::Kind::Complete:
            if (range.received != range.length ||
                (range.decoder && !range.decoder->at_frame_end())) {
                give_up();
                return;
            }
            range.complete = true;
            return;
        case net::GetResult::Kind::Stopped:
            // Only a cancel stops a range without breaking the rebuild; the run ends then.
            if (!cancel_.load()) give_up();
            return;
        case net::GetResult::Kind::RequestFailed:
        case net::GetResult::Kind::BodyFailed:
            // Frames decompress from their start only: a range of them that broke off after
            // some bytes were taken cannot be continued.
            if (range.decoder && range.received > 0) {
                give_up();
                return;
            }
            if (result.transient && retries_ < setup_.retry_delays.size()) {
                range.retry_at = Clock::now() + setup_.retry_delays[retries_++];
                return;
            }
            give_up();
            return;
    }
}

void ChunkRebuild::give_up() {
    state_ = State::Fallback;
    stop_planning_.store(true);
    if (planner_.joinable()) planner_.join();
    if (index_transfer_) transfers_.abort(*index_transfer_);
    index_transfer_.reset();
    if (table_transfer_) transfers_.abort(*table_transfer_);
    table_transfer_.reset();
    for (const Range& range : ranges_) {
        if (range.transfer) transfers_.abort(*range.transfer);
    }
    ranges_.clear();
    digest_.reset();
    chunk_digest_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (old_fd_ >= 0) ::close(old_fd_);
    old_fd_ = -1;
    ::unlink(setup_.temporary.c_str());
}

void ChunkRebuild::take_index() {
    if (to_hex(sha256_of(as_bytes(index_bytes_))) != setup_.index_sha256) {
        give_up();
        return;
    }
    index_ = chunk::read_chunk_index(as_bytes(index_bytes_));
    index_bytes_ = std::string();
    // An index of another file, or one that describes nothing, cannot build this one.
    if (!index_ || index_->file_size != setup_.size || index_->chunks.empty()) {
        give_up();
        return;
    }
    // Chunking a big old file takes as long as hashing it: it runs beside the transfers of the
    // other files instead of in their way.
    planner_ = std::thread([this] {
        plan_result_ = chunk::plan_rebuild(*index_, setup_.old_file, &stop_planning_);
        planned_.store(true, std::memory_order_release);
    });
}

std::uint64_t ChunkRebuild::disk_left() const {
    if (segments_.empty()) return setup_.size - std::min(setup_.size, written_);
    std::uint64_t left = 0;
    for (std::size_t i = write_segment_; i < segments_.size(); ++i) {
        const chunk::Segment& segment = segments_[i];
        if (segment.source != chunk::Segment::Source::Local) continue;
        const std::uint64_t end = segment.offset + segment.length;
        left += end - std::min(end, std::max(segment.offset, written_));
    }
    return left;
}

void ChunkRebuild::take_plan() {
    planner_.join();
    const std::optional<chunk::RebuildPlan>& plan = plan_result_->plan;
    // Nothing of the old file is of use: the plain download is the same bytes in one request.
    if (!plan || plan->local_bytes == 0) {
        give_up();
        return;
    }
    segments_ = plan->segments;
    plan_result_.reset();
    if (table_) fetch_frames_instead();
    table_.reset();
    old_fd_ = ::open(setup_.old_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (old_fd_ < 0) {
        give_up();
        return;
    }
    // The bytes written below are not those a record might vouch for.
    ::unlink(setup_.resume_record.c_str());
    // The scratch directory may not be there yet: when every file before this one was up to date,
    // no other transfer of the run made it.
    std::error_code ignored;
    fs::create_directories(setup_.temporary.parent_path(), ignored);
    fd_ = ::open(setup_.temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // No room for the new file: the plain download meets the same refusal and reports it.
    if (fd_ < 0 || preallocate(fd_, 0, setup_.size)) {
        give_up();
        return;
    }
    digest_ = std::make_unique<OverlappedSha256>();
    copy_buffer_.resize(kCopyBlockBytes);
    chunk_ = 0;
    chunk_end_ = index_->chunks[0].length;
}

std::optional<std::chrono::milliseconds> ChunkRebuild::next_work() const {
    if (state_ != State::Working) return std::nullopt;
    if (index_ && fd_ < 0) return kPlanPoll;
    if (fd_ < 0 || write_segment_ >= segments_.size()) return std::nullopt;
    if (segments_[write_segment_].source == chunk::Segment::Source::Local) {
        return std::chrono::milliseconds(0);
    }
    if (!ranges_.empty() && (!ranges_.front().buffer.empty() || ranges_.front().complete)) {
        return std::chrono::milliseconds(0);
    }
    return std::nullopt;
}

std::optional<Instant> ChunkRebuild::retry_at() const {
    std::optional<Instant> first;
    for (const Range& range : ranges_) {
        if (range.retry_at && (!first || *range.retry_at < *first)) first = range.retry_at;
    }
    return first;
}

void ChunkRebuild::advance() {
    if (state_ != State::Working) return;
    if (cancel_.load()) {
        stop_planning_.store(true);
        return;
    }
    if (fd_ < 0) {
        if (!index_ || !planned_.load(std::memory_order_acquire) || table_transfer_) return;
        take_plan();
        if (state_ != State::Working) return;
    }
    const Instant now = Clock::now();
    for (Range& range : ranges_) {
        if (range.retry_at && *range.retry_at <= now) {
            range.retry_at.reset();
            request(range);
        }
    }
    start_ranges();
    std::uint64_t budget = kCopyBytesPerTurn;
    while (state_ == State::Working && written_ < setup_.size) {
        const std::uint64_t before = written_;
        if (!write_next()) break;
        const std::uint64_t moved = written_ - before;
        budget = moved >= budget ? 0 : budget - moved;
        if (budget == 0) break;
        start_ranges();
    }
    if (state_ == State::Working && written_ == setup_.size) finish();
}

void ChunkRebuild::start_ranges() {
    while (ranges_.size() < kRangesAhead) {
        while (request_segment_ < segments_.size()) {
            const chunk::Segment& segment = segments_[request_segment_];
            if (segment.source == chunk::Segment::Source::Remote &&
                request_offset_ < segment.offset + segment.length) {
                request_offset_ = std::max(request_offset_, segment.offset);
                break;
            }
            ++request_segment_;
        }
        if (request_segment_ >= segments_.size()) return;
        const chunk::Segment& segment = segments_[request_segment_];
        Range range;
        range.serial = next_serial_++;
        range.offset = request_offset_;
        const std::uint64_t segment_end = segment.offset + segment.length;
        range.length = frame_raw_starts_.empty()
                           ? std::min(kMaxRangeBytes, segment_end - request_offset_)
                           : frames_in_range(request_offset_, segment_end, range);
        request_offset_ += range.length;
        ranges_.push_back(std::move(range));
        request(ranges_.back());
    }
}

void ChunkRebuild::request(Range& range) {
    net::TransferRequest request;
    request.url = setup_.url;
    request.limits = setup_.limits;
    // A retry asks only for what has not come yet.
    request.range = net::ByteRange{range.offset + range.received, range.offset + range.length - 1};
    if (range.compressed_length > 0) {
        request.url = setup_.zst_url;
        request.range = net::ByteRange{range.compressed_offset,
                                       range.compressed_offset + range.compressed_length - 1};
        range.decoder =
            std::make_shared<compress::FrameDecoder>(range.length, range.compressed_length);
    }
    net::TransferSinks sinks;
    sinks.on_answer = [this](const net::Answer& answer) {
        // A whole file for a range, or a range from elsewhere: this server cannot rebuild.
        if (!answer.range_as_asked) {
            broken_ = true;
            return net::BodyControl::Stop;
        }
        return cancel_.load() ? net::BodyControl::Stop : net::BodyControl::Continue;
    };
    sinks.on_chunk = [this, serial = range.serial](std::span<const std::byte> bytes) {
        return receive(serial, bytes);
    };
    range.transfer = transfers_.start(request, std::move(sinks));
}

ChunkRebuild::Range* ChunkRebuild::find_range(std::uint64_t serial) {
    for (Range& range : ranges_) {
        if (range.serial == serial) return &range;
    }
    return nullptr;
}

net::BodyControl ChunkRebuild::receive(std::uint64_t serial, std::span<const std::byte> bytes) {
    if (cancel_.load()) return net::BodyControl::Stop;
    Range* range = find_range(serial);
    if (range == nullptr) {
        broken_ = true;
        return net::BodyControl::Stop;
    }
    if (range->decoder) {
        const auto status =
            range->decoder->feed(bytes, [this, range](std::span<const std::byte> raw) {
                return take_raw(*range, raw) == net::BodyControl::Continue;
            });
        if (status != compress::FrameDecoder::Status::Ok) {
            broken_ = true;
            return net::BodyControl::Stop;
        }
        return net::BodyControl::Continue;
    }
    return take_raw(*range, bytes);
}

net::BodyControl ChunkRebuild::take_raw(Range& range_ref, std::span<const std::byte> bytes) {
    Range* range = &range_ref;
    if (range->received + bytes.size() > range->length) {
        broken_ = true;
        return net::BodyControl::Stop;
    }
    // The range whose turn it is goes straight to the file; one ahead of its turn waits.
    if (written_ == range->offset + range->received && range->buffer.empty()) {
        if (!write(bytes, true)) {
            broken_ = true;
            return net::BodyControl::Stop;
        }
    } else {
        range->buffer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    range->received += bytes.size();
    return net::BodyControl::Continue;
}

bool ChunkRebuild::write(std::span<const std::byte> bytes, bool from_network) {
    const std::vector<chunk::ChunkRecord>& chunks = index_->chunks;
    while (!bytes.empty()) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), chunk_end_ - written_));
        const std::span<const std::byte> part = bytes.first(take);
        if (write_all(fd_, part.data(), part.size())) return false;
        digest_->update(part);
        // Bytes from the old file matched their chunk's digest when it was chunked; those from
        // the network are checked chunk by chunk, so a bad answer is caught at once.
        if (from_network) {
            if (!chunk_digest_) chunk_digest_ = std::make_unique<Sha256>();
            chunk_digest_->update(part);
        }
        written_ += take;
        if (!from_network) local_written_ += take;
        if (setup_.durability == Durability::Flushed &&
            written_ - written_back_ >= kWritebackStep) {
            start_writeback(fd_, written_back_, written_);
            written_back_ = written_;
        }
        bytes = bytes.subspan(take);
        if (written_ == chunk_end_) {
            if (chunk_digest_) {
                const bool matches = chunk_digest_->finish() == chunks[chunk_].sha256;
                chunk_digest_.reset();
                if (!matches) return false;
            }
            ++chunk_;
            if (chunk_ < chunks.size()) chunk_end_ += chunks[chunk_].length;
        }
    }
    return true;
}

// Writes what is next in the new file and in hand: a block of the old file, or bytes of the
// range whose turn it is. False when nothing can be written now (or the rebuild broke).
bool ChunkRebuild::write_next() {
    while (write_segment_ < segments_.size() &&
           written_ >= segments_[write_segment_].offset + segments_[write_segment_].length) {
        ++write_segment_;
    }
    if (write_segment_ >= segments_.size()) return false;
    const chunk::Segment& segment = segments_[write_segment_];
    if (segment.source == chunk::Segment::Source::Local) {
        const std::uint64_t into = written_ - segment.offset;
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(segment.length - into, copy_buffer_.size()));
        const ssize_t got = ::pread(old_fd_, copy_buffer_.data(), want,
                                    static_cast<off_t>(segment.old_offset + into));
        if (got < 0 && errno == EINTR) return true;
        // The old file changed or cannot be read: it is no longer what the plan was made from.
        if (got <= 0 ||
            !write(std::span(copy_buffer_.data(), static_cast<std::size_t>(got)), false)) {
            give_up();
            return false;
        }
        return true;
    }
    if (ranges_.empty() || ranges_.front().offset > written_) return false;
    Range& range = ranges_.front();
    if (!range.buffer.empty()) {
        const std::string waiting = std::move(range.buffer);
        range.buffer = std::string();
        if (!write(as_bytes(waiting), true)) {
            give_up();
            return false;
        }
        return true;
    }
    if (range.complete) {
        ranges_.pop_front();
        return true;
    }
    return false;
}

void ChunkRebuild::finish() {
    const int fd = fd_;
    fd_ = -1;
    ::close(old_fd_);
    old_fd_ = -1;
    if (::close(fd) != 0 || digest_->finish_hex() != setup_.expected_sha256) {
        give_up();
        return;
    }
    digest_.reset();
    state_ = State::Assembled;
}

}  // namespace ostrel
