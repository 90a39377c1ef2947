#pragma once

// What a release directory keeps beside the live release: every release's manifest (and
// signature), the bytes of every file any of them names in a store addressed by SHA-256, the same
// bytes under their object names (objects.h), and the live tree made of hard links into that
// store. The web server's path `downloads` is a symbolic link to the live tree, so a publish, a
// rollback or a prune changes the served release with one rename: a player sees the old release
// or the new one, never a mixture. The publisher's state lies beside OUT, not in it, so that a
// web server whose root is OUT serves nothing of it but what `downloads` leads to.
//
//   OUT/downloads -> ../.OUT.ostrel-publish/trees/{sequence}
//   .OUT.ostrel-publish/trees/{sequence}/...    manifest.json, builds, assets/..., and
//                                               releases -> ../../releases,
//                                               objects -> ../../objects
//   .OUT.ostrel-publish/releases/{sequence}/manifest.json[.minisig]
//   .OUT.ostrel-publish/store/{sha256}
//   .OUT.ostrel-publish/objects/{2 hex}/{sha256}{suffix}
//   .OUT.ostrel-publish/lock
//
// (OUT stands for the directory's own name.) A directory laid out by an older publisher keeps its
// state in OUT/.ostrel-publish until the next command that changes it moves it beside OUT.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/object_layout.h"

namespace ostrel::publish {

class SecretKey;

// The whole of a file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

struct Layout {
    std::filesystem::path out;

    std::filesystem::path downloads() const { return out / "downloads"; }
    // Beside OUT, or in OUT/.ostrel-publish while an older publisher's state has not moved yet.
    std::filesystem::path state() const;
    std::filesystem::path state_beside() const;
    std::filesystem::path state_in_root() const { return out / ".ostrel-publish"; }
    std::filesystem::path store() const { return state() / "store"; }
    std::filesystem::path objects() const { return state() / "objects"; }
    std::filesystem::path history() const { return state() / "releases"; }
    std::filesystem::path tree(std::uint64_t sequence) const;
    std::filesystem::path release(std::uint64_t sequence) const;
    std::filesystem::path stored(std::string_view sha256) const;
};

// One file a release names, by its path below downloads/.
struct PublishedFile {
    std::string path;
    std::string sha256;                 // lower case
    ObjectKind kind = ObjectKind::Raw;  // for its object name
    bool operator==(const PublishedFile&) const = default;
};

// Every file a manifest names below downloads/ (manifest and signature aside): each client build,
// each asset and each file's chunk index, by path, without repeats. This is the one list that the
// store, the live tree, a rollback and a prune work from: a file kind added to the manifest is
// added here. The packs a release names are listed only from its compressed packs' index, which
// gives every pack's full digest: `read` gives that index's bytes (from a tree or the store), or
// nullopt when it cannot. nullopt when the text is not a manifest.
using IndexReader = std::function<std::optional<std::string>(const PublishedFile&)>;
std::optional<std::vector<PublishedFile>> published_files(std::string_view manifest_text,
                                                          const IndexReader& read = {});

// A release as the history keeps it.
struct Release {
    std::uint64_t sequence = 0;
    std::string version;
    std::string manifest;                  // its exact bytes
    std::optional<std::string> signature;  // manifest.json.minisig
};

// The releases in the history, oldest first; those whose manifest cannot be read are left out.
std::vector<Release> read_history(const Layout& layout);

// The release served now, from downloads/manifest.json, whatever made it; nullopt when there is
// none or it cannot be read.
struct LiveRelease {
    std::string manifest;
    std::string version;
    std::optional<std::uint64_t> sequence;
};
std::optional<LiveRelease> read_live(const Layout& layout);

// The highest sequence the live release or the history holds; 0 when none does.
std::uint64_t highest_sequence(const Layout& layout);

// The sequence of a release put live now: `requested` when it is above every one the directory
// has seen, or with 0 the UNIX time, or one more than the highest so far when that is higher.
// nullopt, with `problem`, when `requested` is not above them or no room is left above them.
std::optional<std::uint64_t> next_sequence(const Layout& layout, std::uint64_t requested,
                                           std::string& problem);

// Holds the release directory for one command, so that two publishes never interleave; false
// (with `error`) when another one holds it.
class PublishLock {
  public:
    PublishLock() = default;
    ~PublishLock();
    PublishLock(const PublishLock&) = delete;
    PublishLock& operator=(const PublishLock&) = delete;
    bool acquire(const Layout& layout, std::string& error);

  private:
    int fd_ = -1;
};

// Moves an older publisher's state from OUT/.ostrel-publish beside OUT, where a web server whose
// root is OUT does not serve it, and points `downloads` at its new place. PublishLock::acquire
// calls it; a state that cannot move (OUT is a mount point, its parent is not writable) stays and
// is said so on standard error.
void move_state_beside(const Layout& layout);

// A tree of `sequence` being filled before it goes live; `path()` is where its files go.
std::filesystem::path fresh_tree(const Layout& layout, std::uint64_t sequence);

// Makes the filled tree of `sequence`, whose manifest (and signature) are already in it, the
// served release: every file it names goes into the store (or is replaced by a link to the bytes
// already stored), its manifest joins the history, and `downloads` is switched to it with one
// rename. Trees older than the one it replaces are removed. Throws filesystem_error.
void make_live(const Layout& layout, std::uint64_t sequence, const std::string& manifest_text);

// The chosen release from the history put live again under `sequence`, its manifest's sequence
// replaced and signed anew with `key` when given. What went wrong, or nullopt.
// An unsigned release put live over a signed one only with Allow (launchers built with the key
// refuse it).
enum class UnsignedRollback { Refuse, Allow };
std::optional<std::string> roll_back(const Layout& layout, const std::string& version,
                                     std::uint64_t sequence, const SecretKey* key,
                                     UnsignedRollback unsigned_rollback, std::string& summary);

enum class DryRun { No, Yes };

// Removes from the store every file none of the `keep` newest releases names, and the trees of
// releases other than the live one; with DryRun::Yes says what it would remove and removes
// nothing. One line per file in `report`, then a summary line.
std::optional<std::string> prune(const Layout& layout, std::size_t keep, DryRun dry_run,
                                 std::vector<std::string>& report);

// Why a command that works on published releases cannot work on `layout.out` (it does not exist,
// or holds no release), or nullopt.
std::optional<std::string> missing_out(const Layout& layout);

// `ostrel-publish rollback|prune|history ...`: the arguments after the command; the exit status.
int rollback_main(int argc, const char* const* argv);
int prune_main(int argc, const char* const* argv);
int history_main(int argc, const char* const* argv);

}  // namespace ostrel::publish
