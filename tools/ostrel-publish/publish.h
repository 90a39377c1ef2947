#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sign.h"

namespace ostrel::publish {

// Files of at least this size are published with a chunk index beside them, so a launcher that
// has an older copy fetches only the chunks that changed.
inline constexpr std::uint64_t kChunkIndexFrom = 1U << 20U;

enum class ChunkIndexes { Write, Skip };

struct Options {
    std::string version;
    // Platform name and the build to publish for it, in the order given.
    std::vector<std::pair<std::string, std::filesystem::path>> clients;
    std::optional<std::filesystem::path> assets;
    // A launcher build, published as downloads/ostrel-loader-{version}-linux-x64 and named in the
    // manifest's `loader` key, its version read from its --version.
    std::optional<std::filesystem::path> loader;
    std::filesystem::path out;
    ChunkIndexes chunk_indexes = ChunkIndexes::Write;

    // Signed releases.
    std::uint64_t sequence = 0;           // grows with every release; 0 leaves the key out
    std::optional<std::int64_t> expires;  // UNIX seconds
    std::optional<std::filesystem::path> sign_key;  // a minisign secret key
    PasswordSource password;                        // for an encrypted sign_key
};

struct Outcome {
    bool ok = false;
    std::string message;  // what went wrong, or a one-line summary of what was published
};

// Why a file name could not be published as it stands, or nullopt when it can. The launcher puts
// names into download URLs verbatim and refuses asset paths that could leave its assets directory.
std::optional<std::string> unpublishable_asset_name(std::string_view relative_path);

// Lays out <out>/downloads: each build, assets/<path> for each asset, a `<name>.chunks` index
// beside each of them from kChunkIndexFrom bytes on, and manifest.json last. With a signing key,
// manifest.json.minisig is in place before the manifest it signs appears.
Outcome publish_release(const Options& options);

// `seconds` (UNIX time) as an RFC 3339 UTC text, "2030-01-31T12:00:00Z".
std::string rfc3339_utc(std::int64_t seconds);

}  // namespace ostrel::publish
