#pragma once

// What the parts of `ostrel-publish verify` share: the files a manifest names, the run's deadline,
// and where the release's bytes are read from. Only verify's own files include this.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/http.h"
#include "update/manifest.h"
#include "update/signature.h"

namespace ostrel::publish::verify_detail {

// One file the manifest names: how the launcher reaches it below downloads/, and what it must be.
struct Expected {
    std::string name;  // "ostrel-client-2.3.0" for a build, "assets/{file}" for an asset
    std::string path;  // below {source}/downloads/
    std::string sha256;
    std::uint64_t size = 0;
    // The chunk index the record names, below {source}/downloads/ like the file, and its digest.
    std::optional<std::string> chunks_path{};
    std::optional<std::string> chunks_sha256{};
    // The compressed form and its frame table, when the record names them.
    std::optional<std::string> zst_path{};
    std::optional<std::uint64_t> zst_size{};
    std::optional<std::string> zst_sha256{};
    std::optional<std::string> frames_path{};
    std::optional<std::string> frames_sha256{};
};

// What the launcher would make of a record's chunk keys: the index's path below downloads/, or
// the problem that keeps it from being used (it then downloads the file whole, so the release
// still works, but not as published).
struct IndexName {
    std::optional<std::string> path;
    std::optional<std::string> problem;
};

IndexName index_name(const std::string& name, const std::string& file_path, const Channel& record);

using Clock = std::chrono::steady_clock;

// When the whole run must end, and the --timeout that set it, for the message.
struct Deadline {
    Clock::time_point at;
    std::chrono::seconds limit;

    bool passed() const { return Clock::now() >= at; }
    std::string message() const {
        return "not read to the end within the --timeout of " + std::to_string(limit.count()) +
               " s";
    }
};

std::string size_problem(const Expected& file, std::uint64_t got);
std::string digest_problem(const std::string& name, const std::string& got,
                           const std::string& wanted);

// Where a release's bytes come from: a live server or a published directory.
class Source {
  public:
    Source(const std::string& source, const Deadline& deadline);

    // Streams downloads/`path` into `take` (which may stop it); the error text, or nullopt.
    std::optional<std::string> read(const std::string& path,
                                    const std::function<bool(std::span<const std::byte>)>& take);

    // The whole of downloads/`path` when it is at most `cap` bytes long.
    struct Whole {
        std::string bytes;
        std::optional<std::string> error;
        bool too_big = false;
    };
    Whole read_whole(const std::string& path, std::size_t cap);

    bool is_server() const { return http_.has_value(); }

    // A published file's size, read before its bytes so that a longer file is told by its size;
    // nullopt for a server (its answer is read instead) or a file that cannot be looked at.
    std::optional<std::uint64_t> size_on_disk(const std::string& path) const;

  private:
    std::string source_;
    Deadline deadline_;
    std::optional<net::HttpClient> http_;
};

// The manifest's body, or the problem line that says why there is none.
struct ManifestBody {
    std::optional<std::string> body;
    std::string problem;
};

ManifestBody fetch_manifest(const std::string& source, const Deadline& deadline);

// The compressed form's names below downloads/, as the launcher joins them to the file's URL.
void add_compressed_names(Expected& file, const Channel& record,
                          std::vector<std::string>& problems);

// The file's size and SHA-256, its chunk index and its compressed form, as the launcher meets them.
std::vector<std::string> check_file(Source& source, const Expected& file);

// The signature over the manifest's exact bytes, and what a launcher holding `key` would refuse
// in the manifest besides. A missing sequence is refused by every launcher that accepted a release
// before, so it counts too.
void check_signature(const std::string& source, const Deadline& deadline, const std::string& body,
                     const Manifest& manifest, const PublicKey& key,
                     std::vector<std::string>& problems);

// The release's pack indexes, packs and compressed packs, as a launcher meets them.
void check_packs(const std::string& source, const Deadline& deadline, const Manifest& manifest,
                 std::vector<std::string>& problems);

}  // namespace ostrel::publish::verify_detail
