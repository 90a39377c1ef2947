#pragma once

// Packs: the small assets of a release, concatenated in the manifest's order into files of a few
// MiB, and an index of where each lies (docs/pack-index.md). A launcher that needs many small
// files fetches a pack, or ranges of it, instead of one request per file; the files stay
// published on their own too, for older launchers and for the launcher's fallback.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "compress.h"

namespace ostrel::publish {

// Files below this size go into packs. At 40 ms round trip and 100 Mbit/s a request costs as much
// time as half a megabyte on the line, so files well under that are dominated by their request.
inline constexpr std::uint64_t kPackBelow = 256U * 1024U;
// A pack is closed once it holds this much: large enough that its request is cheap beside its
// bytes, small enough that a launcher needing a few of its files asks for ranges.
inline constexpr std::uint64_t kPackTarget = 2U * 1024U * 1024U;

enum class Packs { Write, Skip };

struct PackSource {
    std::string name;            // the asset's name in the manifest
    std::filesystem::path file;  // the served copy, whose digest the manifest gives
    std::uint64_t size = 0;
};

struct PublishedPacks {
    std::string index;  // relative to downloads/
    std::string index_sha256;
    std::size_t packs = 0;
    std::size_t files = 0;
    // The compressed packs' index (version 2), when compression is on.
    std::optional<std::string> zst_index{};
    std::optional<std::string> zst_index_sha256{};
};

// Writes the packs of the small files among `assets` (in the order given) and their index below
// `downloads`/packs, each file named by its content; nullopt when fewer than two files are small
// enough to be worth a pack. Throws std::filesystem::filesystem_error when a file cannot be read
// or written. With `compression` enabled each pack also gets a compressed copy, every member a
// zstd frame of its own, described by an index of version 2 beside the first.
std::optional<PublishedPacks> write_packs(const std::filesystem::path& downloads,
                                          const std::vector<PackSource>& assets,
                                          const Compression& compression);

}  // namespace ostrel::publish
