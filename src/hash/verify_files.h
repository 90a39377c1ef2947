#pragma once

#include <filesystem>
#include <span>
#include <string>

namespace ostrel {

class VerifiedCache;

struct FileToVerify {
    std::filesystem::path path;
    std::string sha256;  // expected, lower case
};

// One hashing thread per core this process may run on, at least one and at most eight.
unsigned hashing_threads();

// Whether every file's SHA-256 is the expected one. A file that is missing, unreadable or not a
// regular file does not match. Digests the cache holds for unchanged files are taken from it; the
// others are hashed on up to `threads` threads at once, one whole file per thread, the biggest
// first. The first mismatch found, wherever it is in the list, ends the work: the files being
// hashed stop at their next block and the rest are never opened. Every file hashed is remembered
// in the cache. Without a cache every file is hashed.
bool all_files_match(std::span<const FileToVerify> files, VerifiedCache* cache, unsigned threads);

}  // namespace ostrel
