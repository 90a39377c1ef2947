#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "update/manifest_text.h"

namespace ostrel {

inline constexpr std::string_view kPlatform = "linux-x64";

// One file of a release: a platform build of the client, or an asset.
struct Channel {
    std::string file;
    std::string sha256;
    std::uint64_t size = 0;
    // Optional, object form only: the file's chunk index, named relative to the directory of the
    // file's own URL, and the index's SHA-256. Older readers skip both as unknown keys.
    std::optional<std::string> chunks{};
    std::optional<std::string> chunks_sha256{};
    // Optional, object form only: the file's compressed form (a run of independent zstd frames,
    // see docs/compressed-form.md), named like the index, with its size and SHA-256; and for a
    // file with an index, the table of its frames and the table's SHA-256. The raw file stays
    // at its own URL for older readers and as the fallback.
    std::optional<std::string> zst{};
    std::optional<std::uint64_t> zst_size{};
    std::optional<std::string> zst_sha256{};
    std::optional<std::string> zst_frames{};
    std::optional<std::string> zst_frames_sha256{};
    bool operator==(const Channel&) const = default;
};

// The launcher build a release ships beside its client (the optional top-level key `loader`): the
// version its `--version` prints and the file, like a client build's.
struct LoaderBuild {
    std::string version;
    Channel build;
    bool operator==(const LoaderBuild&) const = default;
};

struct Manifest {
    std::string version;
    std::unordered_map<std::string, Channel> channels;
    std::vector<Channel> assets;
    // Signed releases: a number that grows with every release, and the moment (UNIX seconds) from
    // which the release may no longer be installed. Only a launcher with a release key uses them.
    std::optional<std::uint64_t> sequence;
    std::optional<std::int64_t> expires;
    // Optional, object form only: the release's pack index (where its small files lie in larger
    // pack files), named relative to downloads/, and the index's SHA-256. Older readers skip both.
    std::optional<std::string> packs{};
    std::optional<std::string> packs_sha256{};
    // Optional, object form only: the compressed packs' index (version 2, which also names the
    // raw packs), read only by launchers that know it; older ones keep to `packs`.
    std::optional<std::string> zst_packs{};
    std::optional<std::string> zst_packs_sha256{};
    // Older launchers skip it as an unknown key.
    std::optional<LoaderBuild> loader{};
    // Optional: "objects" when every file, form, index and pack the manifest names is also
    // published under its content-addressed name (update/object_layout.h). Older readers skip it
    // and keep to the files' own URLs, which stay published.
    std::optional<std::string> objects{};
    // Optional: base URLs of mirrors that serve the same downloads/ tree as the update server, in
    // the form of OSTREL_UPDATE_URL. Read as written; only those is_mirror_url accepts are used.
    std::vector<std::string> mirrors{};
    bool operator==(const Manifest&) const = default;
};

// A body larger than this is refused unread: a hostile or broken server must not be able to make
// the launcher buffer an endless response.
inline constexpr std::size_t kMaxManifestBytes = 64U * 1024U * 1024U;

// Reads a manifest body. Any break of the reading rules gives nullopt; nothing of a partly read
// manifest survives.
std::optional<Manifest> read_manifest(std::string_view body);

// The same, every body read by the general JSON reader: read_manifest takes a faster way through
// plainly written bodies, and must always agree with this.
std::optional<Manifest> read_manifest_general(std::string_view body);

// The build of this platform, matched byte for byte.
const Channel* find_platform_build(const Manifest& manifest);

// The size of the whole release in MiB, already-installed files included.
float download_size_mib(const Manifest& manifest);

}  // namespace ostrel
