#include "chunk/rebuild_plan.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace ostrel::chunk {

namespace {

constexpr std::uint64_t kNotFound = std::numeric_limits<std::uint64_t>::max();

void append(std::vector<Segment>& segments, const Segment& next) {
    if (!segments.empty()) {
        Segment& last = segments.back();
        const bool joins = last.source == next.source && last.offset + last.length == next.offset &&
                           (next.source == Segment::Source::Remote ||
                            last.old_offset + last.length == next.old_offset);
        if (joins) {
            last.length += next.length;
            return;
        }
    }
    segments.push_back(next);
}

// Orders chunk numbers by their chunk's digest and length (the same bytes, for all that matters),
// and compares them with an old chunk.
struct ByDigest {
    const std::vector<ChunkRecord>& chunks;
    static bool less(const ChunkRecord& a, const ChunkRecord& b) {
        return a.sha256 != b.sha256 ? a.sha256 < b.sha256 : a.length < b.length;
    }
    bool operator()(std::uint32_t a, const ChunkRecord& b) const { return less(chunks[a], b); }
    bool operator()(const ChunkRecord& a, std::uint32_t b) const { return less(a, chunks[b]); }
    bool operator()(std::uint32_t a, std::uint32_t b) const { return less(chunks[a], chunks[b]); }
};

}  // namespace

std::vector<Segment> RebuildPlan::from(std::uint64_t offset) const {
    std::vector<Segment> rest;
    for (const Segment& segment : segments) {
        if (segment.offset + segment.length <= offset) continue;
        Segment cut = segment;
        if (cut.offset < offset) {
            const std::uint64_t skip = offset - cut.offset;
            cut.offset += skip;
            cut.length -= skip;
            if (cut.source == Segment::Source::Local) cut.old_offset += skip;
        }
        rest.push_back(cut);
    }
    return rest;
}

PlanResult plan_rebuild(const ChunkIndex& index, const std::filesystem::path& old_file,
                        const std::atomic<bool>* stop) {
    const std::vector<ChunkRecord>& chunks = index.chunks;
    // The new chunks by digest, so each chunk of the old file is looked up in log time.
    std::vector<std::uint32_t> by_digest(chunks.size());
    std::iota(by_digest.begin(), by_digest.end(), 0U);
    std::sort(by_digest.begin(), by_digest.end(), ByDigest{chunks});
    std::vector<std::uint64_t> found(chunks.size(), kNotFound);

    // The first old chunk with a digest serves every new chunk with it, so a group of equal new
    // chunks (a file of zeros) is filled once, at its first match, and never walked again: the
    // plan stays linear however many chunks repeat.
    const ChunkFileResult result = chunk_file(
        old_file, index.params,
        [&](std::uint64_t offset, const ChunkRecord& old_chunk) {
            auto [first, last] =
                std::equal_range(by_digest.begin(), by_digest.end(), old_chunk, ByDigest{chunks});
            if (first == last || found[*first] != kNotFound) return;
            for (; first != last; ++first) found[*first] = offset;
        },
        WholeDigest::Skip, stop);
    PlanResult planned;
    if (result.kind != ChunkFileResult::Kind::Done) {
        planned.failure = result.kind == ChunkFileResult::Kind::Stopped
                              ? PlanFailure::Stopped
                              : PlanFailure::OldFileUnreadable;
        return planned;
    }

    RebuildPlan plan;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        Segment segment;
        segment.offset = offset;
        segment.length = chunks[i].length;
        if (found[i] != kNotFound) {
            segment.source = Segment::Source::Local;
            segment.old_offset = found[i];
            plan.local_bytes += segment.length;
        } else {
            plan.remote_bytes += segment.length;
        }
        append(plan.segments, segment);
        offset += chunks[i].length;
    }
    planned.plan = std::move(plan);
    return planned;
}

}  // namespace ostrel::chunk
