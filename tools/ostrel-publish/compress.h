#pragma once

// The compressed form published beside a file: `<name>.zst`, a run of independent zstd frames,
// and for a file with a chunk index `<name>.zst.frames`, the table that says which chunks each
// frame holds (docs/compressed-form.md).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "chunk/chunk_index.h"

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

// Compresses `source` (the copy about to be renamed to `destination`) into `<destination>.zst`,
// frames aligned to `index`'s chunks when there is one, and puts it (and its frame table) in
// place when it saves enough; nothing otherwise. Throws std::filesystem::filesystem_error when a
// file cannot be read or written.
std::optional<CompressedForm> write_compressed_form(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination,
                                                    const chunk::ChunkIndex* index,
                                                    const Compression& options);

// A published name that a compressed form of another would overwrite, as a refusal; `names` are
// the served names of one tree.
std::optional<std::string> compressed_clash(const std::map<std::string, bool>& names);

}  // namespace ostrel::publish
