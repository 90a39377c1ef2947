#pragma once

#include <filesystem>
#include <span>
#include <string_view>

namespace ostrel {

class VerifiedCache;

// A file named by its path below a root (for example "assets/music/theme.ogg"), with the digest
// it must have in hexadecimal, in either case.
struct FileToVerify {
    std::string_view relative;
    std::string_view sha256;
};

// One hashing thread per core this process may run on, at least one and at most eight.
unsigned hashing_threads();

// Whether every file below `root` has its expected SHA-256. A file that is missing, unreadable or
// not a regular file (links are followed) does not match. Digests the cache holds for unchanged
// files are taken from it (without another look at the files its check_identities confirmed); the
// others are hashed on up to `threads` threads at once, one whole file per thread, the biggest
// first. The first mismatch found, wherever it is in the list, ends the work: the files being
// hashed stop at their next block and the rest are never opened. Every file hashed is remembered in
// the cache. Without a cache every file is hashed.
bool all_files_match(const std::filesystem::path& root, std::span<const FileToVerify> files,
                     VerifiedCache* cache, unsigned threads);

}  // namespace ostrel
