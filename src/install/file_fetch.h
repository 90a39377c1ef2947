#pragma once

// One file of an installation on its way from the server to its destination: the temporary file
// beside it, the running digest, the record that lets an interrupted download be continued, and
// the swap into place once the whole file matched its digest. It does no networking itself; a
// transfer (one of many running at once, or a single request) feeds it through its callbacks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "compress/overlapped_decoder.h"
#include "compress/zstd_frames.h"
#include "install/scratch.h"
#include "install/swap.h"
#include "net/transfers.h"

namespace ostrel {

class OverlappedSha256;

// A file's compressed form: independent zstd frames that decompress to the file's bytes.
struct CompressedSource {
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
};

// A big file whose compressed form arrives faster than its decoding threads decompress it may
// fetch its rest raw: on such a line compression saves no time and costs the decompressing, which
// on few cores is the whole install's pace. Whether raw bytes really come faster is tried on the
// next raw_warm_up + raw_timed bytes of the file; should they come slower than the decoders made
// the file, the rest comes compressed again from the frame where it was left, and the file never
// switches again. The defaults are for players; tests shrink the sizes.
struct FormSwitch {
    bool enabled = true;
    // The decoding threads' pace is timed on `decoders_timed` bytes of the file once they made
    // this much: the first bytes fill the jobs between the stages and pay for the memory they
    // first touch, and would make the decoders look slower than they are. Every byte of both
    // comes slower than raw bytes would on the lines that switch: they are kept few.
    std::uint64_t decoders_warm_up = 4U << 20U;
    std::uint64_t decoders_timed = 8U << 20U;
    // The trial risks its raw bytes fetched in vain: only a rest this long is worth it.
    std::uint64_t min_rest = 128U << 20U;
    // The line outpaces the decoders when the transfer waited for a free decoding job at least
    // this share of that time.
    double waited_share = 0.5;
    // Raw bytes tried are timed on `raw_timed` bytes after this many: the first may burst out of
    // buffers along the way, or crawl while a new connection warms up.
    std::uint64_t raw_warm_up = 16U << 20U;
    std::uint64_t raw_timed = 16U << 20U;
    // The rest stays raw when the raw bytes came at least this many times as fast as the
    // decoders made the file.
    double keep_raw_at = 1.0;
};

enum class Resume {
    // Bytes left by an interrupted download of the same digest are continued; a record beside
    // the temporary file says which digest its bytes belong to.
    Allowed,
    // Every attempt starts from zero and no record is kept.
    Never,
};

class FileFetch {
  public:
    // `names` are the scratch names of `dest` (scratch_names()).
    FileFetch(std::string url, std::filesystem::path dest, ScratchNames names,
              std::string_view expected_sha256, Resume resume, Durability durability);
    ~FileFetch();
    FileFetch(const FileFetch&) = delete;
    FileFetch& operator=(const FileFetch&) = delete;

    const std::filesystem::path& dest() const { return dest_; }
    // The file's bytes come from `url` from the next request on, as when the copy at the old one
    // proved broken (that request then starts from zero: nothing of the broken copy is kept).
    void retarget(std::string url) { url_ = std::move(url); }
    const std::filesystem::path& temporary() const { return temporary_; }
    const std::filesystem::path& backup() const { return backup_; }
    const std::filesystem::path& record() const { return record_; }

    // While set, attempts fetch the compressed form and decompress it while writing; the
    // digest of the decompressed bytes decides as for the file itself. Set before next_request.
    void use_compressed(std::optional<CompressedSource> source);
    bool compressed() const { return compressed_.has_value(); }
    // What was wrong with the compressed form, once a sink stopped for it or finish() found the
    // decompressed file wanting; the file itself may still be good.
    const std::optional<std::string>& compressed_failure() const { return compressed_failure_; }
    // Decompressed bytes this attempt wrote beyond the compressed bytes that came for them, and
    // those an attempt of the other form left on disk before it (switch_form).
    std::uint64_t bytes_saved() const;

    void set_form_switch(const FormSwitch& rule) { switch_rule_ = rule; }
    enum class Switch { None, ToRaw, ToCompressed };
    // Set when a sink stopped the transfer to fetch the rest of the file in the other form.
    Switch switch_wanted() const { return switch_; }
    // Readies the next attempt (next_request, not from zero) to continue in that form, at the
    // last whole frame the form gave: raw bytes from there, or the form again from that frame
    // with the raw bytes after it dropped. False when that cannot be done: compressed_failure()
    // or file_error() then says why, as for any stopped transfer.
    bool switch_form();
    // After the tried raw bytes failed for good: readies the form to continue as switch_form()
    // does, and the file does not switch again. False as switch_form().
    bool take_form_back();
    // What the switch was judged on, for the run log: how fast the decoders made the file and,
    // once tried, how fast its raw bytes came, in bytes a second.
    double decoded_pace() const { return decoded_pace_; }
    double raw_pace() const { return raw_pace_; }

    // The request for the next attempt. With resuming allowed and a temporary file whose record
    // names this digest, the bytes on disk are hashed first and only the rest is asked for;
    // `from_zero` forbids that. `expected_size` of a file already whole on disk makes it ask for
    // nothing: then it returns nullopt and finish() decides. Reading back the bytes on disk (a
    // gigabyte, from a cold disk, takes seconds) ends as soon as `stop` is raised, and the request
    // then starts from zero: whoever raised it is about to drop the attempt anyway.
    // A body of raw bytes that runs past a known `expected_size` is stopped there
    // (longer_than_size()): a server must not be able to fill the disk with one file.
    std::optional<net::TransferRequest> next_request(bool from_zero, net::Freshness freshness,
                                                     const net::Limits& limits,
                                                     std::optional<std::uint64_t> expected_size,
                                                     const std::atomic<bool>* stop = nullptr);

    // The transfer's sinks. Stop from on_answer with restart_wanted() means the answer cannot
    // continue the bytes on disk; Stop with file_error() means the temporary file failed.
    net::BodyControl on_answer(const net::Answer& answer);
    net::BodyControl on_chunk(std::span<const std::byte> chunk);

    bool restart_wanted() const { return restart_wanted_; }
    // The sink stopped the raw bytes where they went past the file's size: the copy served is not
    // the file. The bytes stay on disk until discard().
    bool longer_than_size() const { return longer_than_size_; }
    // The URL the current attempt asks: the compressed form's while it is fetched, else the
    // file's own.
    const std::string& url() const { return compressed_ ? compressed_->url : url_; }
    const std::optional<std::string>& file_error() const { return file_error_; }
    // The current attempt continues bytes that an earlier one left.
    bool resumed() const { return resumed_; }
    // Bytes of the file on disk, continued ones included.
    std::uint64_t bytes_on_disk() const { return on_disk_; }

    enum class Verdict { Installed, Mismatch, Failed };
    // After a complete transfer: checks the digest of the whole file and only then swaps it into
    // place. A mismatch deletes the temporary file and its record; a failed swap leaves them.
    Verdict finish(std::string& message);

    // After a transfer that did not complete: the temporary file and its record stay, for the
    // next attempt or the next run to continue.
    void keep();
    // Deletes the temporary file and its record.
    void discard();

  private:
    // `record`: the text of the record on disk, when this attempt may continue what it names.
    std::optional<net::TransferRequest> next_compressed_request(
        const std::optional<std::string>& record, const net::Limits& limits,
        const std::atomic<bool>* stop);
    net::BodyControl on_compressed_answer(const net::Answer& answer);
    net::BodyControl on_raw_answer(const net::Answer& answer);
    net::BodyControl on_compressed_chunk(std::span<const std::byte> chunk);
    // Starts the disk on the bytes written so far, and a flush behind them every so often.
    void push_to_disk(std::uint64_t on_disk);
    // The file holds `on_disk` bytes already dealt with (none, or those a resume keeps).
    void restart_disk_marks(std::uint64_t on_disk);
    // Where the decoder's threads write the decompressed bytes, and where, in order, they are
    // hashed and counted.
    bool place(std::uint64_t at, std::span<const std::byte> bytes);
    bool write_out(std::span<const std::byte> bytes);
    void write_compressed_record(std::uint64_t in, std::uint64_t out);
    // Names what was wrong with the form, for a status other than Ok.
    void note_decoder_failure(compress::FrameDecoder::Status status);
    // While raw bytes are tried instead of a form that was working.
    bool trying_raw() const { return probe_ == Probe::Raw && set_aside_.has_value(); }
    // The decoders lag behind the line by the switch rule, on a rest long enough to try raw.
    bool line_outpaces_decoders();
    // On a raw attempt that tries the line's raw pace: whether it has been judged yet, and if the
    // rest should come compressed again.
    bool raw_proved_slower();
    bool open_temporary(bool truncate);
    bool reserve_rest();
    void close_temporary();
    void write_record();
    void remove_record();

    // A record costs a file of its own, more than fetching a small file again: it is written once
    // this much of the file is on disk, or when an attempt is left for a later one to continue.
    static constexpr std::uint64_t kRecordAfter = 256 * 1024;
    // Smaller files are not worth a reservation of their own: they fit in what the disk gives at
    // once, and failing them early saves nothing.
    static constexpr std::uint64_t kPreallocateFrom = 1024 * 1024;
    // How far the decompressed bytes move on before the record of a compressed download is
    // written again: a process killed meanwhile fetches at most this much again.
    static constexpr std::uint64_t kCompressedRecordStep = 8 * 1024 * 1024;

    // What is known of the record on disk: nothing, that there is none, or that it names this
    // digest (written by this fetch, or found so).
    enum class RecordState { Unknown, Absent, Ours };

    std::string url_;
    std::filesystem::path dest_;
    std::filesystem::path temporary_;
    std::filesystem::path backup_;
    std::filesystem::path record_;
    std::string expected_;
    Resume resume_;
    Durability durability_;

    int fd_ = -1;
    std::unique_ptr<OverlappedSha256> digest_;
    std::uint64_t expected_size_ = 0;  // from the manifest; 0 when not known
    bool size_known_ = false;
    bool longer_than_size_ = false;
    std::uint64_t offset_ = 0;  // where the current attempt asked to start
    // Also moved on by the decoder's threads, while bytes_on_disk() is read for progress.
    std::atomic<std::uint64_t> on_disk_ = 0;
    std::uint64_t written_back_ = 0;  // bytes whose write-back to the disk was started
    std::uint64_t flush_asked_ = 0;   // bytes a flush behind the writing was asked for
    std::unique_ptr<FlushBehind> flush_behind_;
    RecordState record_state_ = RecordState::Unknown;
    // The temporary file holds only bytes of this digest, from its start: it was emptied or
    // continued for this attempt.
    bool bytes_ours_ = false;
    bool resumed_ = false;
    bool restart_wanted_ = false;
    std::optional<std::string> file_error_;
    // The first failed write of the decoder's threads, as pwrite_all gave it, for file_error_
    // once they stopped.
    static constexpr int kNoPlaceError = -1;
    std::atomic<int> place_error_ = kNoPlaceError;

    std::optional<CompressedSource> compressed_;
    // Decompresses a big form on threads of its own, which also write and hash the bytes: while
    // it runs, its threads write the temporary file (place), and the digest, the record and
    // file_error_ are its sink's; its drain() (or dropping it) gives them back.
    std::unique_ptr<compress::OverlappedDecoder> decoder_;
    std::optional<std::string> compressed_failure_;
    std::uint64_t compressed_offset_ = 0;  // where the current attempt asked to start in the form
    std::uint64_t network_bytes_ = 0;      // of the form, this attempt
    std::uint64_t recorded_out_ = 0;       // the frame end the record on disk names

    FormSwitch switch_rule_;
    Switch switch_ = Switch::None;
    // Untried until the line outpaced the decoders; Raw while the raw bytes' pace is tried; Done
    // once judged, for good.
    enum class Probe { Untried, Raw, Done };
    Probe probe_ = Probe::Untried;
    std::optional<CompressedSource> set_aside_;  // the form, while its raw bytes are tried
    std::uint64_t left_in_ = 0;                  // the frame end where the form was left
    std::uint64_t left_out_ = 0;
    double decoded_pace_ = 0.0;
    double raw_pace_ = 0.0;
    // Where the timed part of the decoders' pace began, once they were warmed up.
    std::optional<compress::OverlappedDecoder::Pace> pace_from_;
    // Where the timed raw bytes begin: at the answer, then again once warmed up.
    std::chrono::steady_clock::time_point raw_since_;
    std::uint64_t raw_from_ = 0;
    bool raw_timed_ = false;
    // The digest of the bytes the form left, carried to the raw attempt that continues them so
    // that they need not be read back; only while the file holds exactly those bytes.
    std::unique_ptr<OverlappedSha256> carried_digest_;
    std::uint64_t carried_bytes_ = 0;
    std::uint64_t saved_earlier_ = 0;
};

}  // namespace ostrel
