#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "chunk/chunk_index.h"

namespace ostrel::chunk {

// One stretch of the new file, in order: bytes copied from the old file, or a byte range to ask
// the server for.
struct Segment {
    enum class Source { Local, Remote };
    Source source = Source::Remote;
    std::uint64_t offset = 0;  // in the new file
    std::uint64_t length = 0;
    std::uint64_t old_offset = 0;  // Local only: where the bytes sit in the old file
    bool operator==(const Segment&) const = default;
};

// How to build a new file from an old one and the server. Adjacent chunks from the same source
// form one segment (local ones only when they also follow each other in the old file), so an
// unchanged stretch is one copy and a changed one is one range request.
struct RebuildPlan {
    std::vector<Segment> segments;
    std::uint64_t local_bytes = 0;
    std::uint64_t remote_bytes = 0;

    // The segments from `offset` of the new file on, the first one cut to start there: what is
    // left to do when the first `offset` bytes were already written.
    std::vector<Segment> from(std::uint64_t offset) const;
};

enum class PlanFailure { OldFileUnreadable, Stopped };

struct PlanResult {
    std::optional<RebuildPlan> plan;
    PlanFailure failure = PlanFailure::OldFileUnreadable;  // when there is no plan
};

// Chunks `old_file` with the index's own parameters and finds every chunk of the new file that it
// already holds. Memory stays bounded by the index, whatever the old file's size: only the new
// chunks' positions are kept, never a map of the old file.
PlanResult plan_rebuild(const ChunkIndex& index, const std::filesystem::path& old_file,
                        const std::atomic<bool>* stop = nullptr);

}  // namespace ostrel::chunk
