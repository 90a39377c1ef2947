#pragma once

// What an update costs players before it ships: the files a release adds, changes and removes
// against another, and the bytes a launcher holding the older release moves to install the newer.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::publish {

// One side of a comparison: a published directory (its downloads/ below it), a tree that holds a
// manifest.json of its own, or a base URL. Files of a server are fetched when first needed.
class ReleaseFiles {
  public:
    // nullopt, with `problem`, when no manifest can be read there.
    static std::unique_ptr<ReleaseFiles> open(const std::string& source, std::string& problem);
    // A tree laid out but not published, with its manifest given.
    static std::unique_ptr<ReleaseFiles> staged(const std::filesystem::path& tree,
                                                std::string manifest_text);
    ~ReleaseFiles();
    ReleaseFiles(const ReleaseFiles&) = delete;
    ReleaseFiles& operator=(const ReleaseFiles&) = delete;

    const std::string& manifest_text() const { return manifest_; }
    bool is_signed();
    // downloads/`path` as a local file, fetched first from a server; nullopt when it cannot be had
    // or is longer than `cap` bytes (`too_big` then set, when given).
    std::optional<std::filesystem::path> local(const std::string& path,
                                               std::uint64_t cap = UINT64_MAX,
                                               bool* too_big = nullptr);

  private:
    ReleaseFiles() = default;
    std::string source_;          // a base URL, or empty
    std::filesystem::path tree_;  // local: the downloads directory; URL: fetched copies
    // For a release in a publish history, which keeps its manifest only: the store that holds its
    // files by digest, and the digest of each file it names (read when first needed).
    std::filesystem::path store_;
    std::optional<std::map<std::string, std::string>> stored_digests_;
    bool fetched_copies_ = false;  // tree_ is a scratch directory of this object
    std::string manifest_;
};

// The lines `diff` prints for the update from `old_release` to `new_release` (added, changed,
// removed, then `players on {old version} download {N} bytes`), or the problem.
std::optional<std::string> describe_update(ReleaseFiles& old_release, ReleaseFiles& new_release,
                                           std::string& report);

// The same against whatever is at `old_source` (nothing published there counts as an empty
// release), for a staged tree holding the new release.
std::optional<std::string> describe_update(const std::string& old_source,
                                           const std::string& new_manifest,
                                           const std::filesystem::path& new_tree,
                                           std::string& report);

// `ostrel-publish diff OLD NEW`: the arguments after the command; the exit status.
int diff_main(int argc, const char* const* argv);

}  // namespace ostrel::publish
