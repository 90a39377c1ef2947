/*
 * Gives published files a second name made from their SHA-256 and looks after the directory that
 * holds those names. publish_objects links them from the content store, which must already hold
 * the files; link_objects_into makes the directory visible inside a release tree, and
 * prune_objects drops digests that are no longer kept. check_objects reads a release back through
 * these names and compares the digests, while new_objects_line works out how much of a new release
 * an upload would add. All of them depend on the same mapping from digest and kind to name, and
 * what they share lies on disk, not in memory.
 */
#include "objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <system_error>

#include "diff.h"
#include "hash/sha256.h"
#include "net/http.h"
#include "settings/settings.h"
#include "update/manifest.h"
#include "update/object_layout.h"
#include "words.h"

namespace fs = std::filesystem;

namespace ostrel::publish {

namespace {

// Takes the error number as an argument because a caller may have to close or remove something
// first, and those calls can overwrite errno.
[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Serves files and directories alike: for a directory the caller adds O_DIRECTORY. Opening
// read-only is enough for fsync, which matters as copied objects are made read-only before they
// are flushed.
void flush(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot open", path, errno);
    const int result = ::fsync(fd);
    // Saved before close, which may set errno itself and hide why the flush failed.
    const int error = errno;
    ::close(fd);
    if (result != 0) throw_errno("cannot flush", path, error);
}

// The digest an object's file name starts with, or empty for anything else in the directory.
std::string digest_of(const std::string& name) {
    // Only the first 64 characters are judged, so a name with something after the digest still
    // belongs to it. That covers a `.publish-PID` copy left by a killed run, which prune_objects
    // then removes along with its digest.
    if (name.size() < 64) return {};
    const std::string digest = name.substr(0, 64);
    return is_object_digest(digest) ? digest : std::string();
}

}  // namespace

// Empty when no object path can be made from the digest. Callers have to test for that before they
// join the name to a directory or a URL.
std::string object_name(const PublishedFile& file) {
    return object_path_in_downloads(file.sha256, file.kind).value_or("");
}

// Can be run again after an interruption: names that exist are passed over and the rest are added.
// An error leaves the objects made so far in place.
void publish_objects(const Layout& layout, const std::vector<PublishedFile>& files) {
    const fs::path root = layout.objects();
    // Collects directories that got a new entry, so that each is flushed once at the end however
    // many objects went into it.
    std::set<fs::path> touched;
    for (const PublishedFile& file : files) {
        const std::string name = object_name(file);
        if (name.empty()) continue;
        // object_name starts with "objects/"; the directory holds what follows.
        const fs::path object = root / fs::path(name).lexically_relative("objects");
        // lstat looks at the name itself, so even a symbolic link that leads nowhere counts as
        // taken.
        struct stat seen {};
        if (::lstat(object.c_str(), &seen) == 0) continue;  // published once, never again
        fs::create_directories(object.parent_path());
        const fs::path stored = layout.stored(file.sha256);
        // A hard link shares the stored bytes instead of doubling them, and it fails on a name
        // that exists where a rename would replace it.
        if (::link(stored.c_str(), object.c_str()) != 0) {
            // The name appeared after the lstat above. It stands for the same digest, so there is
            // nothing left to do.
            if (errno == EEXIST) continue;
            // These errors say that a link to the stored file cannot be had here, for instance
            // across file systems (EXDEV) or past the link limit (EMLINK). Any other error is a
            // real failure and is thrown.
            if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP) {
                throw_errno("cannot link", object, errno);
            }
            // No hard links here: a copy, complete and flushed before it takes the name.
            fs::path temporary = object;
            // Made in the object's own directory, so that giving it the final name stays within
            // one file system. The process id keeps two running processes from writing to the same
            // copy.
            temporary += ".publish-" + std::to_string(::getpid());
            fs::copy_file(stored, temporary, fs::copy_options::overwrite_existing);
            ::chmod(temporary.c_str(), 0444);
            flush(temporary, O_RDONLY);
            if (::link(temporary.c_str(), object.c_str()) != 0 && errno != EEXIST) {
                // Saved because the removal below may change errno.
                const int error = errno;
                fs::remove(temporary);
                throw_errno("cannot publish", object, error);
            }
            fs::remove(temporary);
        }
        flush(object, O_RDONLY);
        touched.insert(object.parent_path());
    }
    // A flushed file can still lose its name in a crash until its directory is flushed as well.
    // The root comes last, since it holds the entries of the directories just flushed.
    for (const fs::path& directory : touched) flush(directory, O_RDONLY | O_DIRECTORY);
    if (!touched.empty()) flush(root, O_RDONLY | O_DIRECTORY);
}

void link_objects_into(const Layout& layout, const fs::path& tree) {
    // Made first so that the link does not dangle when no object has been published yet. The link
    // is relative: from trees/7, `../../objects` climbs to the state directory and down into its
    // objects, and still does after move_state_beside has renamed that directory.
    fs::create_directories(layout.objects());
    // Trees lie in <state>/trees/<sequence>, the objects in <state>/objects.
    fs::create_symlink(fs::path("..") / ".." / "objects", tree / "objects");
}

// `kept` holds bare digests, so an object of any kind stays while its digest is in there. A dry
// run counts exactly what a real one would pick and removes nothing. If the objects directory does
// not exist, the loop has no rounds and the result is zero.
ObjectsPruned prune_objects(const Layout& layout, const std::set<std::string>& kept, bool dry_run) {
    ObjectsPruned pruned;
    std::error_code error;
    for (const fs::directory_entry& prefix : fs::directory_iterator(layout.objects(), error)) {
        std::error_code inner;
        // Gathered first and removed after the walk, because deleting from a directory while
        // iterating over it leaves open which entries are still seen.
        std::vector<fs::path> gone;
        for (const fs::directory_entry& entry : fs::directory_iterator(prefix.path(), inner)) {
            const std::string digest = digest_of(entry.path().filename().string());
            if (digest.empty() || kept.contains(digest)) continue;
            std::error_code size_error;
            const std::uintmax_t size = fs::file_size(entry.path(), size_error);
            ++pruned.count;
            // A size that cannot be read adds nothing. Since objects are usually hard links, the
            // disk gets these bytes back only once the stored file's name is gone too.
            pruned.bytes += size_error ? 0 : size;
            gone.push_back(entry.path());
        }
        if (dry_run) continue;
        for (const fs::path& path : gone) fs::remove(path, inner);
        fs::remove(prefix.path(), inner);  // only when it is empty now
    }
    return pruned;
}

namespace {

using Clock = std::chrono::steady_clock;
using Sink = std::function<bool(std::span<const std::byte>)>;

// Streams the object at `name` (below downloads/) into `take`; the error text, or nullopt.
std::optional<std::string> read_object(const std::string& source,
                                       std::optional<net::HttpClient>& http,
                                       const std::string& name, Clock::time_point deadline,
                                       const Sink& take) {
    if (Clock::now() >= deadline) return "not read before the --timeout";
    if (http) {
        net::Limits limits;
        // The request may take the client's usual limit or the time left, whichever is shorter.
        // Rounding up turns 0.4 ms left into 1 ms instead of 0.
        limits.total = std::min(
            limits.total, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
        limits.connect = std::min(limits.connect, limits.total);
        bool stopped = false;
        const net::GetResult result = http->get(join_url(source, "downloads/" + name), limits,
                                                [&](std::span<const std::byte> bytes) {
                                                    if (take(bytes))
                                                        return net::BodyControl::Continue;
                                                    stopped = true;
                                                    return net::BodyControl::Stop;
                                                });
        // A transfer ended by `take` itself is no error and looks like a complete one to the
        // caller. A sink that can stop early therefore needs its own way to notice that the bytes
        // are cut short.
        if (stopped || result.kind == net::GetResult::Kind::Complete) return std::nullopt;
        return result.error;
    }
    std::ifstream in(fs::path(source) / "downloads" / name, std::ios::binary);
    if (!in) return "cannot be read";
    std::vector<char> buffer(1U << 20U);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        // The last read usually fills only part of the buffer and puts the stream into a failed
        // state, so its bytes are passed on by count before the loop ends.
        if (got > 0 && !take(std::as_bytes(std::span(buffer.data(), got)))) return std::nullopt;
    }
    // Reaching the end of the file sets fail as well, so only bad tells a true read error.
    if (in.bad()) return "cannot be read";
    return std::nullopt;
}

}  // namespace

void check_objects(const std::string& source, std::string_view body,
                   std::chrono::steady_clock::time_point deadline, std::size_t& checked,
                   std::vector<std::string>& problems) {
    std::optional<net::HttpClient> http;
    if (source.starts_with("http://") || source.starts_with("https://")) http.emplace();
    // Objects read right already (the index that names the packs): not fetched again.
    std::set<std::string> read_right;
    // The compressed packs' index, read through its own object, names the packs.
    const IndexReader index_reader = [&](const PublishedFile& file) -> std::optional<std::string> {
        std::string bytes;
        const std::string name = object_name(file);
        // read_object returns text on failure, so a value here means that the index could not be
        // read.
        if (name.empty() ||
            read_object(source, http, name, deadline, [&](std::span<const std::byte> part) {
                // Stops before the index would grow past 64 MiB in memory. What was gathered by
                // then is incomplete and fails the digest comparison below.
                if (bytes.size() + part.size() > (64U << 20U)) return false;
                bytes.append(reinterpret_cast<const char*>(part.data()), part.size());
                return true;
            })) {
            return std::nullopt;
        }
        if (to_hex(sha256_of(std::as_bytes(std::span(bytes.data(), bytes.size())))) !=
            file.sha256) {
            return std::nullopt;
        }
        read_right.insert(name);
        return bytes;
    };
    const std::optional<std::vector<PublishedFile>> files = published_files(body, index_reader);
    // A file already reported under its own name is not reported again under its object's: on a
    // published directory both names are one file, and one damage is one line.
    const auto reported = [&problems](const std::string& path) {
        // The character after the path must be ':' or ' ', so that a problem with `assets/ab` does
        // not silence the check of `assets/a`.
        return std::any_of(problems.begin(), problems.end(), [&path](const std::string& line) {
            return line.starts_with(path) && line.size() > path.size() &&
                   (line[path.size()] == ':' || line[path.size()] == ' ');
        });
    };
    if (!files) return;
    std::set<std::string> seen;
    for (const PublishedFile& file : *files) {
        if (reported(file.path)) continue;
        const std::string name = object_name(file);
        if (name.empty()) {
            problems.push_back(file.path +
                               ": its SHA-256 in the manifest is not one, so it has "
                               "no object");
            continue;
        }
        // Files with equal content and kind share one object, which is read and counted once.
        if (!seen.insert(name).second) continue;
        if (read_right.contains(name)) {
            ++checked;
            continue;
        }
        // Hashes the parts as they arrive, so a large object is never held in memory whole. The
        // sink never stops early, so no error here means that everything was read.
        Sha256 digest;
        const std::optional<std::string> error =
            read_object(source, http, name, deadline, [&](std::span<const std::byte> bytes) {
                digest.update(bytes);
                return true;
            });
        if (error) {
            problems.push_back(name + " (" + file.path + "): " + *error);
            continue;
        }
        const std::string got = digest.finish_hex();
        if (got != file.sha256) {
            problems.push_back(name + " (" + file.path + "): SHA-256 " + got +
                               ", not the one it is named by");
            continue;
        }
        ++checked;
    }
}

std::string new_objects_line(ReleaseFiles& old_release, ReleaseFiles& new_release) {
    const std::optional<Manifest> next = read_manifest(new_release.manifest_text());
    // An empty line tells the caller that there is nothing to say: the manifest cannot be read or
    // its release does not use objects.
    if (!next || !objects_published(*next)) return {};
    const auto reader_of = [](ReleaseFiles& release) -> IndexReader {
        return [&release](const PublishedFile& file) -> std::optional<std::string> {
            const std::optional<fs::path> local = release.local(file.path);
            if (!local) return std::nullopt;
            std::optional<std::string> bytes = read_file(*local);
            if (!bytes ||
                to_hex(sha256_of(std::as_bytes(std::span(bytes->data(), bytes->size())))) !=
                    file.sha256) {
                return std::nullopt;
            }
            return bytes;
        };
    };
    std::set<std::string> old_names;
    // With no old manifest, or one whose files cannot be listed, the set stays empty and every
    // object counts as new.
    if (!old_release.manifest_text().empty()) {
        if (const auto files =
                published_files(old_release.manifest_text(), reader_of(old_release))) {
            for (const PublishedFile& file : *files) old_names.insert(object_name(file));
        }
    }
    const std::optional<std::vector<PublishedFile>> files =
        published_files(new_release.manifest_text(), reader_of(new_release));
    if (!files) return {};
    // Sizes the manifest gives; the rest (indexes, tables, packs) are read from the release.
    std::map<std::string, std::uint64_t> known;
    // Filed under object names, the same key the loop below looks up. A digest that gives no name
    // lands under the empty key, which that loop skips before looking.
    const auto record = [&known](const Channel& channel) {
        known[object_path_in_downloads(channel.sha256, ObjectKind::Raw).value_or("")] =
            channel.size;
        if (channel.zst_sha256 && channel.zst_size) {
            known[object_path_in_downloads(*channel.zst_sha256, ObjectKind::Compressed)
                      .value_or("")] = *channel.zst_size;
        }
    };
    for (const auto& [platform, build] : next->channels) record(build);
    for (const Channel& asset : next->assets) record(asset);
    if (next->loader) record(next->loader->build);
    std::set<std::string> names;
    std::size_t added = 0;
    std::uint64_t bytes = 0;
    for (const PublishedFile& file : *files) {
        const std::string name = object_name(file);
        // The insert comes before the look at the old names, so `names` counts every distinct
        // object and `added` only the new ones. With three files, two of them equal and new and
        // the third in the old release, the line says "1 new of 2".
        if (name.empty() || !names.insert(name).second || old_names.contains(name)) continue;
        ++added;
        if (const auto size = known.find(name); size != known.end()) {
            bytes += size->second;
        } else if (const std::optional<fs::path> local = new_release.local(file.path)) {
            std::error_code error;
            const std::uintmax_t size = fs::file_size(*local, error);
            // An object whose size cannot be found still counts as new but adds no bytes.
            bytes += error ? 0 : size;
        }
    }
    return "objects: " + std::to_string(added) + " new of " + std::to_string(names.size()) + ", " +
           human_size(bytes) + " (" + std::to_string(bytes) + " bytes) to upload";
}

}  // namespace ostrel::publish
