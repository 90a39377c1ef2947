#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "chunk/chunker.h"
#include "hash/sha256.h"

namespace ostrel::chunk {

struct ChunkRecord {
    std::uint32_t length = 0;
    Sha256Digest sha256{};
    bool operator==(const ChunkRecord&) const = default;
};

// Called in file order, on the calling thread, once per chunk.
using ChunkVisitor = std::function<void(std::uint64_t offset, const ChunkRecord& chunk)>;

enum class WholeDigest { Skip, Compute };

struct ChunkFileResult {
    enum class Kind { Done, OpenFailed, ReadFailed, Stopped };
    Kind kind = Kind::Done;
    std::uint64_t size = 0;
    std::string sha256_hex;  // the whole file's digest, with WholeDigest::Compute
    int error = 0;           // errno for OpenFailed (EINVAL: not a regular file) and ReadFailed
};

// Chunks a file and hashes every chunk in one read of the file. Large files are read, cut and
// hashed on several threads at once, so chunking costs no more time than hashing alone; memory
// stays at a few blocks of 8 MiB whatever the file's size. `stop` is polled between blocks and
// every thousand chunks visited.
ChunkFileResult chunk_file(const std::filesystem::path& path, const Params& params,
                           const ChunkVisitor& visit, WholeDigest whole = WholeDigest::Skip,
                           const std::atomic<bool>* stop = nullptr);

}  // namespace ostrel::chunk
