#include "history.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <tuple>

#include "hash/sha256.h"
#include "install/pack_index.h"
#include "objects.h"
#include "progress.h"
#include "publish.h"
#include "sign.h"
#include "update/manifest.h"
#include "verify.h"
#include "words.h"

namespace fs = std::filesystem;

namespace ostrel::publish {

namespace {

constexpr const char* kManifest = "manifest.json";
constexpr const char* kSignature = "manifest.json.minisig";

// Reads a file a release names from its tree at `root`, if it holds the bytes named.
IndexReader reader_in(const fs::path& root) {
    return [root](const PublishedFile& file) -> std::optional<std::string> {
        std::optional<std::string> bytes = read_file(root / file.path);
        if (!bytes || to_hex(sha256_of(std::as_bytes(std::span(bytes->data(), bytes->size())))) !=
                          file.sha256) {
            return std::nullopt;
        }
        return bytes;
    };
}

IndexReader reader_in_store(const Layout& layout) {
    return [&layout](const PublishedFile& file) -> std::optional<std::string> {
        return read_file(layout.stored(file.sha256));
    };
}

[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::optional<std::uint64_t> parse_sequence(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Hard-links `from` at `to`, replacing whatever `to` was, through a temporary name so that `to`
// never goes missing. A file system without hard links gets a copy.
void link_over(const fs::path& from, const fs::path& to) {
    fs::path temporary = to;
    temporary += ".publish-" + std::to_string(::getpid());
    fs::remove(temporary);
    if (::link(from.c_str(), temporary.c_str()) != 0) {
        if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP) {
            throw_errno("cannot link", temporary, errno);
        }
        fs::copy_file(from, temporary);
    }
    if (::rename(temporary.c_str(), to.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw_errno("cannot rename", to, error);
    }
}

// Puts a tree's file into the store: its bytes become the stored object, or it becomes a link to
// the object already there. Stored objects are read-only, so that editing a live file in place
// (which would change every release naming those bytes) fails instead.
void store_file(const Layout& layout, const fs::path& file, const std::string& sha256) {
    const fs::path object = layout.stored(sha256);
    if (::link(file.c_str(), object.c_str()) == 0) {
        ::chmod(object.c_str(), 0444);
        return;
    }
    if (errno == EEXIST) {
        link_over(object, file);
        return;
    }
    // No hard links here: the store keeps a copy of its own.
    fs::path temporary = object;
    temporary += ".publish-" + std::to_string(::getpid());
    fs::copy_file(file, temporary, fs::copy_options::overwrite_existing);
    ::chmod(temporary.c_str(), 0444);
    fs::rename(temporary, object);
}

// OUT itself, as the kernel resolves names in it: a relative link in OUT starting with ".." leads
// to the parent of the directory OUT resolves to, not of the name given.
fs::path served_root(const fs::path& out) {
    std::error_code error;
    fs::path real = fs::canonical(out, error);
    if (error) real = fs::absolute(out, error).lexically_normal();
    if (real.filename().empty()) real = real.parent_path();
    return real;
}

// The state directory as `downloads` names it, relative to OUT.
fs::path downloads_target(const Layout& layout) {
    const fs::path state = layout.state();
    if (state == layout.state_in_root()) return ".ostrel-publish";
    return fs::path("..") / state.filename();
}

// Points `downloads` at the tree of `sequence` in one rename. A directory left by an older
// publisher is swapped with the link in one exchange, then removed. The new link is made in the
// state directory, not beside `downloads`: a publish killed before the rename must leave nothing
// that the web server hands out.
void switch_downloads(const Layout& layout, std::uint64_t sequence) {
    const fs::path link = layout.downloads();
    const fs::path temporary = layout.state() / ("switch-" + std::to_string(::getpid()));
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
    fs::create_symlink(downloads_target(layout) / "trees" / std::to_string(sequence), temporary);
    std::error_code kind_error;
    const fs::file_status status = fs::symlink_status(link, kind_error);
    if (fs::is_directory(status)) {
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) !=
            0) {
            const int error = errno;
            fs::remove(temporary, ignored);
            throw_errno("cannot switch to the new release at", link, error);
        }
        fs::remove_all(temporary, ignored);
        return;
    }
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
        const int error = errno;
        fs::remove(temporary, ignored);
        throw_errno("cannot switch to the new release at", link, error);
    }
}

// A release laid out by an older publisher straight into a `downloads` directory joins the
// history before that directory goes, so that it can be rolled back to like any other: each file
// it names goes into the store if it still holds the bytes its manifest says.
void adopt_release_in_place(const Layout& layout) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(layout.downloads(), error))) return;
    const std::optional<LiveRelease> live = read_live(layout);
    if (!live || !live->sequence || fs::exists(layout.release(*live->sequence), error)) return;
    const std::optional<std::vector<PublishedFile>> files =
        published_files(live->manifest, reader_in(layout.downloads()));
    if (!files) return;
    for (const PublishedFile& file : *files) {
        const fs::path path = layout.downloads() / file.path;
        if (!fs::is_regular_file(path, error) || file_sha256(path) != file.sha256) return;
    }
    for (const PublishedFile& file : *files) {
        store_file(layout, layout.downloads() / file.path, file.sha256);
    }
    const fs::path release = layout.release(*live->sequence);
    fs::create_directories(release);
    for (const char* name : {kManifest, kSignature}) {
        if (fs::is_regular_file(layout.downloads() / name, error)) {
            fs::copy_file(layout.downloads() / name, release / name);
        }
    }
}

// The sequence of the tree `downloads` points at, if it points at one.
std::optional<std::uint64_t> live_tree(const Layout& layout) {
    std::error_code error;
    const fs::path target = fs::read_symlink(layout.downloads(), error);
    if (error) return std::nullopt;
    return parse_sequence(target.filename().string());
}

// Removes every tree but the live one and `previous`, the one live until the switch: a request
// that resolved `downloads` just before the switch still finds its files. A tree of a publish
// that never went live goes, whatever its sequence.
void remove_old_trees(const Layout& layout, std::uint64_t live,
                      std::optional<std::uint64_t> previous) {
    std::error_code error;
    std::vector<std::uint64_t> trees;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(layout.state() / "trees", error)) {
        if (const auto sequence = parse_sequence(entry.path().filename().string())) {
            trees.push_back(*sequence);
        }
    }
    for (const std::uint64_t sequence : trees) {
        if (sequence == live || previous == sequence) continue;
        fs::remove_all(layout.tree(sequence), error);
    }
}

// Writes the history entry of `sequence` from the manifest (and signature) in `tree`, whole or
// not at all: it is filled under a temporary name and renamed into place.
void record_in_history(const Layout& layout, std::uint64_t sequence, const fs::path& tree) {
    const fs::path release = layout.release(sequence);
    const fs::path temporary = layout.history() / ("." + std::to_string(sequence) + ".publish-" +
                                                   std::to_string(::getpid()));
    fs::remove_all(temporary);
    fs::create_directories(temporary);
    for (const char* name : {kManifest, kSignature}) {
        std::error_code missing;
        if (fs::exists(tree / name, missing)) fs::copy_file(tree / name, temporary / name);
    }
    fs::remove_all(release);
    if (::rename(temporary.c_str(), release.c_str()) != 0) {
        const int error = errno;
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
        throw_errno("cannot add to the history", release, error);
    }
}

// Brings the history in line with what is served, after a command that was killed: the live
// release joins it if the kill came between the switch and its entry, entries of releases that
// never went live (above the live one: every release goes live above all before it) go, and so
// do the leftovers of an earlier switch that never happened. Run under the lock.
void settle(const Layout& layout) {
    std::error_code error;
    for (const fs::path& dir : {layout.out, layout.state()}) {
        for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("downloads.publish-") || name.starts_with("switch-")) {
                std::error_code ignored;
                fs::remove_all(entry.path(), ignored);
            }
        }
    }
    const std::optional<std::uint64_t> tree = live_tree(layout);
    const std::optional<LiveRelease> live = read_live(layout);
    if (!tree || !live || live->sequence != tree) return;
    for (const fs::directory_entry& entry : fs::directory_iterator(layout.history(), error)) {
        const std::optional<std::uint64_t> sequence =
            parse_sequence(entry.path().filename().string());
        if (sequence && *sequence > *tree) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }
    if (!fs::exists(layout.release(*tree) / kManifest, error)) {
        record_in_history(layout, *tree, layout.tree(*tree));
    }
}

std::string sequence_text(const Release& release) {
    return "v" + release.version + " (sequence " + std::to_string(release.sequence) + ")";
}

}  // namespace

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) return std::nullopt;
    return bytes;
}

fs::path Layout::state_beside() const {
    const fs::path root = served_root(out);
    return root.parent_path() / ("." + root.filename().string() + ".ostrel-publish");
}

fs::path Layout::state() const {
    std::error_code error;
    const fs::path beside = state_beside();
    if (!fs::exists(fs::symlink_status(beside, error)) &&
        fs::is_directory(fs::symlink_status(state_in_root(), error))) {
        return state_in_root();
    }
    return beside;
}

fs::path Layout::tree(std::uint64_t sequence) const {
    return state() / "trees" / std::to_string(sequence);
}

fs::path Layout::release(std::uint64_t sequence) const {
    return history() / std::to_string(sequence);
}

fs::path Layout::stored(std::string_view sha256) const {
    return store() / std::string(sha256);
}

std::optional<std::vector<PublishedFile>> published_files(std::string_view manifest_text,
                                                          const IndexReader& read) {
    const nlohmann::json manifest = nlohmann::json::parse(manifest_text, nullptr, false);
    if (!manifest.is_object() || !read_manifest(manifest_text)) return std::nullopt;
    std::vector<PublishedFile> files;
    std::set<std::string> seen;
    const auto add = [&](const std::string& path, const nlohmann::json& sha256,
                         ObjectKind kind = ObjectKind::Raw) {
        if (!sha256.is_string() || !seen.insert(path).second) return;
        files.push_back({path, to_lower_ascii(sha256.get<std::string>()), kind});
    };
    // A record, its chunk index and its compressed form, each named beside the file.
    const auto record = [&](const std::string& prefix, const nlohmann::json& entry) {
        if (!entry.is_object() || !entry.contains("file") || !entry["file"].is_string()) return;
        const std::string path = prefix + entry["file"].get<std::string>();
        if (entry.contains("sha256")) add(path, entry["sha256"]);
        if (entry.contains("chunks") && entry["chunks"].is_string() &&
            entry.contains("chunks_sha256")) {
            add(directory_of(path) + entry["chunks"].get<std::string>(), entry["chunks_sha256"],
                ObjectKind::Chunks);
        }
        // Its compressed form and the form's frame table, named beside it the same way.
        for (const auto& [name, digest, kind] :
             {std::tuple{"zst", "zst_sha256", ObjectKind::Compressed},
              std::tuple{"zst_frames", "zst_frames_sha256", ObjectKind::Frames}}) {
            if (entry.contains(name) && entry[name].is_string() && entry.contains(digest)) {
                add(directory_of(path) + entry[name].get<std::string>(), entry[digest], kind);
            }
        }
    };
    if (manifest.contains("channels") && manifest["channels"].is_object()) {
        for (const auto& [platform, build] : manifest["channels"].items()) record("", build);
    }
    if (manifest.contains("assets") && manifest["assets"].is_array()) {
        for (const nlohmann::json& asset : manifest["assets"]) record("assets/", asset);
    }
    // The launcher build a release ships beside its client.
    if (manifest.contains("loader")) record("", manifest["loader"]);
    // The pack indexes, and through the compressed one every pack and compressed pack.
    std::optional<PublishedFile> compressed_index;
    for (const auto& [name, digest] :
         {std::pair{"packs", "packs_sha256"}, std::pair{"zst_packs", "zst_packs_sha256"}}) {
        if (manifest.contains(name) && manifest[name].is_string() && manifest.contains(digest) &&
            manifest[digest].is_string()) {
            add(manifest[name].get<std::string>(), manifest[digest], ObjectKind::PackIndex);
            if (std::string_view(name) == "zst_packs") compressed_index = files.back();
        }
    }
    if (read && compressed_index) {
        std::string problem;
        const std::optional<std::string> text = read(*compressed_index);
        const std::optional<PackIndex> index =
            text ? read_pack_index(*text, problem) : std::nullopt;
        if (index && index->compressed) {
            for (const Pack& pack : index->packs) {
                add(beside(compressed_index->path, pack.name), nlohmann::json(pack.sha256),
                    ObjectKind::Pack);
                add(beside(compressed_index->path, pack.zst_name), nlohmann::json(pack.zst_sha256),
                    ObjectKind::CompressedPack);
            }
        }
    }
    return files;
}

std::vector<Release> read_history(const Layout& layout) {
    std::vector<Release> releases;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(layout.history(), error)) {
        const std::optional<std::uint64_t> sequence =
            parse_sequence(entry.path().filename().string());
        if (!sequence) continue;
        std::optional<std::string> text = read_file(entry.path() / kManifest);
        if (!text) continue;
        const std::optional<Manifest> manifest = read_manifest(*text);
        if (!manifest) continue;
        Release release{*sequence, manifest->version, std::move(*text), std::nullopt};
        if (fs::is_regular_file(entry.path() / kSignature, error)) {
            release.signature = read_file(entry.path() / kSignature);
        }
        releases.push_back(std::move(release));
    }
    std::sort(releases.begin(), releases.end(),
              [](const Release& a, const Release& b) { return a.sequence < b.sequence; });
    return releases;
}

std::optional<LiveRelease> read_live(const Layout& layout) {
    std::optional<std::string> text = read_file(layout.downloads() / kManifest);
    if (!text) return std::nullopt;
    const std::optional<Manifest> manifest = read_manifest(*text);
    if (!manifest) return std::nullopt;
    return LiveRelease{std::move(*text), manifest->version, manifest->sequence};
}

std::uint64_t highest_sequence(const Layout& layout) {
    std::uint64_t highest = 0;
    if (const std::optional<LiveRelease> live = read_live(layout); live && live->sequence) {
        highest = *live->sequence;
    }
    for (const Release& release : read_history(layout)) {
        highest = std::max(highest, release.sequence);
    }
    return highest;
}

std::optional<std::uint64_t> next_sequence(const Layout& layout, std::uint64_t requested,
                                           std::string& problem) {
    // Launchers refuse a signed release whose sequence is not above the one they installed, so
    // it must grow whatever the clock says: two publishes in one second, or a clock set back.
    const std::uint64_t highest = highest_sequence(layout);
    if (requested != 0 && requested <= highest) {
        problem = "--sequence " + std::to_string(requested) + " is not above " +
                  std::to_string(highest) + ", the highest sequence published in " +
                  layout.out.string();
        return std::nullopt;
    }
    if (highest >= kMaxSequence) {
        problem = "the sequence " + std::to_string(highest) + " in " + layout.out.string() +
                  " leaves no room for a later one: sequences go up to " +
                  std::to_string(kMaxSequence) + "; publish into a new --out";
        return std::nullopt;
    }
    if (requested != 0) return requested;
    // Near the UNIX time, where a reader expects it, unless the directory is already past it.
    return std::max(std::min(static_cast<std::uint64_t>(std::time(nullptr)), kMaxSequence),
                    highest + 1);
}

PublishLock::~PublishLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool PublishLock::acquire(const Layout& layout, std::string& error) {
    // OUT first: where the state goes beside it depends on where OUT really is.
    std::error_code made;
    fs::create_directories(layout.out, made);
    // An older publisher's state in OUT/.ostrel-publish moves beside OUT, locked while it moves.
    const fs::path in_root = layout.state_in_root();
    std::error_code probe;
    const bool move = fs::is_directory(fs::symlink_status(in_root, probe)) &&
                      !fs::exists(fs::symlink_status(layout.state_beside(), probe));
    if (!move) fs::create_directories(layout.state(), made);
    const fs::path path = (move ? in_root : layout.state()) / "lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        // The lock is the first thing written: what stops it is the --out the manager gave.
        const std::string why = made ? made.message() : std::generic_category().message(errno);
        error = "cannot write into --out " + layout.out.string() + ": " + why;
        return false;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        error = "another ostrel-publish is working on " + layout.out.string();
        return false;
    }
    if (move) move_state_beside(layout);
    return true;
}

void move_state_beside(const Layout& layout) {
    const fs::path from = layout.state_in_root();
    const fs::path to = layout.state_beside();
    const std::optional<std::uint64_t> live = live_tree(layout);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        // Still served from the web root; every command goes on working with it there.
        std::fprintf(stderr,
                     "ostrel-publish: warning: cannot move %s to %s (%s): a web server serving "
                     "%s also serves the publisher's own files\n",
                     from.c_str(), to.c_str(), std::generic_category().message(errno).c_str(),
                     layout.out.c_str());
        return;
    }
    // The link pointed into the old place: for the time of this one rename it leads nowhere.
    if (live) switch_downloads(layout, *live);
}

fs::path fresh_tree(const Layout& layout, std::uint64_t sequence) {
    const fs::path tree = layout.tree(sequence);
    fs::remove_all(tree);
    fs::create_directories(tree);
    return tree;
}

void make_live(const Layout& layout, std::uint64_t sequence, const std::string& manifest_text) {
    const fs::path tree = layout.tree(sequence);
    const std::optional<std::vector<PublishedFile>> files =
        published_files(manifest_text, reader_in(tree));
    if (!files) {
        throw fs::filesystem_error("the manifest just written cannot be read back", tree,
                                   std::make_error_code(std::errc::invalid_argument));
    }
    fs::create_directories(layout.store());
    settle(layout);
    adopt_release_in_place(layout);
    for (const PublishedFile& file : *files) store_file(layout, tree / file.path, file.sha256);
    fs::create_symlink(fs::path("..") / ".." / "releases", tree / "releases");
    // Every object the manifest names is on disk, flushed, before the manifest goes live.
    publish_objects(layout, *files);
    link_objects_into(layout, tree);

    // The release joins the history only once it is live: one killed before the switch never
    // shows there, and one killed after it is recorded by the next command (settle).
    const std::optional<std::uint64_t> previous = live_tree(layout);
    switch_downloads(layout, sequence);
    fs::create_directories(layout.history());
    record_in_history(layout, sequence, tree);
    remove_old_trees(layout, sequence, previous);
}

std::optional<std::string> roll_back(const Layout& layout, const std::string& asked,
                                     std::uint64_t sequence, const SecretKey* key,
                                     UnsignedRollback unsigned_rollback, std::string& summary) {
    settle(layout);
    const std::vector<Release> history = read_history(layout);
    if (history.empty()) {
        return "no release history in " + layout.out.string() + ": publish into it first";
    }
    const auto newest_of = [&history](const std::string& version) -> const Release* {
        const Release* found = nullptr;
        for (const Release& release : history) {
            if (release.version == version) found = &release;
        }
        return found;
    };
    // Versions are printed with a "v" before them, and so are often asked for with one.
    std::string version = asked;
    const Release* chosen = newest_of(version);
    if (chosen == nullptr && version.size() > 1 && (version[0] == 'v' || version[0] == 'V')) {
        version = asked.substr(1);
        chosen = newest_of(version);
    }
    if (chosen == nullptr) {
        std::vector<std::string> versions;
        for (const Release& release : history) {
            const std::string named = "v" + printable(release.version);
            if (std::find(versions.begin(), versions.end(), named) == versions.end()) {
                versions.push_back(named);
            }
        }
        std::string holds;
        for (const std::string& named : versions) holds += (holds.empty() ? "" : ", ") + named;
        return "no release v" + printable(asked) + " in the history of " + layout.out.string() +
               "; it holds " + holds + " (ostrel-publish history " + layout.out.string() +
               " lists them)";
    }
    const std::optional<std::vector<PublishedFile>> files =
        published_files(chosen->manifest, reader_in_store(layout));
    if (!files) return "the manifest of " + sequence_text(*chosen) + " cannot be read";
    for (const PublishedFile& file : *files) {
        std::error_code error;
        if (!fs::is_regular_file(layout.stored(file.sha256), error)) {
            return "cannot roll back to " + sequence_text(*chosen) + ": it was pruned, '" +
                   file.path + "' is no longer stored";
        }
    }
    if (chosen->signature && key == nullptr) {
        return sequence_text(*chosen) +
               " was signed: give --sign-key to sign it again under its new sequence";
    }
    std::error_code error;
    if (key == nullptr && unsigned_rollback == UnsignedRollback::Refuse &&
        fs::is_regular_file(layout.downloads() / kSignature, error)) {
        return "the live release in " + layout.downloads().string() + " is signed, and " +
               sequence_text(*chosen) +
               " is not: launchers built with the key refuse it. Give --sign-key to sign it, or "
               "--allow-unsigned if an unsigned release is meant";
    }
    nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(chosen->manifest);
    if (manifest.contains("expires") && manifest["expires"].is_string()) {
        const std::optional<std::int64_t> expires =
            parse_rfc3339(manifest["expires"].get<std::string>());
        if (expires && *expires <= static_cast<std::int64_t>(std::time(nullptr))) {
            return "cannot roll back to " + sequence_text(*chosen) + ": it expired at " +
                   manifest["expires"].get<std::string>() + "; publish it anew";
        }
    }
    manifest["sequence"] = sequence;
    // Every file it names is in the store, so its objects are published whatever publisher wrote
    // it first: a release rolled back to is served from names no cache can hold stale.
    manifest[std::string(kObjectsKey)] = std::string(kObjectsValue);
    const std::string text = manifest.dump(2) + "\n";

    const fs::path tree = fresh_tree(layout, sequence);
    try {
        {
            std::uint64_t bytes = 0;
            std::error_code size_error;
            for (const PublishedFile& file : *files) {
                bytes += fs::file_size(layout.stored(file.sha256), size_error);
            }
            Progress progress("rolling back", files->size(), bytes);
            for (const PublishedFile& file : *files) {
                fs::create_directories((tree / file.path).parent_path());
                link_over(layout.stored(file.sha256), tree / file.path);
                progress.file_done(fs::file_size(tree / file.path, size_error));
            }
        }
        write_manifest_into(tree, text, key);
        make_live(layout, sequence, text);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(tree, ignored);
        throw;
    }
    summary = "rolled back to v" + version + " of sequence " + std::to_string(chosen->sequence) +
              ": live again as sequence " + std::to_string(sequence) + " in " +
              layout.downloads().string();
    if (key != nullptr) summary += ", signed with key " + key->key_id();
    return std::nullopt;
}

std::optional<std::string> prune(const Layout& layout, std::size_t keep, DryRun dry_run,
                                 std::vector<std::string>& report) {
    if (keep == 0) return "--keep must be at least 1: the live release is always kept";
    if (dry_run == DryRun::No) settle(layout);
    const std::vector<Release> history = read_history(layout);
    if (history.empty()) return "no release history in " + layout.out.string();
    std::set<std::string> kept;
    // The live release is kept whatever the history says, and so is the tree it is served from.
    if (const std::optional<LiveRelease> live = read_live(layout)) {
        if (const auto files = published_files(live->manifest, reader_in(layout.downloads()))) {
            for (const PublishedFile& file : *files) kept.insert(file.sha256);
        }
    }
    std::map<std::string, std::string> pruned_names;  // digest -> a path that named it
    const std::size_t first_kept = history.size() > keep ? history.size() - keep : 0;
    for (std::size_t i = 0; i < history.size(); ++i) {
        const std::optional<std::vector<PublishedFile>> files =
            published_files(history[i].manifest, reader_in_store(layout));
        if (!files) continue;
        for (const PublishedFile& file : *files) {
            if (i >= first_kept) {
                kept.insert(file.sha256);
            } else {
                pruned_names.emplace(file.sha256, file.path);
            }
        }
    }
    std::uint64_t freed = 0;
    std::size_t removed = 0;
    std::error_code error;
    std::vector<fs::path> objects;
    for (const fs::directory_entry& entry : fs::directory_iterator(layout.store(), error)) {
        objects.push_back(entry.path());
    }
    std::sort(objects.begin(), objects.end());
    for (const fs::path& object : objects) {
        const std::string digest = object.filename().string();
        if (kept.contains(digest)) continue;
        std::error_code size_error;
        const std::uint64_t size = fs::file_size(object, size_error);
        const auto named = pruned_names.find(digest);
        const std::string label = named == pruned_names.end() ? digest : named->second;
        report.push_back(std::string(dry_run == DryRun::Yes ? "would remove " : "removed ") +
                         printable(label) + " (" + human_size(size_error ? 0 : size) + ")");
        if (dry_run == DryRun::No) fs::remove(object);
        freed += size_error ? 0 : size;
        ++removed;
    }
    // The objects share their bytes with the store: they free nothing more, but a name that no
    // kept release uses goes with the bytes.
    const ObjectsPruned names = prune_objects(layout, kept, dry_run == DryRun::Yes);
    if (names.count > 0) {
        report.push_back(std::string(dry_run == DryRun::Yes ? "would remove " : "removed ") +
                         std::to_string(names.count) + " object name" +
                         (names.count == 1 ? "" : "s") + " below downloads/objects/");
    }
    if (dry_run == DryRun::No) {
        if (const std::optional<std::uint64_t> live = live_tree(layout)) {
            remove_old_trees(layout, *live, std::nullopt);
        }
    }
    const std::size_t kept_releases = history.size() - first_kept;
    report.push_back(std::string(dry_run == DryRun::Yes ? "would keep " : "kept ") +
                     std::to_string(kept_releases) + " release" + (kept_releases == 1 ? "" : "s") +
                     " of " + std::to_string(history.size()) + " and " +
                     (dry_run == DryRun::Yes ? "remove " : "removed ") +
                     count_of(removed, "file", "files") + ", " + human_size(freed));
    return std::nullopt;
}

namespace {}  // namespace

// Asked before the lock is taken, which would leave a state folder in any directory named by
// mistake.
std::optional<std::string> missing_out(const Layout& layout) {
    std::error_code error;
    if (!fs::exists(layout.out, error)) return layout.out.string() + " does not exist";
    if (!fs::exists(layout.history(), error) && !fs::exists(layout.downloads(), error)) {
        return "no release history in " + layout.out.string() + ": publish into it first";
    }
    return std::nullopt;
}

namespace {

int command_usage(const char* usage, const std::string& problem) {
    std::fprintf(stderr, "ostrel-publish: %s\n%s", problem.c_str(), usage);
    return 2;
}

}  // namespace

int rollback_main(int argc, const char* const* argv) {
    constexpr const char* kUsage =
        "usage: ostrel-publish rollback OUT --to VERSION [--sign-key FILE] [--allow-unsigned]\n";
    std::optional<std::string> out;
    std::optional<std::string> version;
    std::optional<std::string> key_file;
    UnsignedRollback unsigned_rollback = UnsignedRollback::Refuse;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--allow-unsigned") {
            unsigned_rollback = UnsignedRollback::Allow;
        } else if (arg == "--to" || arg == "--sign-key") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                return command_usage(kUsage, std::string(arg) + " needs a value");
            }
            std::optional<std::string>& slot = arg == "--to" ? version : key_file;
            if (slot) return command_usage(kUsage, std::string(arg) + " given twice");
            slot = argv[++i];
        } else if (!arg.starts_with("--") && !out && !arg.empty()) {
            out = std::string(arg);
        } else {
            return command_usage(kUsage, "unexpected argument '" + std::string(arg) + "'");
        }
    }
    if (!out || !version) return command_usage(kUsage, "OUT and --to VERSION are required");
    const Layout layout{*out};
    if (const std::optional<std::string> missing = missing_out(layout)) {
        std::fprintf(stderr, "ostrel-publish: %s\n", missing->c_str());
        return 1;
    }
    std::unique_ptr<SecretKey> key;
    if (key_file) {
        std::string problem;
        key = SecretKey::load(*key_file, password_from_environment_or_terminal, problem);
        if (!key) {
            std::fprintf(stderr, "ostrel-publish: %s\n", problem.c_str());
            return 1;
        }
    }
    try {
        PublishLock lock;
        std::string problem;
        if (!lock.acquire(layout, problem)) {
            std::fprintf(stderr, "ostrel-publish: %s\n", problem.c_str());
            return 1;
        }
        std::string summary;
        const std::optional<std::uint64_t> sequence = next_sequence(layout, 0, problem);
        if (!sequence) {
            std::fprintf(stderr, "ostrel-publish: %s\n", problem.c_str());
            return 1;
        }
        if (const std::optional<std::string> failed =
                roll_back(layout, *version, *sequence, key.get(), unsigned_rollback, summary)) {
            std::fprintf(stderr, "ostrel-publish: %s\n", failed->c_str());
            return 1;
        }
        std::printf("%s\n", summary.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ostrel-publish: %s\n", error.what());
        return 1;
    }
}

int prune_main(int argc, const char* const* argv) {
    constexpr const char* kUsage = "usage: ostrel-publish prune OUT --keep N [--dry-run]\n";
    std::optional<std::string> out;
    std::optional<std::size_t> keep;
    DryRun dry_run = DryRun::No;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--keep") {
            if (keep || i + 1 >= argc) return command_usage(kUsage, "--keep needs one value");
            const std::string_view value(argv[++i]);
            std::size_t n = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (error != std::errc() || end != value.data() + value.size() || n == 0) {
                return command_usage(kUsage, "--keep wants a number of releases from 1 up");
            }
            keep = n;
        } else if (arg == "--dry-run") {
            dry_run = DryRun::Yes;
        } else if (!arg.starts_with("--") && !out && !arg.empty()) {
            out = std::string(arg);
        } else {
            return command_usage(kUsage, "unexpected argument '" + std::string(arg) + "'");
        }
    }
    if (!out || !keep) return command_usage(kUsage, "OUT and --keep N are required");
    const Layout layout{*out};
    if (const std::optional<std::string> missing = missing_out(layout)) {
        std::fprintf(stderr, "ostrel-publish: %s\n", missing->c_str());
        return 1;
    }
    try {
        PublishLock lock;
        std::string problem;
        if (!lock.acquire(layout, problem)) {
            std::fprintf(stderr, "ostrel-publish: %s\n", problem.c_str());
            return 1;
        }
        std::vector<std::string> report;
        if (const std::optional<std::string> failed = prune(layout, *keep, dry_run, report)) {
            std::fprintf(stderr, "ostrel-publish: %s\n", failed->c_str());
            return 1;
        }
        for (const std::string& line : report) std::printf("%s\n", line.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ostrel-publish: %s\n", error.what());
        return 1;
    }
}

}  // namespace ostrel::publish
