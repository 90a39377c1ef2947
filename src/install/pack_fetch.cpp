/*
 * Plans the requests for one pack, then cuts the arriving body into its members. The constructor
 * sorts the members and divides them among requests; start() opens the transfers, whose sinks call
 * on_answer and on_chunk. on_chunk copies each overlap through pass() into the member's file, by
 * way of a decoder when the member is compressed. Outcomes gather in settled_ until take_settled()
 * hands them out, and ended() settles whatever a finished transfer left without its bytes. Each
 * member moves from Waiting to Writing to Arrived, or to Lost from either of the first two.
 */
#include "install/pack_fetch.h"

#include <algorithm>

#include "compress/zstd_frames.h"

namespace ostrel {

// Relies on `needed` being sorted and free of overlaps: the sum would count shared bytes twice,
// and merging looks back at the last span alone. With nothing needed from a non-empty pack the
// result is an empty list, so no request is made.
std::optional<std::vector<PackSpan>> plan_pack_requests(std::uint64_t pack_size,
                                                        const std::vector<PackSpan>& needed) {
    std::uint64_t needed_bytes = 0;
    for (const PackSpan& span : needed) needed_bytes += span.last - span.first + 1;
    // The half is rounded up: for a pack of 5 bytes the limit is 5 - 2 = 3, so 3 needed bytes
    // fetch it whole and 2 do not.
    if (needed_bytes >= pack_size - pack_size / 2) return std::nullopt;
    std::vector<PackSpan> spans;
    for (const PackSpan& span : needed) {
        // A span ending at byte 99 takes in a next one starting at up to 99 + 1 + 4096 = 4196, a
        // gap of exactly 4096 bytes; one starting at 4197 gets a request of its own.
        if (!spans.empty() && span.first <= spans.back().last + 1 + kPackMergeGap) {
            spans.back().last = std::max(spans.back().last, span.last);
        } else {
            spans.push_back(span);
        }
    }
    return spans;
}

PackFetch::PackFetch(std::string url, std::uint64_t pack_size, std::vector<Member> members,
                     net::SourcePool& transfers, const net::Limits& limits)
    : url_(std::move(url)),
      pack_size_(pack_size),
      members_(std::move(members)),
      states_(members_.size(), MemberState::Waiting),
      decoders_(members_.size()),
      transfers_(transfers),
      limits_(limits) {
    // Sorting comes before any index is handed out, since requests, states_ and decoders_ all
    // refer to members by position in this order.
    std::sort(members_.begin(), members_.end(),
              [](const Member& a, const Member& b) { return a.offset < b.offset; });
    std::vector<PackSpan> needed;
    needed.reserve(members_.size());
    for (const Member& member : members_) {
        // The last byte is inclusive, so a member must have at least one byte; pack_index_problem
        // refuses empty members and empty frames.
        needed.push_back(PackSpan{member.offset, member.offset + member.size - 1});
    }
    const std::optional<std::vector<PackSpan>> spans = plan_pack_requests(pack_size_, needed);
    if (!spans) {
        Request whole;
        for (std::size_t i = 0; i < members_.size(); ++i) whole.members.push_back(i);
        requests_.push_back(std::move(whole));
        return;
    }
    std::size_t next = 0;
    for (const PackSpan& span : *spans) {
        Request request;
        request.span = span;
        // Spans and members run in the same order and each member starts inside one span, so a
        // single pass deals out all the members.
        while (next < members_.size() && members_[next].offset <= span.last) {
            request.members.push_back(next++);
        }
        requests_.push_back(std::move(request));
    }
}

PackFetch::~PackFetch() {
    // The sinks hold `this` and pointers into requests_, so the transfers have to end before the
    // object goes.
    abort();
}

// Settles nothing: members still under way get no Outcome, and a later ended() for one of these
// transfers finds no open request and returns.
void PackFetch::abort() {
    for (Request& request : requests_) {
        if (!request.open) continue;
        transfers_.abort(request.transfer);
        request.open = false;
    }
    open_requests_ = 0;
}

void PackFetch::start() {
    for (Request& request : requests_) {
        net::TransferRequest asked;
        asked.url = url_;
        asked.limits = limits_;
        if (request.span) asked.range = net::ByteRange{request.span->first, request.span->last};
        net::TransferSinks sinks;
        // The pointer stays good because requests_ is filled in the constructor and does not grow
        // afterwards.
        Request* self = &request;
        sinks.on_answer = [this, self](const net::Answer& answer) {
            return on_answer(*self, answer);
        };
        sinks.on_chunk = [this, self](std::span<const std::byte> chunk) {
            return on_chunk(*self, chunk);
        };
        request.transfer = transfers_.start(asked, std::move(sinks));
        request.open = true;
        ++open_requests_;
    }
}

bool PackFetch::owns(net::SourcePool::Id id) const {
    return std::any_of(requests_.begin(), requests_.end(), [id](const Request& request) {
        // A closed request keeps its old transfer id, and one not yet started has 0, so the id
        // counts only while the request is open.
        return request.open && request.transfer == id;
    });
}

net::BodyControl PackFetch::on_answer(Request& request, const net::Answer& answer) {
    // A server that ignores the range sends the whole pack: its members are still in it, at
    // their own offsets.
    if (answer.status == 200) {
        request.position = 0;
        return net::BodyControl::Continue;
    }
    // Without a span this was a request for the whole pack, which only status 200 can answer.
    if (!request.span || !answer.range_as_asked) return net::BodyControl::Stop;
    request.position = request.span->first;
    return net::BodyControl::Continue;
}

// Works in pack offsets. With position 100 and a chunk of 50 bytes, a member at 120 of size 50
// gets chunk bytes 20 to 49 and stays Writing; the next chunk starts at 150 and brings its last 20
// bytes. `wanting` records whether some member still has bytes to come.
net::BodyControl PackFetch::on_chunk(Request& request, std::span<const std::byte> chunk) {
    const std::uint64_t begin = request.position;
    const std::uint64_t end = begin + chunk.size();
    request.position = end;
    bool wanting = false;
    for (const std::size_t index : request.members) {
        const Member& member = members_[index];
        MemberState& state = states_[index];
        if (state == MemberState::Arrived || state == MemberState::Lost) continue;
        const std::uint64_t member_end = member.offset + member.size;
        if (member_end <= begin || member.offset >= end) {
            wanting = wanting || member.offset >= end;
            continue;
        }
        const std::uint64_t from = std::max(begin, member.offset);
        const std::uint64_t to = std::min(end, member_end);
        if (state == MemberState::Waiting) {
            // The first byte of a member must be the first of the file, or the file restarts.
            if (from != member.offset ||
                member.fetch->on_answer(net::Answer::whole()) == net::BodyControl::Stop) {
                lose(index, url_ + ": the answer does not start where a file does");
                continue;
            }
            // The decoder is made at the member's first byte and dropped when the member settles,
            // so waiting members hold none.
            if (member.raw_size) {
                decoders_[index] =
                    std::make_unique<compress::FrameDecoder>(*member.raw_size, member.size);
            }
            state = MemberState::Writing;
        }
        const auto piece = chunk.subspan(static_cast<std::size_t>(from - begin),
                                         static_cast<std::size_t>(to - from));
        // pass() has already settled the member as lost; the other members of the request carry
        // on.
        if (!pass(index, piece)) continue;
        if (to != member_end) {
            wanting = true;
            continue;
        }
        // The decoder itself stops output beyond the file's size; this catches the opposite, a
        // span that is used up while the frame is unfinished or the file still short.
        const compress::FrameDecoder* decoder = decoders_[index].get();
        if (decoder != nullptr &&
            (!decoder->at_frame_end() || decoder->bytes_out() != *member.raw_size)) {
            lose(index, url_ + ": the frame at " + std::to_string(member.offset) +
                            " ends before its file does");
            continue;
        }
        state = MemberState::Arrived;
        decoders_[index].reset();
        // member.size is the length of the span in the pack, so for a compressed member it is the
        // frame's size, not the file's.
        settled_.push_back(Outcome{member.item, true, member.size});
    }
    // Once every member of the request is in, the rest of a whole answer is not needed.
    return wanting ? net::BodyControl::Continue : net::BodyControl::Stop;
}

bool PackFetch::pass(std::size_t index, std::span<const std::byte> piece) {
    const Member& member = members_[index];
    compress::FrameDecoder* decoder = decoders_[index].get();
    if (decoder == nullptr) {
        if (member.fetch->on_chunk(piece) == net::BodyControl::Stop) {
            lose(index, url_ + ": a file of the pack could not be written");
            return false;
        }
        written_ += piece.size();
        return true;
    }
    frame_bytes_ += piece.size();
    // A file that refuses bytes also ends the decoder's feed with a status other than Ok; the flag
    // tells that apart from a bad frame when the reason is written.
    bool refused = false;
    const compress::FrameDecoder::Status status =
        decoder->feed(piece, [&](std::span<const std::byte> bytes) {
            if (member.fetch->on_chunk(bytes) == net::BodyControl::Stop) {
                refused = true;
                return false;
            }
            written_ += bytes.size();
            return true;
        });
    if (status == compress::FrameDecoder::Status::Ok) return true;
    lose(index, refused ? url_ + ": a file of the pack could not be written"
                        : url_ + ": the frame at " + std::to_string(member.offset) +
                              (status == compress::FrameDecoder::Status::TooLarge
                                   ? " inflates past its file's size"
                                   : " does not decompress"));
    return false;
}

void PackFetch::lose(std::size_t index, std::string why) {
    states_[index] = MemberState::Lost;
    decoders_[index].reset();
    settled_.push_back(Outcome{members_[index].item, false, 0});
    // The first reason is kept; later losses do not replace it.
    if (!failure_) failure_ = std::move(why);
}

// The reason is recorded only if a member was really lost. When on_chunk stops a transfer because
// all its members are in, ended() still words a reason, and it is dropped here.
void PackFetch::lose_unarrived(const Request& request, std::string why) {
    bool lost = false;
    for (const std::size_t index : request.members) {
        MemberState& state = states_[index];
        if (state == MemberState::Arrived || state == MemberState::Lost) continue;
        state = MemberState::Lost;
        settled_.push_back(Outcome{members_[index].item, false, 0});
        lost = true;
    }
    if (lost && !failure_) failure_ = std::move(why);
}

void PackFetch::ended(net::SourcePool::Id id, const net::TransferResult& result) {
    const auto found = std::find_if(requests_.begin(), requests_.end(),
                                    [id](const Request& r) { return r.open && r.transfer == id; });
    // Not one of this pack's transfers, or one that abort() already closed.
    if (found == requests_.end()) return;
    found->open = false;
    --open_requests_;
    network_bytes_ += result.body_bytes;
    // The transfer's own error may not say which pack it was cut from.
    std::string why = result.error.empty() || result.error.find(url_) != std::string::npos
                          ? result.error
                          : url_ + ": " + result.error;
    if (why.empty()) {
        why = result.kind == net::GetResult::Kind::Stopped
                  ? url_ + ": the answer was not the range asked for"
                  : url_ + ": the pack ended before its files did";
    }
    lose_unarrived(*found, std::move(why));
}

std::vector<PackFetch::Outcome> PackFetch::take_settled() {
    std::vector<Outcome> taken;
    // The swap leaves settled_ empty, so each outcome is handed out once.
    taken.swap(settled_);
    return taken;
}

}  // namespace ostrel
