/*
 * Turns one valid index into a list of named byte strings, by cutting or growing a copy or by
 * overwriting integers in its header and records. The little-endian put helpers do the
 * overwriting, at plain byte offsets that must be kept in step with what
 * chunk::write_chunk_index() emits. The cases do not build on each other, since none of them
 * alters the serialised original.
 */
#pragma once

// Chunk indexes broken on purpose, each from a valid one, for the reader's tests and for the
// install run that must fall back to a full download when it meets them.

#include <cstdint>
#include <string>
#include <vector>

#include "chunk/chunk_index.h"

namespace ostrel::testing {

struct HostileIndex {
    const char* name;
    std::string bytes;
};

// Overwrites four bytes, lowest first whatever the host's byte order, so 1U << 20U is stored as 00
// 00 10 00. The bytes must already exist, as nothing here grows the string.
inline void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline void put_u64(std::string& bytes, std::size_t at, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// `valid` must have at least three chunks.
inline std::vector<HostileIndex> hostile_indexes(const chunk::ChunkIndex& valid) {
    using chunk::kIndexHeaderBytes;
    using chunk::kIndexRecordBytes;
    const std::string good = chunk::write_chunk_index(valid);
    const auto with = [&good](auto change) {
        std::string bytes = good;
        change(bytes);
        return bytes;
    };
    const auto record = [](std::size_t i) { return kIndexHeaderBytes + i * kIndexRecordBytes; };
    // Kept so that cases can move length between the first two chunks while the sum stays equal to
    // the file size.
    const std::uint32_t first = valid.chunks[0].length;
    const std::uint32_t second = valid.chunks[1].length;
    return {
        {"empty", ""},
        {"header cut short", good.substr(0, kIndexHeaderBytes - 1)},
        {"last record cut short", good.substr(0, good.size() - 1)},
        {"one byte too many", good + "x"},
        {"wrong magic", with([](std::string& b) { b[0] = 'X'; })},
        {"unknown version", with([](std::string& b) { put_u32(b, 8, 2); })},
        {"reserved bytes set", with([](std::string& b) { b[30] = 1; })},
        {"minimum above average", with([](std::string& b) { put_u32(b, 12, 1U << 20U); })},
        {"maximum beyond the limit", with([](std::string& b) { put_u32(b, 20, 1U << 30U); })},
        {"no mask bits", with([](std::string& b) { b[24] = 0; })},
        {"mask wider than the hash", with([](std::string& b) { b[25] = 64; })},
        {"huge count", with([](std::string& b) { put_u64(b, 48, ~std::uint64_t{0}); })},
        {"count above the limit, body to match",
         [&] {
             // The body is padded with zero bytes to the size that the count implies, so a size
             // comparison passes and the limit itself has to reject it.
             std::string b = good;
             put_u64(b, 48, chunk::kMaxIndexChunks + 1);
             b.resize(kIndexHeaderBytes + (chunk::kMaxIndexChunks + 1) * kIndexRecordBytes, '\0');
             return b;
         }()},
        {"count one short of the records",
         with([&](std::string& b) { put_u64(b, 48, valid.chunks.size() - 1); })},
        {"lengths add up to less than the size",
         with([&](std::string& b) { put_u64(b, 40, valid.file_size + 1); })},
        {"chunks overlap: lengths add up to more than the size",
         with([&](std::string& b) { put_u32(b, record(1), second + 1); })},
        {"zero-length chunk", with([&](std::string& b) {
             // Lengths of 3000 and 5000 become 0 and 8000, so the total still matches the file
             // size.
             put_u32(b, record(0), 0);
             put_u32(b, record(1), first + second);
         })},
        {"chunk below the minimum", with([&](std::string& b) {
             // 100 must lie below the minimum of `valid`; the second chunk takes up the
             // difference.
             put_u32(b, record(0), 100);
             put_u32(b, record(1), first + second - 100);
         })},
        {"chunk above the maximum", with([&](std::string& b) {
             put_u32(b, record(0), first + second);
             put_u32(b, record(1), 0);
         })},
    };
}

}  // namespace ostrel::testing
