#pragma once

// The pack index of a release: which small asset lies where in which pack file. A pack is the
// plain concatenation of its files in the manifest's order, so any one of them is a byte range of
// the pack and every one still answers to its own SHA-256 in the manifest. Version 2 of the index
// also names a compressed copy of each pack in which every member is a zstd frame of its own, so
// that a member can still be fetched and decompressed alone. The format is in docs/pack-index.md.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/manifest.h"

namespace ostrel {

inline constexpr std::string_view kPackIndexHeader = "ostrel-pack-index 1";
// Launchers that read only version 1 refuse this header, so version 2 is published beside the
// version 1 index under a manifest key of its own.
inline constexpr std::string_view kCompressedPackIndexHeader = "ostrel-pack-index 2";
// An index larger than this is refused unread, as a manifest is.
inline constexpr std::size_t kMaxPackIndexBytes = 64U * 1024U * 1024U;

struct PackMember {
    std::string file;  // the asset's name, as in the manifest
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    // Version 2: the member's frame in the compressed pack.
    std::uint64_t zst_offset = 0;
    std::uint64_t zst_size = 0;
    bool operator==(const PackMember&) const = default;
};

struct Pack {
    std::string name;  // the pack file, beside the index
    std::uint64_t size = 0;
    std::vector<PackMember> members;  // by offset
    // Version 2: the raw pack's digest and its compressed copy, beside the index.
    std::string sha256{};
    std::string zst_name{};
    std::uint64_t zst_size = 0;
    std::string zst_sha256{};
    bool operator==(const Pack&) const = default;
};

struct PackIndex {
    std::vector<Pack> packs;
    bool compressed = false;  // read from, or to be written as, version 2
    bool operator==(const PackIndex&) const = default;
};

// Writes version 2 when `index.compressed`, version 1 otherwise.
std::string write_pack_index(const PackIndex& index);

// Reads an index of either version; nullopt, with `problem` set, on any break of the format.
std::optional<PackIndex> read_pack_index(std::string_view text, std::string& problem);

// Why the index cannot be trusted with these assets, or nullopt: every member must name an asset
// of the same size and lie inside its pack, after the member before it; no asset may lie in two
// places. In version 2 each member's frame must be non-empty, lie inside the compressed pack and
// after the frame before it. A lying index is refused as a whole.
std::optional<std::string> pack_index_problem(const PackIndex& index,
                                              const std::vector<Channel>& assets);

// A pack's name: letters, digits, '.', '_' and '-', not starting with '.'. It goes into a URL
// beside the index and must not leave the index's directory.
bool is_valid_pack_name(std::string_view name);

// The URL of a file named relative to the directory of `index_url`.
std::string beside(const std::string& index_url, std::string_view name);

}  // namespace ostrel
