#include "history.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <tuple>

#include "hash/sha256.h"
#include "history_internal.h"
#include "install/pack_index.h"
#include "publish.h"
#include "update/manifest.h"
#include "verify.h"
#include "words.h"

namespace fs = std::filesystem;

namespace ostrel::publish {

namespace {

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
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

}  // namespace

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

int command_usage(const char* usage, const std::string& problem) {
    std::fprintf(stderr, "ostrel-publish: %s\n%s", problem.c_str(), usage);
    return 2;
}

}  // namespace ostrel::publish
