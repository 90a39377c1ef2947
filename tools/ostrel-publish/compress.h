#pragma once

// The compressed form published beside a file: `<name>.zst`, a run of independent zstd frames,
// and for a file with a chunk index `<name>.zst.frames`, the table that says which chunks each
// frame holds (docs/compressed-form.md).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "chunk/chunk_index.h"
#include "hash/sha256.h"

namespace ostrel::publish {

// Level 3 compresses a gigabyte in seconds per core and keeps most of what higher levels gain on
// game data; --level trades publish time for bytes.
inline constexpr int kDefaultLevel = 3;
// A compressed form that saves less than this share of the file is not published: the launcher
// would spend a request's worth of work on it for nothing.
inline constexpr std::uint64_t kMinSavingPercent = 5;

struct Compression {
    bool enabled = true;
    int level = kDefaultLevel;
    unsigned threads = 0;  // 0: one per core
};

struct CompressedForm {
    std::string zst;  // names beside the file
    std::uint64_t size = 0;
    std::string sha256;
    std::optional<std::string> frames{};
    std::optional<std::string> frames_sha256{};
};

// The chunks, by digest, that the live release's file of the same name holds: a launcher updating
// from that release already has them.
using KnownChunks = std::set<Sha256Digest>;

struct Layout;

// The chunks of each file of the release live in `layout`, client builds by platform and assets by
// name, for the files whose index can be read (from the store, or else the live tree) and matches
// its digest. Empty when nothing is live: a first release is cut as if it had no predecessor.
struct LiveChunks {
    std::map<std::string, KnownChunks> builds;
    std::map<std::string, KnownChunks> assets;
};
LiveChunks live_chunks(const Layout& layout);

// Compresses `source` (the copy about to be renamed to `destination`) into `<destination>.zst`,
// frames aligned to `index`'s chunks when there is one, and puts it (and its frame table) in
// place when it saves enough; nothing otherwise. With `previous`, no frame mixes chunks it holds
// with new ones (compress::plan_frames_against). Throws std::filesystem::filesystem_error when a
// file cannot be read or written.
std::optional<CompressedForm> write_compressed_form(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination,
                                                    const chunk::ChunkIndex* index,
                                                    const Compression& options,
                                                    const KnownChunks* previous = nullptr);

// A published name that a compressed form of another would overwrite, as a refusal; `names` are
// the served names of one tree.
std::optional<std::string> compressed_clash(const std::map<std::string, bool>& names);

}  // namespace ostrel::publish
