#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chunk/chunk_file.h"
#include "chunk/chunker.h"

namespace ostrel::chunk {

// The chunks of one published file, in file order. The binary form is described in
// docs/chunk-index.md.
struct ChunkIndex {
    Params params;
    std::uint64_t file_size = 0;
    std::vector<ChunkRecord> chunks;
    bool operator==(const ChunkIndex&) const = default;
};

inline constexpr char kIndexMagic[8] = {'O', 'S', 'T', 'R', 'C', 'H', 'N', 'K'};
inline constexpr std::uint32_t kIndexVersion = 1;
inline constexpr std::size_t kIndexHeaderBytes = 56;
inline constexpr std::size_t kIndexRecordBytes = 36;
// 2^20 chunks: a file of 64 GiB at the average chunk size, or of 16 GiB even if every chunk had
// the minimum size. Nothing real needs more, and it caps what a reader holds at 36 MiB.
inline constexpr std::uint64_t kMaxIndexChunks = 1U << 20U;
inline constexpr std::size_t kMaxIndexBytes =
    kIndexHeaderBytes + kMaxIndexChunks * kIndexRecordBytes;

// The file name an index is published under, beside the file it describes.
inline constexpr const char* kIndexSuffix = ".chunks";

std::string write_chunk_index(const ChunkIndex& index);

// Reads an index, refusing anything that is not exactly what write_chunk_index makes of a
// possible file: a wrong magic or version, unusable parameters, a count above the limit, a body
// that is not exactly as long as the count says, a chunk shorter than the minimum (the last one
// excepted) or longer than the maximum, or lengths that do not add up to the file size.
std::optional<ChunkIndex> read_chunk_index(std::span<const std::byte> bytes);

// Chunks a file into an index with the given parameters and hashes it whole, in one read; nullopt
// when it cannot be read. A file that needs more chunks than an index may hold gets no index.
struct IndexedFile {
    std::optional<ChunkIndex> index;
    std::uint64_t size = 0;
    std::string sha256_hex;
};
std::optional<IndexedFile> index_file(const std::filesystem::path& path,
                                      const Params& params = kDefaultParams);

}  // namespace ostrel::chunk
