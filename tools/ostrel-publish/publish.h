#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compress.h"
#include "pack.h"
#include "sign.h"

namespace ostrel::publish {

// Files of at least this size are published with a chunk index beside them, so a launcher that
// has an older copy fetches only the chunks that changed.
inline constexpr std::uint64_t kChunkIndexFrom = 1U << 20U;

// Every name the published layout writes at downloads/ itself, now or in a store it grows into
// (content-addressed objects under downloads/objects/): a client build of one of these names would
// overwrite it or be overwritten. A new top-level name of the layout joins this list.
inline constexpr std::array<std::string_view, 6> kLayoutNames = {
    "manifest.json", "manifest.json.minisig", "assets", "releases", "packs", "objects"};

// The highest sequence a release may carry: every JSON reader keeps whole numbers exact up to
// here, and the UNIX time the default starts from leaves room below it for any number of releases.
// One at the top of uint64 would make the next default wrap below it.
inline constexpr std::uint64_t kMaxSequence = (std::uint64_t{1} << 53U) - 1;

enum class ChunkIndexes { Write, Skip };
enum class HiddenFiles { Leave, Include };
// Files editors and file managers leave beside the real ones (see is_leftover).
enum class Leftovers { Leave, Include };
// Whether an unsigned release may replace a signed live one, which launchers built with the key
// then refuse.
enum class UnsignedOverSigned { Refuse, Allow };
// Whether a version already live may be published again with other files.
enum class SameVersion { Refuse, Replace };
enum class Mode { Publish, DryRun };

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
    Packs packs = Packs::Write;
    HiddenFiles hidden = HiddenFiles::Leave;
    Leftovers leftovers = Leftovers::Leave;
    UnsignedOverSigned unsigned_over_signed = UnsignedOverSigned::Refuse;
    SameVersion same_version = SameVersion::Refuse;
    Mode mode = Mode::Publish;
    // A compressed form beside each file where it saves enough (compress.h).
    Compression compression{};
    // Base URLs of mirrors serving copies of <out>/downloads/, named in the manifest's `mirrors`
    // key for launchers to fetch from as well as from the update server.
    std::vector<std::string> mirrors;

    // Signed releases.
    // Grows with every release; 0 takes the UNIX time, or one more than the highest sequence the
    // release directory has seen when that is higher.
    std::uint64_t sequence = 0;
    std::optional<std::int64_t> expires;            // UNIX seconds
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

// Whether a file or folder name is one that an editor, a file manager or the system leaves
// behind: backups (`name~`, `*.bak`), swap and autosave files (`*.swp`, `#name#`, `.#name`) and
// folder settings (`Thumbs.db`, `desktop.ini`, `.DS_Store`, `._name`).
bool is_leftover(std::string_view file_name);

// Lays out the release's tree: each build, assets/<path> for each asset, a `<name>.chunks` index
// beside each of them from kChunkIndexFrom bytes on, manifest.json and, with a signing key,
// manifest.json.minisig; then makes it the live <out>/downloads in one switch (see history.h).
// With Mode::DryRun nothing is written to <out>: what would change is printed as `diff` prints it.
Outcome publish_release(const Options& options);

// Writes `text` as <dir>/manifest.json, and with `key` its signature beside it first, each
// through a temporary file and a rename. Throws filesystem_error.
void write_manifest_into(const std::filesystem::path& dir, const std::string& text,
                         const SecretKey* key);

// `seconds` (UNIX time) as an RFC 3339 UTC text, "2030-01-31T12:00:00Z".
std::string rfc3339_utc(std::int64_t seconds);

}  // namespace ostrel::publish
