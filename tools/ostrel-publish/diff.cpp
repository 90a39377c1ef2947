#include "diff.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <system_error>
#include <vector>

#include "chunk/chunk_index.h"
#include "chunk/rebuild_plan.h"
#include "compress/zstd_frames.h"
#include "history.h"
#include "install/pack_index.h"
#include "net/http.h"
#include "objects.h"
#include "settings/settings.h"
#include "update/manifest.h"
#include "verify.h"
#include "words.h"

namespace fs = std::filesystem;

namespace ostrel::publish {

namespace {

bool is_url(std::string_view source) {
    return source.starts_with("http://") || source.starts_with("https://");
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// One file as the launcher installs it: the build of this platform is always the installation's
// client, whatever its name; an asset is the file of its name.
struct Installed {
    std::string path;  // below downloads/
    const Channel* record = nullptr;
};

std::map<std::string, Installed> installed_files(const Manifest& manifest) {
    std::map<std::string, Installed> files;
    if (const Channel* build = find_platform_build(manifest)) {
        files.emplace(" client", Installed{build->file, build});
    }
    for (const Channel& asset : manifest.assets) {
        files.emplace("assets/" + asset.file, Installed{"assets/" + asset.file, &asset});
    }
    // Launchers fetch the launcher build a release ships as well, into their own copy.
    if (manifest.loader) {
        files.emplace(" launcher", Installed{manifest.loader->build.file, &manifest.loader->build});
    }
    return files;
}

// The bytes a launcher holding `old_file` moves to get `file` of the new release: with a chunk
// index, the index and the ranges of chunks the old file lacks (chunked with the index's own
// parameters, as the launcher does); otherwise, or when the index cannot be used, the whole file.
// New ways of delivering a file (compressed forms, packs) add their cost here.
// What a launcher fetches for a file it has no usable old copy of: its compressed form where the
// record names one, else the file.
std::uint64_t whole_cost(const Channel& record) {
    if (record.zst && record.zst_size && *record.zst_size > 0) return *record.zst_size;
    return record.size;
}

// The bytes of the compressed frames a rebuild asks for instead of the plan's remote ranges, plus
// the frame table itself; nullopt when the record names no usable table (the launcher then asks
// for ranges of the file).
std::optional<std::uint64_t> frames_cost(const Installed& file, ReleaseFiles& release,
                                         const chunk::ChunkIndex& index,
                                         const chunk::RebuildPlan& plan) {
    const Channel& record = *file.record;
    if (!record.zst || !record.zst_size || !record.zst_frames) return std::nullopt;
    const std::optional<fs::path> table_file =
        release.local(directory_of(file.path) + *record.zst_frames, compress::kMaxTableBytes);
    if (!table_file) return std::nullopt;
    const std::optional<std::string> bytes = read_file(*table_file);
    if (!bytes) return std::nullopt;
    const std::optional<compress::FrameTable> table =
        compress::read_frame_table(std::as_bytes(std::span(bytes->data(), bytes->size())));
    if (!table || table->raw_size != record.size || table->compressed_size != *record.zst_size) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> lengths;
    lengths.reserve(index.chunks.size());
    for (const chunk::ChunkRecord& chunk : index.chunks) lengths.push_back(chunk.length);
    std::vector<compress::FileRange> wanted;
    for (const chunk::Segment& segment : plan.segments) {
        if (segment.source == chunk::Segment::Source::Remote) {
            wanted.push_back({segment.offset, segment.length});
        }
    }
    const std::optional<compress::FrameLookup> lookup =
        compress::frames_holding(*table, lengths, wanted);
    if (!lookup) return std::nullopt;
    const std::vector<bool>& needed = lookup->needed;
    std::uint64_t cost = bytes->size();
    for (std::size_t i = 0; i < needed.size(); ++i) {
        if (needed[i]) cost += table->frames[i].compressed_size;
    }
    return cost;
}

std::uint64_t file_cost(const Installed& file, ReleaseFiles& release,
                        const std::optional<fs::path>& old_file) {
    const Channel& record = *file.record;
    if (!old_file || !record.chunks || !record.chunks_sha256) return whole_cost(record);
    const std::optional<fs::path> index_file =
        release.local(directory_of(file.path) + *record.chunks, chunk::kMaxIndexBytes);
    if (!index_file) return whole_cost(record);
    const std::optional<std::string> bytes = read_file(*index_file);
    if (!bytes) return whole_cost(record);
    const std::optional<chunk::ChunkIndex> index =
        chunk::read_chunk_index(std::as_bytes(std::span(bytes->data(), bytes->size())));
    if (!index || index->file_size != record.size) return bytes->size() + whole_cost(record);
    const chunk::PlanResult plan = chunk::plan_rebuild(*index, *old_file);
    if (!plan.plan) return bytes->size() + whole_cost(record);
    if (const std::optional<std::uint64_t> frames =
            frames_cost(file, release, *index, *plan.plan)) {
        return bytes->size() + *frames;
    }
    return bytes->size() + plan.plan->remote_bytes;
}

std::unique_ptr<ReleaseFiles> empty_release() {
    return ReleaseFiles::staged({}, "");
}

}  // namespace

ReleaseFiles::~ReleaseFiles() {
    if (fetched_copies_) {
        std::error_code ignored;
        fs::remove_all(tree_, ignored);
    }
}

std::unique_ptr<ReleaseFiles> ReleaseFiles::staged(const fs::path& tree,
                                                   std::string manifest_text) {
    std::unique_ptr<ReleaseFiles> release(new ReleaseFiles());
    release->tree_ = tree;
    release->manifest_ = std::move(manifest_text);
    return release;
}

std::unique_ptr<ReleaseFiles> ReleaseFiles::open(const std::string& source, std::string& problem) {
    std::unique_ptr<ReleaseFiles> release(new ReleaseFiles());
    if (is_url(source)) {
        release->source_ = source;
        std::string scratch = (fs::temp_directory_path() / "ostrel-publish-diff-XXXXXX").string();
        if (::mkdtemp(scratch.data()) == nullptr) {
            problem = "cannot make a scratch directory in " + fs::temp_directory_path().string();
            return nullptr;
        }
        release->tree_ = scratch;
        release->fetched_copies_ = true;
    } else if (fs::is_regular_file(fs::path(source) / "downloads/manifest.json")) {
        release->tree_ = fs::path(source) / "downloads";
    } else if (fs::is_regular_file(fs::path(source) / "manifest.json")) {
        release->tree_ = source;
        // A release of a publish history (OUT/downloads/releases/SEQUENCE): its files are in the
        // store beside the history, so a rebuild is planned from them as from a published copy.
        std::error_code error;
        const fs::path entry = fs::canonical(source, error);
        if (!error && entry.parent_path().filename() == "releases" &&
            fs::is_directory(entry.parent_path().parent_path() / "store", error)) {
            release->store_ = entry.parent_path().parent_path() / "store";
        }
    } else {
        problem = "no release at " + source + " (no downloads/manifest.json)";
        return nullptr;
    }
    bool too_big = false;
    const std::optional<fs::path> manifest =
        release->local("manifest.json", kMaxManifestBytes, &too_big);
    if (too_big) {
        problem = "manifest.json: larger than any manifest may be (" +
                  human_size(kMaxManifestBytes) + "), at " + source;
        return nullptr;
    }
    std::optional<std::string> text;
    if (manifest) text = read_file(*manifest);
    if (!text || !read_manifest(*text)) {
        problem = "no manifest a launcher can read at " + source;
        return nullptr;
    }
    release->manifest_ = std::move(*text);
    return release;
}

bool ReleaseFiles::is_signed() {
    return !manifest_.empty() && local("manifest.json.minisig").has_value();
}

std::optional<fs::path> ReleaseFiles::local(const std::string& path, std::uint64_t cap,
                                            bool* too_big) {
    if (tree_.empty() || !is_valid_asset_path(path)) return std::nullopt;
    const fs::path file = tree_ / path;
    std::error_code error;
    if (fs::is_regular_file(file, error)) {
        if (fs::file_size(file, error) <= cap && !error) return file;
        if (too_big != nullptr) *too_big = !error;
        return std::nullopt;
    }
    if (!store_.empty()) {
        if (!stored_digests_) {
            stored_digests_.emplace();
            const fs::path store = store_;
            const auto files = published_files(
                manifest_, [&store](const PublishedFile& named) -> std::optional<std::string> {
                    return read_file(store / named.sha256);
                });
            if (files) {
                for (const PublishedFile& named : *files) {
                    stored_digests_->emplace(named.path, named.sha256);
                }
            }
        }
        const auto digest = stored_digests_->find(path);
        if (digest == stored_digests_->end()) return std::nullopt;
        const fs::path stored = store_ / digest->second;
        if (!fs::is_regular_file(stored, error) || fs::file_size(stored, error) > cap || error) {
            return std::nullopt;
        }
        return stored;
    }
    if (source_.empty()) return std::nullopt;
    fs::create_directories(file.parent_path(), error);
    std::ofstream out(file, std::ios::binary);
    if (!out) return std::nullopt;
    net::HttpClient http;
    // A server's answer is stopped at the cap: one that never ends would fill the disk.
    std::uint64_t received = 0;
    bool over = false;
    const net::GetResult got = http.get(
        join_url(source_, "downloads/" + path), net::Limits{}, [&](std::span<const std::byte> b) {
            received += b.size();
            if (received > cap) {
                over = true;
                return net::BodyControl::Stop;
            }
            out.write(reinterpret_cast<const char*>(b.data()),
                      static_cast<std::streamsize>(b.size()));
            return out ? net::BodyControl::Continue : net::BodyControl::Stop;
        });
    out.close();
    if (over && too_big != nullptr) *too_big = true;
    if (over || got.kind != net::GetResult::Kind::Complete || !out) {
        fs::remove(file, error);
        return std::nullopt;
    }
    return file;
}

std::optional<std::string> describe_update(ReleaseFiles& old_release, ReleaseFiles& new_release,
                                           std::string& report) {
    const std::optional<Manifest> next = read_manifest(new_release.manifest_text());
    if (!next) return "the new release's manifest cannot be read";
    std::optional<Manifest> previous;
    if (!old_release.manifest_text().empty()) {
        previous = read_manifest(old_release.manifest_text());
        if (!previous) return "the old release's manifest cannot be read";
    }
    const std::map<std::string, Installed> old_files =
        previous ? installed_files(*previous) : std::map<std::string, Installed>{};
    const std::map<std::string, Installed> new_files = installed_files(*next);

    // The manifest, and its signature when there is one, are fetched by every check.
    std::uint64_t total = new_release.manifest_text().size();
    if (new_release.is_signed()) {
        if (const auto signature = new_release.local("manifest.json.minisig")) {
            std::error_code error;
            total += fs::file_size(*signature, error);
        }
    }
    // The members of the new release's packs: a launcher that fetches any of them fetches the
    // pack index once, and then each one's span of its pack: its frame of the compressed pack
    // when there is a compressed packs' index, which this launcher prefers, else the raw span.
    std::map<std::string, std::uint64_t> packed;  // path -> bytes its span costs
    std::uint64_t index_bytes = 0;
    for (const auto& [name, sha256] : {std::pair{&next->zst_packs, &next->zst_packs_sha256},
                                       std::pair{&next->packs, &next->packs_sha256}}) {
        if (!*name || !*sha256 || !is_valid_asset_path(**name)) continue;
        const std::optional<fs::path> index_file = new_release.local(**name, kMaxPackIndexBytes);
        if (!index_file) continue;
        std::string problem;
        const std::optional<std::string> text = read_file(*index_file);
        const std::optional<PackIndex> index =
            text ? read_pack_index(*text, problem) : std::nullopt;
        if (!index || pack_index_problem(*index, next->assets)) continue;
        index_bytes = text->size();
        for (const Pack& pack : index->packs) {
            for (const PackMember& member : pack.members) {
                packed.emplace("assets/" + member.file,
                               index->compressed ? member.zst_size : member.size);
            }
        }
        break;
    }
    bool index_fetched = false;
    std::string lines;
    for (const auto& [key, file] : new_files) {
        const auto old = old_files.find(key);
        if (old != old_files.end() &&
            to_lower_ascii(old->second.record->sha256) == to_lower_ascii(file.record->sha256)) {
            continue;
        }
        std::optional<fs::path> old_file;
        if (old != old_files.end()) old_file = old_release.local(old->second.path);
        const auto span = packed.find(file.path);
        const std::uint64_t cost =
            span != packed.end() ? span->second : file_cost(file, new_release, old_file);
        total += cost;
        if (!index_fetched && packed.contains(file.path)) {
            index_fetched = true;
            total += index_bytes;
        }
        if (old == old_files.end()) {
            lines += "added   " + printable(file.path) + ": " + human_size(cost) + "\n";
        } else {
            lines += "changed " + printable(file.path);
            if (old->second.path != file.path)
                lines += " (was " + printable(old->second.path) + ")";
            lines += ": " + human_size(cost) + " of " + human_size(file.record->size) + "\n";
        }
    }
    for (const auto& [key, file] : old_files) {
        if (!new_files.contains(key)) lines += "removed " + printable(file.path) + "\n";
    }
    // What a CDN's origin receives, beside what players download.
    if (const std::string objects = new_objects_line(old_release, new_release); !objects.empty()) {
        lines += objects + "\n";
    }
    const std::string old_version = previous ? previous->version : "(no release)";
    // The exact count too: it is what a server's log is compared with.
    report = lines + "players on " + printable(old_version) + " download " + human_size(total) +
             (total >= 1024 ? " (" + std::to_string(total) + " bytes)" : "");
    return std::nullopt;
}

std::optional<std::string> describe_update(const std::string& old_source,
                                           const std::string& new_manifest,
                                           const fs::path& new_tree, std::string& report) {
    std::string problem;
    std::unique_ptr<ReleaseFiles> old_release = ReleaseFiles::open(old_source, problem);
    if (!old_release) old_release = empty_release();
    const std::unique_ptr<ReleaseFiles> new_release = ReleaseFiles::staged(new_tree, new_manifest);
    return describe_update(*old_release, *new_release, report);
}

int diff_main(int argc, const char* const* argv) {
    constexpr const char* kUsage = "usage: ostrel-publish diff OLD NEW   (each a URL or DIR)\n";
    if (argc != 2 || argv[0][0] == '\0' || argv[1][0] == '\0') {
        std::fputs(kUsage, stderr);
        return 2;
    }
    net::global_init();
    std::string problem;
    std::unique_ptr<ReleaseFiles> old_release = ReleaseFiles::open(argv[0], problem);
    std::unique_ptr<ReleaseFiles> new_release;
    if (old_release) new_release = ReleaseFiles::open(argv[1], problem);
    if (!old_release || !new_release) {
        std::fprintf(stderr, "ostrel-publish: %s\n", printable(problem).c_str());
        return 1;
    }
    std::string report;
    if (const std::optional<std::string> failed =
            describe_update(*old_release, *new_release, report)) {
        std::fprintf(stderr, "ostrel-publish: %s\n", failed->c_str());
        return 1;
    }
    std::printf("%s\n", report.c_str());
    return 0;
}

}  // namespace ostrel::publish
