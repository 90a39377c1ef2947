#include "install/file_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "compress/overlapped_decoder.h"
#include "compress/zstd_frames.h"
#include "hash/overlapped_sha256.h"
#include "install/download.h"
#include "install/os_error.h"
#include "settings/file_io.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace ostrel {

namespace {

// The record names the digest the bytes beside it were fetched for; nothing else about them is
// trusted, the digest of the whole file still decides.
std::string record_text(const std::string& expected) {
    return "sha256 " + expected + "\n";
}

// The record of a compressed download also names the compressed form, and where in it and in the
// file the last whole frame ends: a later attempt continues from there.
std::string compressed_record_prefix(const std::string& expected, const std::string& zst_sha256) {
    return record_text(expected) + "zst " + zst_sha256 + " ";
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The file's content; nothing when it could not be opened, with `missing` set when there is none.
std::optional<std::string> read_small_file(const fs::path& path, bool& missing) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    missing = fd < 0 && errno == ENOENT;
    if (fd < 0) return std::nullopt;
    std::string content;
    std::array<char, 256> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || content.size() > 4096) break;
        content.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

// Feeds the file's bytes to `digest`; their count, or nothing when a read failed or `stop` was
// raised before the end.
std::optional<std::uint64_t> hash_file_into(const fs::path& path, OverlappedSha256& digest,
                                            const std::atomic<bool>* stop) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<std::byte> buffer(net::kMaxChunk);
    std::uint64_t total = 0;
    for (;;) {
        if (stop != nullptr && stop->load()) {
            ::close(fd);
            return std::nullopt;
        }
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        digest.update(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(got)));
        total += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    return total;
}

// A compressed form's bytes are written and hashed on the decoder's sink thread, beside the
// decompressing: hashing there saves a copy and a hand-over per piece, and leaves the second core
// to the decompressing. Raw bytes come straight from the transfer: those are hashed beside it.
// What write_all and pwrite_all return on failure, as the player reads it.
std::string write_error_text(int error) {
    return error == 0 ? std::string("failed to write whole buffer") : os_error_text(error);
}

std::unique_ptr<OverlappedSha256> fresh_digest(bool compressed) {
    return std::make_unique<OverlappedSha256>(!compressed);
}

}  // namespace

FileFetch::FileFetch(std::string url, fs::path dest, ScratchNames names,
                     std::string_view expected_sha256, Resume resume, Durability durability)
    : url_(std::move(url)),
      dest_(std::move(dest)),
      temporary_(std::move(names.temporary)),
      backup_(std::move(names.backup)),
      record_(std::move(names.record)),
      expected_(to_lower_ascii(expected_sha256)),
      resume_(resume),
      durability_(durability) {}

FileFetch::~FileFetch() {
    // The decoder's thread writes to the temporary file: it ends first.
    decoder_.reset();
    close_temporary();
}

void FileFetch::use_compressed(std::optional<CompressedSource> source) {
    if (source) source->sha256 = to_lower_ascii(source->sha256);
    compressed_ = std::move(source);
    decoder_.reset();
    compressed_failure_.reset();
    switch_ = Switch::None;
    probe_ = Probe::Untried;
    set_aside_.reset();
    saved_earlier_ = 0;
}

std::uint64_t FileFetch::bytes_saved() const {
    if (!compressed_) return saved_earlier_;
    const std::uint64_t on_disk = on_disk_.load();
    const std::uint64_t produced = on_disk - std::min(on_disk, offset_);
    return saved_earlier_ + produced - std::min(produced, network_bytes_);
}

void FileFetch::close_temporary() {
    flush_behind_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<net::TransferRequest> FileFetch::next_request(bool from_zero,
                                                            net::Freshness freshness,
                                                            const net::Limits& limits,
                                                            std::optional<std::uint64_t> size,
                                                            const std::atomic<bool>* stop) {
    decoder_.reset();
    close_temporary();
    digest_ = fresh_digest(compressed_.has_value());
    const std::uint64_t expected_size = size.value_or(0);
    expected_size_ = expected_size;
    size_known_ = size.has_value();
    longer_than_size_ = false;
    offset_ = 0;
    on_disk_ = 0;
    restart_disk_marks(0);
    bytes_ours_ = false;
    resumed_ = false;
    restart_wanted_ = false;
    file_error_.reset();
    decoder_.reset();
    compressed_failure_.reset();
    compressed_offset_ = 0;
    network_bytes_ = 0;
    // The bytes a switch of form left are this run's own, not an earlier one's.
    const bool switching = switch_ != Switch::None;
    switch_ = Switch::None;
    std::unique_ptr<OverlappedSha256> carried = std::move(carried_digest_);

    // A real problem shows when the temporary file is created, or at the swap.
    std::error_code ignored;
    if (dest_.has_parent_path()) fs::create_directories(dest_.parent_path(), ignored);
    if (temporary_.has_parent_path()) fs::create_directories(temporary_.parent_path(), ignored);
    // The record is read once per attempt, whichever form it names.
    bool missing = false;
    const std::optional<std::string> record =
        resume_ == Resume::Allowed && !from_zero ? read_small_file(record_, missing) : std::nullopt;
    if (compressed_ && !switching && record == record_text(expected_)) {
        // The bytes on disk came raw: the rest of a file that switched to its raw bytes, or one
        // fetched raw after its form failed, kept for later. They are continued raw rather than
        // fetched again; should the raw file fail for good, the form takes over, from zero.
        set_aside_ = std::move(compressed_);
        compressed_.reset();
        probe_ = Probe::Raw;
        left_in_ = 0;
        left_out_ = 0;
        decoded_pace_ = 0.0;
    }
    if (compressed_) {
        std::optional<net::TransferRequest> request = next_compressed_request(record, limits, stop);
        if (switching) resumed_ = false;
        return request;
    }
    if (from_zero) record_state_ = RecordState::Unknown;
    const bool matches = record == record_text(expected_);
    if (resume_ == Resume::Allowed && !from_zero) {
        record_state_ = matches   ? RecordState::Ours
                        : missing ? RecordState::Absent
                                  : RecordState::Unknown;
    }
    if (matches) {
        // The bytes on disk join the digest first, so the whole-file check stays exact; those a
        // switch from the form left were hashed already, if the file still holds just them.
        std::optional<std::uint64_t> hashed;
        struct stat info {};
        if (carried && ::stat(temporary_.c_str(), &info) == 0 &&
            static_cast<std::uint64_t>(info.st_size) == carried_bytes_) {
            digest_ = std::move(carried);
            digest_->overlap();
            hashed = carried_bytes_;
        } else {
            hashed = hash_file_into(temporary_, *digest_, stop);
        }
        if (hashed && *hashed > 0) {
            offset_ = *hashed;
            on_disk_ = *hashed;
            restart_disk_marks(*hashed);
            resumed_ = !switching;
            if (expected_size > 0 && offset_ >= expected_size) return std::nullopt;
        } else {
            digest_ = fresh_digest(compressed_.has_value());
        }
    }
    net::TransferRequest request;
    request.url = url_;
    if (offset_ > 0) request.range = net::ByteRange{offset_, std::nullopt};
    request.freshness = freshness;
    request.limits = limits;
    return request;
}

std::optional<net::TransferRequest> FileFetch::next_compressed_request(
    const std::optional<std::string>& record, const net::Limits& limits,
    const std::atomic<bool>* stop) {
    // Whatever the record says, the bytes it vouches for are read back and hashed, and the digest
    // of the whole file still decides: the record only says where to continue.
    record_state_ = RecordState::Unknown;
    recorded_out_ = 0;
    const std::string prefix = compressed_record_prefix(expected_, compressed_->sha256);
    if (record && record->starts_with(prefix) && record->ends_with("\n")) {
        const std::string_view rest =
            std::string_view(*record).substr(prefix.size(), record->size() - prefix.size() - 1);
        const std::size_t space = rest.find(' ');
        const std::optional<std::uint64_t> in = parse_number(rest.substr(0, space));
        const std::optional<std::uint64_t> out =
            space == std::string_view::npos ? std::nullopt : parse_number(rest.substr(space + 1));
        const bool usable =
            in && out && *in > 0 && *in<compressed_->size&& * out> 0 && *out < expected_size_;
        // Bytes past the last whole frame are not worth keeping: they are cut off first.
        if (usable && ::truncate(temporary_.c_str(), static_cast<off_t>(*out)) == 0) {
            const std::optional<std::uint64_t> hashed = hash_file_into(temporary_, *digest_, stop);
            if (hashed && *hashed == *out) {
                offset_ = *out;
                on_disk_ = *out;
                restart_disk_marks(*out);
                compressed_offset_ = *in;
                recorded_out_ = *out;
                record_state_ = RecordState::Ours;
                resumed_ = true;
            } else {
                digest_ = fresh_digest(compressed_.has_value());
            }
        }
    }
    net::TransferRequest request;
    request.url = compressed_->url;
    // Never more than the form's size is asked for, nor read (the decoder counts).
    if (compressed_offset_ > 0) {
        request.range = net::ByteRange{compressed_offset_, compressed_->size - 1};
    }
    request.freshness = net::Freshness::Any;
    request.limits = limits;
    return request;
}

net::BodyControl FileFetch::on_compressed_answer(const net::Answer& answer) {
    if (compressed_offset_ > 0 && answer.status == 206) {
        if (!answer.range_as_asked) {
            restart_wanted_ = true;
            return net::BodyControl::Stop;
        }
        if (!open_temporary(false)) return net::BodyControl::Stop;
        // Every byte is written at its offset (place): only what lies past the kept frames goes.
        if (::ftruncate(fd_, static_cast<off_t>(offset_)) != 0) {
            file_error_ = os_error_text(errno);
            return net::BodyControl::Stop;
        }
    } else {
        if (offset_ > 0) {
            digest_ = fresh_digest(compressed_.has_value());
            offset_ = 0;
            on_disk_ = 0;
            restart_disk_marks(0);
            compressed_offset_ = 0;
        }
        resumed_ = false;
        saved_earlier_ = 0;
        // A record never vouches for bytes it did not see written.
        if (resume_ == Resume::Allowed) {
            ::unlink(record_.c_str());
            record_state_ = RecordState::Absent;
            recorded_out_ = 0;
        }
        if (!open_temporary(true)) return net::BodyControl::Stop;
    }
    bytes_ours_ = true;
    pace_from_.reset();
    auto frames = std::make_unique<compress::FrameDecoder>(expected_size_, compressed_->size,
                                                           compressed_offset_, offset_);
    place_error_ = kNoPlaceError;
    decoder_ = std::make_unique<compress::OverlappedDecoder>(
        std::move(frames), [this](std::span<const std::byte> bytes) { return write_out(bytes); },
        [this](std::uint64_t in, std::uint64_t out) {
            // A process killed from here on leaves whole frames worth continuing; the record
            // follows the frames every so often, not at each one. Every byte up to `out` is on
            // disk.
            if (out >= kRecordAfter && out - recorded_out_ >= kCompressedRecordStep) {
                write_compressed_record(in, out);
            }
        },
        [this](std::uint64_t at, std::span<const std::byte> bytes) { return place(at, bytes); });
    return reserve_rest() ? net::BodyControl::Continue : net::BodyControl::Stop;
}

bool FileFetch::place(std::uint64_t at, std::span<const std::byte> bytes) {
    const std::optional<int> error = pwrite_all(fd_, bytes.data(), bytes.size(), at);
    if (!error) return true;
    int none = kNoPlaceError;
    place_error_.compare_exchange_strong(none, *error);
    return false;
}

bool FileFetch::write_out(std::span<const std::byte> bytes) {
    // The bytes are in the file already (place).
    digest_->update(bytes);
    push_to_disk(on_disk_ += bytes.size());
    return true;
}

void FileFetch::restart_disk_marks(std::uint64_t on_disk) {
    written_back_ = on_disk;
    flush_asked_ = on_disk;
}

void FileFetch::push_to_disk(std::uint64_t on_disk) {
    if (durability_ != Durability::Flushed || on_disk - written_back_ < kWritebackStep) return;
    start_writeback(fd_, written_back_, on_disk);
    written_back_ = on_disk;
    if (on_disk - flush_asked_ >= kFlushStep) {
        if (!flush_behind_) flush_behind_ = std::make_unique<FlushBehind>(fd_);
        flush_behind_->request();
        flush_asked_ = on_disk;
    }
}

net::BodyControl FileFetch::on_compressed_chunk(std::span<const std::byte> chunk) {
    network_bytes_ += chunk.size();
    if (decoder_->feed(chunk) == compress::FrameDecoder::Status::Ok) {
        if (probe_ == Probe::Untried && line_outpaces_decoders()) {
            switch_ = Switch::ToRaw;
            return net::BodyControl::Stop;
        }
        return net::BodyControl::Continue;
    }
    // What the decoder's thread left (file_error_ among it) is read once it stopped.
    note_decoder_failure(decoder_->drain());
    return net::BodyControl::Stop;
}

bool FileFetch::line_outpaces_decoders() {
    // On every chunk of every form: what needs no clock goes first, and most files (small ones,
    // or big ones near their end) stop there.
    if (!switch_rule_.enabled || resume_ != Resume::Allowed) return false;
    if (expected_size_ < on_disk_.load() + switch_rule_.min_rest) return false;
    const compress::OverlappedDecoder::Pace pace = decoder_->pace();
    if (!pace_from_) {
        if (pace.out >= switch_rule_.decoders_warm_up) pace_from_ = pace;
        return false;
    }
    if (pace.out - pace_from_->out < switch_rule_.decoders_timed) return false;
    const double elapsed =
        std::chrono::duration<double>(pace.elapsed - pace_from_->elapsed).count();
    const double waited = std::chrono::duration<double>(pace.waited - pace_from_->waited).count();
    if (elapsed <= 0.0 || waited < switch_rule_.waited_share * elapsed) return false;
    decoded_pace_ = static_cast<double>(pace.out - pace_from_->out) / elapsed;
    return true;
}

bool FileFetch::raw_proved_slower() {
    const std::uint64_t came = on_disk_.load() - std::min(on_disk_.load(), raw_from_);
    if (came < (raw_timed_ ? switch_rule_.raw_timed : switch_rule_.raw_warm_up)) return false;
    if (!raw_timed_) {
        raw_timed_ = true;
        raw_from_ = on_disk_.load();
        raw_since_ = std::chrono::steady_clock::now();
        return false;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - raw_since_).count();
    raw_pace_ = static_cast<double>(came) / std::max(seconds, 1e-6);
    probe_ = Probe::Done;
    if (raw_pace_ >= switch_rule_.keep_raw_at * decoded_pace_) {
        set_aside_.reset();
        return false;
    }
    return true;
}

bool FileFetch::switch_form() {
    const Switch to = switch_;
    if (to == Switch::ToRaw) {
        const compress::FrameDecoder::Status status = decoder_->drain();
        if (status != compress::FrameDecoder::Status::Ok) {
            switch_ = Switch::None;
            note_decoder_failure(status);
            return false;
        }
        left_in_ = decoder_->frame_end_in();
        left_out_ = decoder_->frame_end_out();
        saved_earlier_ = bytes_saved();
        // The sink hashed whole frames, in order: its digest covers exactly the bytes kept.
        if (on_disk_.load() == left_out_) {
            carried_digest_ = std::move(digest_);
            carried_bytes_ = left_out_;
        }
        // The raw bytes continue the file from the last whole frame; what lies past it goes, and
        // the record then vouches for the bytes before it as for any raw download kept for later.
        if (::ftruncate(fd_, static_cast<off_t>(left_out_)) != 0) {
            switch_ = Switch::None;
            file_error_ = os_error_text(errno);
            return false;
        }
        decoder_.reset();
        close_temporary();
        digest_.reset();
        set_aside_ = std::move(compressed_);
        compressed_.reset();
        probe_ = Probe::Raw;
        record_state_ = RecordState::Unknown;
        write_record();
        return true;
    }
    if (to == Switch::ToCompressed && set_aside_) {
        // The raw bytes after the frame end the form was left at go; the form continues there.
        close_temporary();
        digest_.reset();
        if (::truncate(temporary_.c_str(), static_cast<off_t>(left_out_)) != 0) {
            switch_ = Switch::None;
            file_error_ = os_error_text(errno);
            return false;
        }
        compressed_ = std::move(set_aside_);
        set_aside_.reset();
        // Those bytes came from this fetch, whether or not the raw attempt ever got an answer; the
        // raw record goes first, so that nothing continues them raw again.
        bytes_ours_ = true;
        ::unlink(record_.c_str());
        record_state_ = RecordState::Absent;
        recorded_out_ = 0;
        write_compressed_record(left_in_, left_out_);
        return true;
    }
    switch_ = Switch::None;
    return false;
}

bool FileFetch::take_form_back() {
    if (!trying_raw()) return false;
    probe_ = Probe::Done;
    switch_ = Switch::ToCompressed;
    return switch_form();
}

void FileFetch::note_decoder_failure(compress::FrameDecoder::Status status) {
    switch (status) {
        case compress::FrameDecoder::Status::Ok:
            break;
        case compress::FrameDecoder::Status::Stopped:
            // A failed write stopped it; file_error_ says why otherwise.
            if (const int error = place_error_.load(); error != kNoPlaceError && !file_error_) {
                file_error_ = write_error_text(error);
            }
            break;
        case compress::FrameDecoder::Status::TooLarge:
            compressed_failure_ = "it decompresses to more than the file's size";
            break;
        case compress::FrameDecoder::Status::TooLong:
            compressed_failure_ = "it is longer than its size";
            break;
        case compress::FrameDecoder::Status::Corrupt:
            compressed_failure_ = "a frame does not decompress";
            break;
    }
}

void FileFetch::write_compressed_record(std::uint64_t in, std::uint64_t out) {
    if (resume_ != Resume::Allowed || !bytes_ours_) return;
    if (out == 0 || out == recorded_out_) return;
    // Overwritten in place, then cut to its length: emptying it first (O_TRUNC) gives its block
    // back and takes a new one each time, and on a disk mounted with discard the freeing waits for
    // the device, which stalled the decoding thread for up to a third of a second every 8 MiB. The
    // record never outgrows its first block, so the cut frees nothing.
    const int fd = ::open(record_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const std::string text = compressed_record_prefix(expected_, compressed_->sha256) +
                             std::to_string(in) + " " + std::to_string(out) + "\n";
    if (write_all(fd, text.data(), text.size()) ||
        ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
        ::unlink(record_.c_str());
        record_state_ = RecordState::Unknown;
        recorded_out_ = 0;
    } else {
        record_state_ = RecordState::Ours;
        recorded_out_ = out;
    }
    ::close(fd);
}

bool FileFetch::open_temporary(bool truncate) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    fd_ = ::open(temporary_.c_str(), flags, 0666);
    if (fd_ < 0) {
        int error = errno;
        // Without its directory, the reason that directory could not be made says more.
        std::error_code made;
        if (error == ENOENT && !fs::create_directories(temporary_.parent_path(), made) && made) {
            error = made.value();
        }
        file_error_ = os_error_text(error);
        return false;
    }
    return true;
}

net::BodyControl FileFetch::on_answer(const net::Answer& answer) {
    if (compressed_) return on_compressed_answer(answer);
    const net::BodyControl control = on_raw_answer(answer);
    if (control == net::BodyControl::Continue && probe_ == Probe::Raw) {
        raw_since_ = std::chrono::steady_clock::now();
        raw_from_ = on_disk_.load();
        raw_timed_ = false;
    }
    return control;
}

net::BodyControl FileFetch::on_raw_answer(const net::Answer& answer) {
    if (offset_ > 0 && answer.status == 206) {
        if (!answer.range_as_asked) {
            restart_wanted_ = true;
            return net::BodyControl::Stop;
        }
        if (!open_temporary(false)) return net::BodyControl::Stop;
        // Whatever lies past the bytes that were hashed is not part of the file.
        if (::ftruncate(fd_, static_cast<off_t>(offset_)) != 0 ||
            ::lseek(fd_, static_cast<off_t>(offset_), SEEK_SET) < 0) {
            file_error_ = os_error_text(errno);
            return net::BodyControl::Stop;
        }
        bytes_ours_ = true;
        return reserve_rest() ? net::BodyControl::Continue : net::BodyControl::Stop;
    }
    // The whole file is coming: anything on disk goes.
    if (offset_ > 0) {
        digest_ = fresh_digest(compressed_.has_value());
        offset_ = 0;
        on_disk_ = 0;
        restart_disk_marks(0);
    }
    resumed_ = false;
    saved_earlier_ = 0;
    // A record of another digest goes before the bytes it described, and a new one is written
    // only once the file was emptied: a record never vouches for bytes of another digest. One
    // that names this digest already may stay, since only bytes of this digest follow.
    if (resume_ == Resume::Allowed && record_state_ == RecordState::Unknown) remove_record();
    if (!open_temporary(true)) return net::BodyControl::Stop;
    bytes_ours_ = true;
    return reserve_rest() ? net::BodyControl::Continue : net::BodyControl::Stop;
}

bool FileFetch::reserve_rest() {
    if (expected_size_ < on_disk_ + kPreallocateFrom) return true;
    if (const std::optional<int> error = preallocate(fd_, on_disk_, expected_size_)) {
        file_error_ = os_error_text(*error);
        return false;
    }
    return true;
}

void FileFetch::write_record() {
    if (resume_ != Resume::Allowed || record_state_ == RecordState::Ours || !bytes_ours_) return;
    const int fd = ::open(record_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const std::string text = record_text(expected_);
    // A record that could not be written only costs the chance to resume.
    if (write_all(fd, text.data(), text.size())) {
        ::unlink(record_.c_str());
        record_state_ = RecordState::Unknown;
    } else {
        record_state_ = RecordState::Ours;
    }
    ::close(fd);
}

void FileFetch::remove_record() {
    if (resume_ != Resume::Allowed || record_state_ == RecordState::Absent) return;
    ::unlink(record_.c_str());
    record_state_ = RecordState::Absent;
}

net::BodyControl FileFetch::on_chunk(std::span<const std::byte> chunk) {
    if (compressed_) return on_compressed_chunk(chunk);
    // The signature covers the manifest, not the bodies: only the size stops a server that sends
    // without end.
    if (size_known_ && chunk.size() > expected_size_ - std::min(expected_size_, on_disk_.load())) {
        longer_than_size_ = true;
        return net::BodyControl::Stop;
    }
    if (const std::optional<int> error = write_all(fd_, chunk.data(), chunk.size())) {
        file_error_ = write_error_text(*error);
        return net::BodyControl::Stop;
    }
    digest_->update(chunk);
    const std::uint64_t on_disk = on_disk_ += chunk.size();
    // A process killed from here on leaves bytes worth continuing.
    if (on_disk >= kRecordAfter && record_state_ != RecordState::Ours) write_record();
    push_to_disk(on_disk);
    if (probe_ == Probe::Raw && raw_proved_slower()) {
        switch_ = Switch::ToCompressed;
        return net::BodyControl::Stop;
    }
    return net::BodyControl::Continue;
}

FileFetch::Verdict FileFetch::finish(std::string& message) {
    if (compressed_) {
        // The last bytes may have shown the decoder's thread a fault the transfer never heard of.
        const auto status = decoder_ ? decoder_->drain() : compress::FrameDecoder::Status::Ok;
        if (status != compress::FrameDecoder::Status::Ok) {
            note_decoder_failure(status);
            message = file_error_.value_or("download stopped");
            discard();
            return compressed_failure_ ? Verdict::Mismatch : Verdict::Failed;
        }
        // A form that ends inside a frame, or gives fewer bytes than the file has, is cut short.
        if (!decoder_ || !decoder_->decoder().at_frame_end() ||
            decoder_->decoder().bytes_out() != expected_size_) {
            compressed_failure_ = "it ends before the file does";
            discard();
            return Verdict::Mismatch;
        }
        decoder_.reset();
    }
    // An answer without a body phase still makes an (empty) file.
    if (fd_ < 0 && offset_ == 0 && on_answer(net::Answer::whole()) == net::BodyControl::Stop) {
        message = file_error_.value_or("download stopped");
        return Verdict::Failed;
    }
    close_temporary();
    const std::string digest = digest_->finish_hex();
    digest_.reset();
    if (digest != expected_) {
        // Support needs both digests to tell a stale cache from a broken release.
        message = "expected SHA-256 " + expected_ + ", received " + digest;
        if (compressed_) compressed_failure_ = "it decompresses to other bytes than the file's";
        discard();
        return Verdict::Mismatch;
    }

    if (auto failure = swap_into_place(temporary_, dest_, backup_, durability_)) {
        message = std::move(*failure);
        // The verified bytes stay for the next run, which then asks for nothing more.
        write_record();
        return Verdict::Failed;
    }
    remove_record();
    return Verdict::Installed;
}

void FileFetch::keep() {
    if (compressed_) {
        // Only whole frames are worth keeping: the next attempt continues after the last one.
        if (decoder_) decoder_->drain();
        const std::uint64_t keep_bytes = decoder_ ? decoder_->frame_end_out() : on_disk_.load();
        if (fd_ >= 0) {
            [[maybe_unused]] const int ignored = ::ftruncate(fd_, static_cast<off_t>(keep_bytes));
        }
        close_temporary();
        digest_.reset();
        if (decoder_) write_compressed_record(decoder_->frame_end_in(), decoder_->frame_end_out());
        decoder_.reset();
        return;
    }
    // Truncating to its own size gives back the blocks reserved past the bytes it holds: a
    // download left for later must not keep the room for the rest of a big file meanwhile.
    struct stat info {};
    if (fd_ >= 0 && ::fstat(fd_, &info) == 0) {
        // Should it fail, only the room stays taken; no byte is lost.
        [[maybe_unused]] const int ignored = ::ftruncate(fd_, info.st_size);
    }
    close_temporary();
    digest_.reset();
    write_record();
}

void FileFetch::discard() {
    decoder_.reset();
    close_temporary();
    digest_.reset();
    ::unlink(temporary_.c_str());
    if (resume_ == Resume::Allowed) record_state_ = RecordState::Unknown;
    remove_record();
}

}  // namespace ostrel
