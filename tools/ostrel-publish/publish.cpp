#include "publish.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "chunk/chunk_index.h"
#include "compress.h"
#include "diff.h"
#include "hash/sha256.h"
#include "history.h"
#include "loader_build.h"
#include "progress.h"
#include "settings/settings.h"
#include "update/manifest.h"
#include "update/object_layout.h"
#include "verify.h"
#include "words.h"

namespace fs = std::filesystem;

namespace ostrel::publish {

namespace {

struct Published {
    std::string file;  // the name in the manifest
    std::string sha256;
    std::uint64_t size = 0;
    std::optional<std::string> chunks{};  // the index's name beside the file
    std::optional<std::string> chunks_sha256{};
    std::optional<CompressedForm> compressed{};
};

// A name goes into "{base}/downloads/{name}" unchanged, so anything a URL or a request line gives
// a meaning of its own would make the launcher fetch something else.
std::optional<std::string> url_problem(std::string_view name) {
    if (!is_valid_utf8(name)) return "it is not valid UTF-8";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20U || byte == 0x7FU) {
            return "it contains a space or control character, which a download URL cannot carry";
        }
        if (c == '#' || c == '?' || c == '%') {
            return std::string("it contains '") + c + "', which changes the meaning of a URL";
        }
    }
    return std::nullopt;
}

std::string temporary_beside(const fs::path& destination) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely about a literal + string.
    std::string name = ".";
    name += destination.filename().string();
    name += ".publish-";
    name += std::to_string(::getpid());
    return name;
}

// Writes `text` to a temporary file beside `destination` and syncs it, so the rename that puts it
// in place can never show an empty or partial file. The temporary's path.
fs::path write_beside(const fs::path& destination, const std::string& text) {
    const fs::path temporary = destination.parent_path() / temporary_beside(destination);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw fs::filesystem_error("cannot create", temporary,
                                   std::error_code(errno, std::generic_category()));
    }
    std::size_t written = 0;
    int error = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        throw fs::filesystem_error("cannot write", temporary,
                                   std::error_code(error, std::generic_category()));
    }
    return temporary;
}

void rename_into_place(const fs::path& temporary, const fs::path& destination) {
    try {
        fs::rename(temporary, destination);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

// Copies through a temporary file and a rename, so the served name never shows half a file, and
// hashes the copy itself: the manifest then describes exactly the bytes that are served. With
// `index`, the same read of the copy also chunks it, and the index goes in place before the file.
Published place_file(const fs::path& source, const fs::path& destination, std::string name,
                     ChunkIndexes index, const Compression& compression,
                     const KnownChunks* previous = nullptr) {
    fs::create_directories(destination.parent_path());
    const fs::path temporary = destination.parent_path() / temporary_beside(destination);
    try {
        fs::copy_file(source, temporary, fs::copy_options::overwrite_existing);
        Published published{std::move(name), {}, 0};
        std::optional<chunk::ChunkIndex> chunk_index;
        if (index == ChunkIndexes::Write) {
            std::optional<chunk::IndexedFile> indexed = chunk::index_file(temporary);
            if (!indexed) {
                throw fs::filesystem_error("cannot read back the copy", temporary,
                                           std::make_error_code(std::errc::io_error));
            }
            published.sha256 = std::move(indexed->sha256_hex);
            published.size = indexed->size;
            if (indexed->index) {
                const std::string bytes = chunk::write_chunk_index(*indexed->index);
                const fs::path index_path = destination.parent_path() /
                                            (destination.filename().string() + chunk::kIndexSuffix);
                rename_into_place(write_beside(index_path, bytes), index_path);
                published.chunks = index_path.filename().string();
                published.chunks_sha256 =
                    to_hex(sha256_of(std::as_bytes(std::span(bytes.data(), bytes.size()))));
                chunk_index = std::move(indexed->index);
            }
        } else {
            std::optional<std::string> digest = file_sha256(temporary);
            if (!digest) {
                throw fs::filesystem_error("cannot read back the copy", temporary,
                                           std::make_error_code(std::errc::io_error));
            }
            published.sha256 = *std::move(digest);
            published.size = fs::file_size(temporary);
        }
        published.compressed = write_compressed_form(
            temporary, destination, chunk_index ? &*chunk_index : nullptr, compression, previous);
        fs::rename(temporary, destination);
        return published;
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

bool is_inside(const fs::path& inner, const fs::path& outer) {
    const fs::path relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != "..";
}

struct AssetSource {
    std::string name;  // relative path with '/' separators
    fs::path source;
};

struct Collected {
    std::vector<AssetSource> assets;
    std::size_t hidden_left_out = 0;
    std::vector<std::string> leftovers;  // left out, by relative path
    std::string problem;                 // set when the publish must stop
};

bool is_hidden(const fs::path& relative) {
    for (const fs::path& part : relative) {
        const std::string name = part.string();
        if (name.size() > 1 && name[0] == '.' && name != "..") return true;
    }
    return false;
}

// Walks `dir` (below `root`, both as given; `ancestors` the canonical directories on the way).
// A symbolic link is followed only to a place inside the assets folder, and a directory reached
// twice on one way down is a loop; either stops the walk, since publishing the link's target
// could hand a file from anywhere on the machine to the world.
void walk_assets(const fs::path& root, const fs::path& canonical_root, const fs::path& dir,
                 std::vector<fs::path>& ancestors, const Options& options, Collected& found) {
    const HiddenFiles hidden = options.hidden;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        if (!found.problem.empty()) return;
        const std::string name = entry.path().lexically_relative(root).generic_string();
        // Before any check of the name: a leftover never stops a publish, whatever it is called.
        if (options.leftovers == Leftovers::Leave &&
            is_leftover(entry.path().filename().string())) {
            found.leftovers.push_back(name);
            continue;
        }
        if (hidden == HiddenFiles::Leave && is_hidden(entry.path().filename())) {
            ++found.hidden_left_out;
            continue;
        }
        fs::path source = entry.path();
        if (entry.is_symlink()) {
            std::error_code error;
            source = fs::canonical(entry.path(), error);
            if (error) {
                found.problem = "refusing asset '" + name + "': it is a symbolic link " +
                                (error == std::errc::too_many_symbolic_link_levels
                                     ? std::string("in a loop")
                                     : "to nothing (" + error.message() + ")");
                return;
            }
            if (!is_inside(source, canonical_root) && source != canonical_root) {
                found.problem = "refusing asset '" + name + "': it is a symbolic link to '" +
                                source.string() + "', outside the assets folder";
                return;
            }
            // A link to a hidden file is as hidden as the file.
            if (hidden == HiddenFiles::Leave &&
                is_hidden(source.lexically_relative(canonical_root))) {
                ++found.hidden_left_out;
                continue;
            }
        }
        const fs::file_status status = fs::status(source);
        if (fs::is_directory(status)) {
            const fs::path canonical = fs::canonical(source);
            if (std::find(ancestors.begin(), ancestors.end(), canonical) != ancestors.end()) {
                found.problem =
                    "refusing asset directory '" + name + "': it is a symbolic link in a loop";
                return;
            }
            ancestors.push_back(canonical);
            walk_assets(root, canonical_root, entry.path(), ancestors, options, found);
            ancestors.pop_back();
            continue;
        }
        if (!fs::is_regular_file(status)) {
            found.problem = "refusing asset '" + name + "': it is not a regular file";
            return;
        }
        if (std::optional<std::string> why = unpublishable_asset_name(name)) {
            found.problem = "refusing asset '" + name + "': " + *why;
            return;
        }
        found.assets.push_back({name, source});
    }
}

// Every file below `dir` to publish, by relative path in byte order, so the same tree always
// gives the same manifest.
Collected collect_assets(const fs::path& dir, const Options& options) {
    Collected found;
    const fs::path canonical_root = fs::canonical(dir);
    std::vector<fs::path> ancestors{canonical_root};
    walk_assets(dir, canonical_root, dir, ancestors, options, found);
    if (!found.problem.empty()) found.assets.clear();
    std::sort(found.assets.begin(), found.assets.end(),
              [](const AssetSource& a, const AssetSource& b) { return a.name < b.name; });
    std::sort(found.leftovers.begin(), found.leftovers.end());
    return found;
}

// "left out 7 editor or system leftovers (a, b, c, d, e and 2 more; ...)": the first few by name,
// enough to recognise them.
std::string leftovers_text(const std::vector<std::string>& leftovers) {
    constexpr std::size_t kNamed = 5;
    std::string text =
        "left out " +
        count_of(leftovers.size(), "editor or system leftover", "editor or system leftovers") +
        " (";
    for (std::size_t i = 0; i < leftovers.size() && i < kNamed; ++i) {
        if (i > 0) text += ", ";
        text += printable(leftovers[i]);
    }
    if (leftovers.size() > kNamed)
        text += " and " + std::to_string(leftovers.size() - kNamed) + " more";
    return text + "; --include-leftovers publishes them)";
}

// Whether two manifests name the same files with the same bytes for the same version and expiry,
// whatever their sequences and the forms, indexes and packs derived from those files.
bool same_release(const std::string& a_text, const std::string& b_text) {
    const std::optional<Manifest> a = read_manifest(a_text);
    const std::optional<Manifest> b = read_manifest(b_text);
    if (!a || !b || a->version != b->version || a->expires != b->expires) return false;
    const auto files = [](const Manifest& m) {
        std::vector<std::string> named;
        for (const auto& [platform, build] : m.channels) {
            named.push_back(platform + "=" + build.file + ":" + to_lower_ascii(build.sha256));
        }
        for (const Channel& asset : m.assets) {
            named.push_back("assets/" + asset.file + ":" + to_lower_ascii(asset.sha256));
        }
        if (m.loader) {
            named.push_back("loader " + m.loader->version + "=" + m.loader->build.file + ":" +
                            to_lower_ascii(m.loader->build.sha256));
        }
        std::sort(named.begin(), named.end());
        return named;
    };
    return files(*a) == files(*b);
}

Outcome fail(std::string message) {
    return {false, std::move(message)};
}

ChunkIndexes index_for(const fs::path& source, ChunkIndexes option) {
    if (option == ChunkIndexes::Skip) return ChunkIndexes::Skip;
    return fs::file_size(source) >= kChunkIndexFrom ? ChunkIndexes::Write : ChunkIndexes::Skip;
}

// An index is served as "<name>.chunks" beside its file, so a published file of that name, or a
// directory of it, would clash with it. `names` are the served names of one tree, with whether
// each gets an index.
std::optional<std::string> index_clash(const std::map<std::string, ChunkIndexes>& names) {
    for (const auto& [name, index] : names) {
        if (index == ChunkIndexes::Skip) continue;
        const std::string index_name = name + chunk::kIndexSuffix;
        const auto next = names.lower_bound(index_name);
        if (next == names.end()) continue;
        if (next->first == index_name || next->first.starts_with(index_name + "/")) {
            return "refusing '" + next->first + "': the chunk index of '" + name +
                   "' is published under that name (rename it, or publish with --no-chunks)";
        }
    }
    return std::nullopt;
}

}  // namespace

bool is_leftover(std::string_view name) {
    const auto lower = to_lower_ascii(std::string(name));
    if (name.size() >= 2 && name.front() == '#' && name.back() == '#') return true;
    if (name.ends_with('~') || name.starts_with(".#") || name.starts_with("._")) return true;
    for (const std::string_view suffix : {".bak", ".swp", ".swo"}) {
        if (lower.ends_with(suffix)) return true;
    }
    for (const std::string_view whole :
         {"thumbs.db", "ehthumbs.db", "desktop.ini", ".ds_store", ".directory"}) {
        if (lower == whole) return true;
    }
    return false;
}

std::optional<std::string> unpublishable_asset_name(std::string_view relative_path) {
    if (!is_valid_asset_path(relative_path)) {
        return "the launcher only accepts a relative path to a file, without '..' components";
    }
    return url_problem(relative_path);
}

// The signature goes in first: a launcher that fetches the old manifest with the new signature
// fetches both again, but one that saw a new manifest before its signature would refuse it.
void write_manifest_into(const fs::path& downloads, const std::string& text, const SecretKey* key) {
    const fs::path destination = downloads / "manifest.json";
    const fs::path temporary = write_beside(destination, text);
    if (key != nullptr) {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        const std::string trusted_comment =
            "timestamp:" + std::to_string(now) + "\tfile:manifest.json\thashed";
        fs::path signature = destination;
        signature += ".minisig";
        try {
            rename_into_place(write_beside(signature, key->sign(text, trusted_comment)), signature);
        } catch (...) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw;
        }
    }
    rename_into_place(temporary, destination);
}

std::string rfc3339_utc(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char text[64] = {};
    if (::gmtime_r(&time, &utc) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
        return {};
    }
    return text;
}

Outcome publish_release(const Options& options) {
    if (!is_valid_utf8(options.version)) return fail("--version must be valid UTF-8");

    // The key is opened before anything is copied, so a wrong password publishes nothing.
    std::unique_ptr<SecretKey> key;
    if (options.sign_key) {
        std::string problem;
        key = SecretKey::load(*options.sign_key, options.password, problem);
        if (!key) return fail(problem);
    }

    std::map<std::string, Published> channels;
    std::vector<std::pair<std::string, fs::path>> builds;  // served name, source
    for (const auto& [platform, path] : options.clients) {
        if (!is_valid_utf8(platform)) return fail("platform name '" + platform + "' is not UTF-8");
        if (channels.contains(platform)) return fail("--client " + platform + " given twice");
        channels.emplace(platform, Published{});
        if (!fs::is_regular_file(path)) {
            return fail("--client " + platform + "=" + path.string() + " is not a file");
        }
        const std::string name = path.filename().string();
        if (std::find(kLayoutNames.begin(), kLayoutNames.end(), name) != kLayoutNames.end()) {
            return fail("refusing client build '" + name + "': the name is taken by the layout");
        }
        if (std::optional<std::string> why = url_problem(name)) {
            return fail("refusing client build '" + name + "': " + *why);
        }
        for (const auto& [other, other_path] : builds) {
            if (other == name) {
                return fail("two client builds are both named '" + name +
                            "'; they would overwrite each other under downloads/");
            }
        }
        builds.emplace_back(name, path);
    }
    if (!channels.contains(std::string(kPlatform))) {
        return fail("a --client " + std::string(kPlatform) + "=PATH build is required");
    }

    const Layout layout{options.out};
    std::vector<AssetSource> assets;
    std::size_t hidden_left_out = 0;
    std::vector<std::string> leftovers;
    if (options.assets) {
        if (!fs::is_directory(*options.assets)) {
            return fail("--assets " + options.assets->string() + " is not a directory");
        }
        if (is_inside(fs::weakly_canonical(options.out), fs::canonical(*options.assets)) ||
            fs::weakly_canonical(options.out) == fs::canonical(*options.assets)) {
            return fail("--out must not lie inside --assets: the release would publish itself");
        }
        Collected collected = collect_assets(*options.assets, options);
        if (!collected.problem.empty()) return fail(collected.problem);
        assets = std::move(collected.assets);
        hidden_left_out = collected.hidden_left_out;
        leftovers = std::move(collected.leftovers);
    }

    std::optional<LoaderSource> loader;
    if (options.loader) {
        std::string problem;
        loader = read_loader_source(*options.loader, problem);
        if (!loader) return fail(problem);
        for (const auto& [name, source] : builds) {
            if (name == loader->name) {
                return fail("the client build and the --loader build are both named '" + name +
                            "'");
            }
        }
    }

    // Which files get an index is settled, and checked for clashes, before anything is placed.
    std::map<std::string, ChunkIndexes> build_names;
    for (const auto& [name, source] : builds) {
        build_names[name] = index_for(source, options.chunk_indexes);
    }
    std::map<std::string, ChunkIndexes> asset_names;
    for (const AssetSource& asset : assets) {
        asset_names[asset.name] = index_for(asset.source, options.chunk_indexes);
    }
    if (std::optional<std::string> clash = index_clash(build_names)) return fail(*clash);
    if (std::optional<std::string> clash = index_clash(asset_names)) return fail(*clash);
    for (const auto* names : {&build_names, &asset_names}) {
        std::map<std::string, bool> compressed;
        for (const auto& [name, ignored] : *names) compressed[name] = options.compression.enabled;
        if (std::optional<std::string> clash = compressed_clash(compressed)) return fail(*clash);
    }

    // One publish at a time per release directory; a dry run only reads it.
    PublishLock lock;
    if (options.mode == Mode::Publish) {
        std::string problem;
        if (!lock.acquire(layout, problem)) return fail(problem);
    }
    // Launchers refuse a signed release whose sequence is not above the one they installed, so it
    // must grow whatever the clock says: two publishes in one second, or a clock set back.
    // Every launcher built with the key refuses an unsigned release, and its player then plays
    // offline: replacing a signed release with one must be meant.
    std::optional<LiveRelease> live = read_live(layout);
    if (live && !key && options.unsigned_over_signed == UnsignedOverSigned::Refuse) {
        std::error_code error;
        if (fs::is_regular_file(layout.downloads() / "manifest.json.minisig", error)) {
            return fail("the live release in " + layout.downloads().string() + " is signed (v" +
                        printable(live->version) +
                        "), and launchers built with its key refuse an unsigned one: give "
                        "--sign-key, or --allow-unsigned if an unsigned release is meant");
        }
    }
    std::string sequence_problem;
    const std::optional<std::uint64_t> next =
        next_sequence(layout, options.sequence, sequence_problem);
    if (!next) return fail(sequence_problem);
    const std::uint64_t sequence = *next;

    // The new release is laid out in a tree of its own, which goes live in one switch; a dry run
    // lays it out outside <out> and throws it away.
    fs::path downloads;
    if (options.mode == Mode::DryRun) {
        std::string scratch =
            (fs::temp_directory_path() / "ostrel-publish-dry-run-XXXXXX").string();
        if (::mkdtemp(scratch.data()) == nullptr) {
            return fail("cannot make a scratch directory for the dry run in " +
                        fs::temp_directory_path().string());
        }
        downloads = scratch;
    } else {
        downloads = fresh_tree(layout, sequence);
    }
    struct RemoveUnlessKept {
        fs::path tree;
        bool keep = false;
        ~RemoveUnlessKept() {
            std::error_code ignored;
            if (!keep) fs::remove_all(tree, ignored);
        }
    } staged{downloads};

    // Frames are cut where a file switches between chunks the live release has and new ones,
    // so that an update from it fetches new chunks only.
    const LiveChunks live_chunks_now =
        options.compression.enabled ? live_chunks(layout) : LiveChunks{};
    const auto previous = [](const std::map<std::string, KnownChunks>& known,
                             const std::string& key) -> const KnownChunks* {
        const auto found = known.find(key);
        return found == known.end() ? nullptr : &found->second;
    };
    // A big tree takes minutes: on a terminal, how far it is.
    std::uint64_t total_bytes = 0;
    std::size_t total_files = builds.size() + assets.size() + (loader ? 1 : 0);
    std::error_code size_error;
    for (const auto& [name, source] : builds) total_bytes += fs::file_size(source, size_error);
    for (const AssetSource& asset : assets) total_bytes += fs::file_size(asset.source, size_error);
    if (loader) total_bytes += fs::file_size(loader->path, size_error);
    std::optional<Progress> progress;
    progress.emplace(options.mode == Mode::DryRun ? "laying out" : "publishing", total_files,
                     total_bytes);
    // Every file is in place before the manifest that names it appears.
    for (std::size_t i = 0; i < options.clients.size(); ++i) {
        const auto& [name, source] = builds[i];
        const std::string& platform = options.clients[i].first;
        channels[platform] =
            place_file(source, downloads / name, name, build_names[name], options.compression,
                       previous(live_chunks_now.builds, platform));
        progress->file_done(channels[platform].size);
    }
    // A launcher fetches its own build whole and raw: it is small, and rebuilt from its running
    // copy or compressed it would gain little.
    std::optional<Published> published_loader;
    if (loader) {
        published_loader = place_file(loader->path, downloads / loader->name, loader->name,
                                      ChunkIndexes::Skip, Compression{.enabled = false});
        progress->file_done(published_loader->size);
    }
    std::vector<Published> published_assets;
    published_assets.reserve(assets.size());
    for (const AssetSource& asset : assets) {
        published_assets.push_back(place_file(
            asset.source, downloads / "assets" / asset.name, asset.name, asset_names[asset.name],
            options.compression, previous(live_chunks_now.assets, asset.name)));
        progress->file_done(published_assets.back().size);
    }

    std::optional<PublishedPacks> packs;
    if (options.packs == Packs::Write) {
        std::vector<PackSource> sources;
        sources.reserve(published_assets.size());
        for (const Published& asset : published_assets) {
            sources.push_back({asset.file, downloads / "assets" / asset.file, asset.size});
        }
        packs = write_packs(downloads, sources, options.compression);
    }
    progress.reset();

    const auto record = [](const Published& p) {
        nlohmann::ordered_json json{{"file", p.file}, {"sha256", p.sha256}, {"size", p.size}};
        if (p.chunks) {
            json["chunks"] = *p.chunks;
            json["chunks_sha256"] = *p.chunks_sha256;
        }
        if (p.compressed) {
            json["zst"] = p.compressed->zst;
            json["zst_size"] = p.compressed->size;
            json["zst_sha256"] = p.compressed->sha256;
            if (p.compressed->frames) {
                json["zst_frames"] = *p.compressed->frames;
                json["zst_frames_sha256"] = *p.compressed->frames_sha256;
            }
        }
        return json;
    };
    nlohmann::ordered_json manifest;
    manifest["version"] = options.version;
    manifest["sequence"] = sequence;
    if (options.expires) manifest["expires"] = rfc3339_utc(*options.expires);
    manifest["channels"] = nlohmann::ordered_json::object();
    for (const auto& [platform, build] : channels) manifest["channels"][platform] = record(build);
    manifest["assets"] = nlohmann::ordered_json::array();
    for (const Published& asset : published_assets) manifest["assets"].push_back(record(asset));
    if (packs) {
        manifest["packs"] = packs->index;
        manifest["packs_sha256"] = packs->index_sha256;
        if (packs->zst_index) {
            manifest["zst_packs"] = *packs->zst_index;
            manifest["zst_packs_sha256"] = *packs->zst_index_sha256;
        }
    }
    if (published_loader) {
        manifest["loader"] = {{"version", loader->version},
                              {"file", published_loader->file},
                              {"sha256", published_loader->sha256},
                              {"size", published_loader->size}};
    }
    // Every file above is also published under its content's name (objects.h), which launchers
    // that know the key fetch instead of the names a cache may hold an older release under.
    manifest[std::string(kObjectsKey)] = std::string(kObjectsValue);
    if (!options.mirrors.empty()) manifest["mirrors"] = options.mirrors;
    const std::string text = manifest.dump(2) + "\n";

    if (live && live->version == options.version) {
        const bool same = same_release(live->manifest, text);
        std::error_code error;
        const bool live_signed =
            fs::is_regular_file(layout.downloads() / "manifest.json.minisig", error);
        // The same files may still be published differently (other options): only a release
        // that would be served byte for byte as it is changes nothing.
        const auto without_sequence = [](const std::string& manifest_text) {
            nlohmann::json json = nlohmann::json::parse(manifest_text, nullptr, false);
            if (json.is_object()) json.erase("sequence");
            return json;
        };
        if (same && live_signed == (key != nullptr) &&
            without_sequence(live->manifest) == without_sequence(text)) {
            return {true, "v" + printable(options.version) + " is already live in " +
                              layout.downloads().string() + " with these files; nothing changed"};
        }
        if (!same && options.same_version == SameVersion::Refuse) {
            return fail("v" + options.version + " is live in " + layout.downloads().string() +
                        " with other files; publish them under a new --version, or give "
                        "--replace");
        }
    }
    std::string lower_note;
    if (live && compare_versions(options.version, live->version) < 0) {
        lower_note = "\nv" + printable(options.version) + " is lower than v" +
                     printable(live->version) +
                     ", which was live; to put an earlier release live again, use: "
                     "ostrel-publish rollback " +
                     options.out.string() + " --to VERSION";
    }
    if (options.mode == Mode::DryRun) {
        std::string report;
        if (std::optional<std::string> problem =
                describe_update(layout.downloads().string(), text, downloads, report)) {
            return fail(*problem);
        }
        return {true, report + lower_note};
    }
    write_manifest_into(downloads, text, key.get());
    make_live(layout, sequence, text);
    staged.keep = true;

    std::string summary = "published v" + options.version + " to " + layout.downloads().string() +
                          ": " + count_of(builds.size(), "client build", "client builds") + ", " +
                          count_of(published_assets.size(), "asset", "assets");
    if (packs) {
        summary += ", " + std::to_string(packs->files) + " of them also in " +
                   count_of(packs->packs, "pack", "packs");
    }
    if (loader) summary += ", launcher " + loader->version;
    summary += ", sequence " + std::to_string(sequence);
    if (hidden_left_out > 0) {
        summary += "; left out " +
                   count_of(hidden_left_out, "hidden file or folder", "hidden files or folders") +
                   " (--include-hidden publishes them)";
    }
    if (!leftovers.empty()) summary += "; " + leftovers_text(leftovers);
    if (key) summary += ", signed with key " + key->key_id();
    return {true, summary + lower_note};
}

}  // namespace ostrel::publish
