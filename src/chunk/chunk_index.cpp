/*
 * Turns a file's chunk list into a compact binary index and back, and builds such an index from a
 * file on disk. The writer and the reader share one fixed little-endian layout: a header, then one
 * record per chunk holding its length and digest. Reading accepts a buffer only if its header,
 * size and chunk lengths all agree, while building leaves the cutting and hashing to chunk_file
 * and collects the records it delivers.
 */
#include "chunk/chunk_index.h"

#include <algorithm>
#include <cstring>

namespace ostrel::chunk {

namespace {

// Lowest byte first whatever the host's byte order: 0x0102 in 4 bytes becomes 02 01 00 00. `bytes`
// may be at most 8, or the shift would exceed the value's width.
void put_le(std::string& out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8U * i)) & 0xFFU));
    }
}

std::uint64_t get_le(std::span<const std::byte> bytes, std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Widened before the shift, since a std::byte shifted by 8 or more would lose all its
        // bits.
        value |= static_cast<std::uint64_t>(bytes[at + i]) << (8U * i);
    }
    return value;
}

}  // namespace

std::string write_chunk_index(const ChunkIndex& index) {
    std::string out;
    out.reserve(kIndexHeaderBytes + index.chunks.size() * kIndexRecordBytes);
    out.append(kIndexMagic, sizeof kIndexMagic);
    // The order and widths here fix the offsets read_chunk_index uses, so both must change
    // together.
    put_le(out, kIndexVersion, 4);
    put_le(out, index.params.min_size, 4);
    put_le(out, index.params.avg_size, 4);
    put_le(out, index.params.max_size, 4);
    put_le(out, index.params.small_mask_bits, 1);
    put_le(out, index.params.large_mask_bits, 1);
    put_le(out, 0, 6);  // reserved
    put_le(out, index.params.gear_seed, 8);
    put_le(out, index.file_size, 8);
    put_le(out, index.chunks.size(), 8);
    for (const ChunkRecord& chunk : index.chunks) {
        put_le(out, chunk.length, 4);
        out.append(reinterpret_cast<const char*>(chunk.sha256.data()), chunk.sha256.size());
    }
    return out;
}

std::optional<ChunkIndex> read_chunk_index(std::span<const std::byte> bytes) {
    // Comes first so that every fixed header offset read below lies inside the buffer.
    if (bytes.size() < kIndexHeaderBytes || bytes.size() > kMaxIndexBytes) return std::nullopt;
    if (std::memcmp(bytes.data(), kIndexMagic, sizeof kIndexMagic) != 0) return std::nullopt;
    if (get_le(bytes, 8, 4) != kIndexVersion) return std::nullopt;
    if (get_le(bytes, 26, 6) != 0) return std::nullopt;

    ChunkIndex index;
    index.params.min_size = static_cast<std::uint32_t>(get_le(bytes, 12, 4));
    index.params.avg_size = static_cast<std::uint32_t>(get_le(bytes, 16, 4));
    index.params.max_size = static_cast<std::uint32_t>(get_le(bytes, 20, 4));
    index.params.small_mask_bits = static_cast<std::uint8_t>(get_le(bytes, 24, 1));
    index.params.large_mask_bits = static_cast<std::uint8_t>(get_le(bytes, 25, 1));
    index.params.gear_seed = get_le(bytes, 32, 8);
    index.file_size = get_le(bytes, 40, 8);
    const std::uint64_t count = get_le(bytes, 48, 8);
    if (!params_are_usable(index.params)) return std::nullopt;
    // The count is checked against the limit before it is multiplied, so nothing can overflow.
    if (count > kMaxIndexChunks) return std::nullopt;
    // An exact match refuses both a truncated list and trailing bytes, and keeps the record reads
    // in bounds.
    if (bytes.size() != kIndexHeaderBytes + count * kIndexRecordBytes) return std::nullopt;

    index.chunks.resize(count);
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t at = kIndexHeaderBytes + i * kIndexRecordBytes;
        ChunkRecord& chunk = index.chunks[i];
        chunk.length = static_cast<std::uint32_t>(get_le(bytes, at, 4));
        const bool last = i + 1 == count;
        if (chunk.length == 0 || chunk.length > index.params.max_size) return std::nullopt;
        // Only the last chunk may fall below min_size, because the file can end anywhere.
        if (!last && chunk.length < index.params.min_size) return std::nullopt;
        std::memcpy(chunk.sha256.data(), bytes.data() + at + 4, chunk.sha256.size());
        total += chunk.length;  // at most 2^20 lengths below 2^25: no overflow
    }
    // With no chunks the total stays 0, so only a file_size of 0 passes.
    if (total != index.file_size) return std::nullopt;
    return index;
}

std::optional<IndexedFile> index_file(const std::filesystem::path& path, const Params& params) {
    ChunkIndex index;
    index.params = params;
    bool too_many = false;
    const ChunkFileResult result = chunk_file(
        path, params,
        [&](std::uint64_t /*offset*/, const ChunkRecord& chunk) {
            if (index.chunks.size() >= kMaxIndexChunks) {
                // Further chunks are dropped but the pass goes on, as the size and whole digest
                // are still wanted; the result then carries no index.
                too_many = true;
                return;
            }
            index.chunks.push_back(chunk);
        },
        WholeDigest::Compute);
    if (result.kind != ChunkFileResult::Kind::Done) return std::nullopt;
    IndexedFile indexed;
    indexed.size = result.size;
    indexed.sha256_hex = result.sha256_hex;
    if (!too_many) {
        index.file_size = result.size;
        indexed.index = std::move(index);
    }
    return indexed;
}

}  // namespace ostrel::chunk
