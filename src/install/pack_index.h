#pragma once

// The pack index of a release: which small asset lies where in which pack file. A pack is the
// plain concatenation of its files in the manifest's order, so any one of them is a byte range of
// the pack and every one still answers to its own SHA-256 in the manifest. The format is in
// docs/pack-index.md.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/manifest.h"

namespace ostrel {

inline constexpr std::string_view kPackIndexHeader = "ostrel-pack-index 1";
// An index larger than this is refused unread, as a manifest is.
inline constexpr std::size_t kMaxPackIndexBytes = 64U * 1024U * 1024U;

struct PackMember {
    std::string file;  // the asset's name, as in the manifest
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool operator==(const PackMember&) const = default;
};

struct Pack {
    std::string name;  // the pack file, beside the index
    std::uint64_t size = 0;
    std::vector<PackMember> members;  // by offset
    bool operator==(const Pack&) const = default;
};

struct PackIndex {
    std::vector<Pack> packs;
    bool operator==(const PackIndex&) const = default;
};

std::string write_pack_index(const PackIndex& index);

// Reads an index; nullopt, with `problem` set, on any break of the format.
std::optional<PackIndex> read_pack_index(std::string_view text, std::string& problem);

// Why the index cannot be trusted with these assets, or nullopt: every member must name an asset
// of the same size and lie inside its pack, after the member before it; no asset may lie in two
// places. A lying index is refused as a whole.
std::optional<std::string> pack_index_problem(const PackIndex& index,
                                              const std::vector<Channel>& assets);

// A pack's name: letters, digits, '.', '_' and '-', not starting with '.'. It goes into a URL
// beside the index and must not leave the index's directory.
bool is_valid_pack_name(std::string_view name);

// The URL of a file named relative to the directory of `index_url`.
std::string beside(const std::string& index_url, std::string_view name);

}  // namespace ostrel
