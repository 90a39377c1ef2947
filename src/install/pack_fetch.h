#pragma once

// The files of one pack that a run needs, fetched through the pack: the whole pack in one request
// when most of it is needed, otherwise Range requests for the spans of the needed files, close
// ones merged. The bytes go straight into each file's own FileFetch, which checks the file's own
// digest before anything is swapped in. A member whose bytes do not all arrive (the pack is
// missing, shorter than its index says, or answered with other ranges) is handed back for the
// caller to fetch on its own; the fetch never fails an install by itself. From a compressed pack
// each member is a zstd frame of its own: its span is the frame's, and it is decompressed into
// the file, never past the file's size.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "install/file_fetch.h"
#include "install/pack_index.h"
#include "net/source_pool.h"
#include "net/transfers.h"

namespace ostrel {

namespace compress {
class FrameDecoder;
}

// Gaps up to this between needed files are fetched along rather than split into two requests:
// about what a request and its answer's headers cost anyway. Wider gaps made an update of a tenth
// of a game's small files move 1.7 times their bytes; over HTTP/2 more requests cost no round trip.
inline constexpr std::uint64_t kPackMergeGap = 4U * 1024U;

struct PackSpan {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
    bool operator==(const PackSpan&) const = default;
};

// The requests for the spans of the needed members (by offset, not overlapping) of a pack of
// `pack_size` bytes: nullopt for the whole pack, when at least half its bytes are needed;
// otherwise the spans to ask for, those closer than kPackMergeGap merged.
std::optional<std::vector<PackSpan>> plan_pack_requests(std::uint64_t pack_size,
                                                        const std::vector<PackSpan>& needed);

class PackFetch {
  public:
    struct Member {
        std::size_t item = 0;      // the caller's name for the file
        std::uint64_t offset = 0;  // its span in the fetched pack
        std::uint64_t size = 0;
        FileFetch* fetch = nullptr;  // prepared with next_request, owned by the caller
        // From a compressed pack: the file's size, which its frame must decompress to exactly.
        std::optional<std::uint64_t> raw_size{};
    };

    // What became of a member: all its bytes are in its temporary file (the caller finishes it),
    // or they are not and will not come through the pack.
    struct Outcome {
        std::size_t item = 0;
        bool arrived = false;
        std::uint64_t span_bytes = 0;  // of the fetched pack: what the file cost the network
    };

    PackFetch(std::string url, std::uint64_t pack_size, std::vector<Member> members,
              net::SourcePool& transfers, const net::Limits& limits);
    ~PackFetch();
    PackFetch(const PackFetch&) = delete;
    PackFetch& operator=(const PackFetch&) = delete;

    void start();
    bool owns(net::SourcePool::Id id) const;
    void ended(net::SourcePool::Id id, const net::TransferResult& result);
    // The members settled since the last call.
    std::vector<Outcome> take_settled();
    bool done() const { return open_requests_ == 0; }
    const std::string& url() const { return url_; }
    // Why the pack failed, for the run log, once some member could not come through it.
    const std::optional<std::string>& failure() const { return failure_; }
    std::uint64_t network_bytes() const { return network_bytes_; }
    // Bytes of members written so far.
    std::uint64_t written() const { return written_; }
    // Of those, the bytes decompression added to the frames that brought them.
    std::uint64_t saved() const { return written_ - std::min(written_, frame_bytes_); }
    // Ends every request at once.
    void abort();

  private:
    struct Request {
        std::optional<PackSpan> span;      // nullopt: the whole pack
        std::vector<std::size_t> members;  // indexes into members_
        net::SourcePool::Id transfer = 0;
        std::uint64_t position = 0;  // of the next body byte in the pack
        bool open = false;
    };
    enum class MemberState { Waiting, Writing, Arrived, Lost };

    net::BodyControl on_answer(Request& request, const net::Answer& answer);
    net::BodyControl on_chunk(Request& request, std::span<const std::byte> chunk);
    void lose_unarrived(const Request& request, std::string why);
    void lose(std::size_t index, std::string why);
    // Passes a piece of a member's span on to its file; false when the member is lost.
    bool pass(std::size_t index, std::span<const std::byte> piece);

    std::string url_;
    std::uint64_t pack_size_ = 0;
    std::vector<Member> members_;
    std::vector<MemberState> states_;
    std::vector<std::unique_ptr<compress::FrameDecoder>> decoders_;  // of compressed members
    std::vector<Request> requests_;
    std::vector<Outcome> settled_;
    net::SourcePool& transfers_;
    net::Limits limits_;
    std::size_t open_requests_ = 0;
    std::uint64_t network_bytes_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t frame_bytes_ = 0;  // of compressed members, fed to their decoders
    std::optional<std::string> failure_;
};

}  // namespace ostrel
