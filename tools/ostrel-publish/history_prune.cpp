// `ostrel-publish prune`: the stored files that only releases past the kept ones name go.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "history.h"
#include "history_internal.h"
#include "objects.h"
#include "verify.h"
#include "words.h"

namespace fs = std::filesystem;

namespace ostrel::publish {

// Works in three passes: gather in `kept` the digests that the live release and the `keep` newest
// history entries name, delete each store file whose name is not among them, then drop the object
// names and trees that go with them. The caller holds the publish lock. Returns nullopt on success
// or the reason nothing was done; a file that cannot be deleted throws instead.
std::optional<std::string> prune(const Layout& layout, std::size_t keep, DryRun dry_run,
                                 std::vector<std::string>& report) {
    // With 0 the window below would start past the last entry, so every release in the history
    // would count as prunable.
    if (keep == 0) return "--keep must be at least 1: the live release is always kept";
    // settle may write to the history, so a dry run skips it and reports on the directory as it
    // stands.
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
    // Serves only to label report lines. emplace keeps the first path seen, and the history runs
    // oldest first, so a file that several pruned releases name is shown under the oldest one's
    // path.
    std::map<std::string, std::string> pruned_names;  // digest -> a path that named it
    // With 5 releases and keep 2 this is 3, so indexes 3 and 4 are kept. With keep 8 the
    // comparison yields 0 rather than letting the unsigned subtraction wrap.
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
    // The paths are collected before anything is deleted, so the directory does not change under
    // its iterator. Sorting them gives the report a stable order, by digest.
    std::vector<fs::path> objects;
    for (const fs::directory_entry& entry : fs::directory_iterator(layout.store(), error)) {
        objects.push_back(entry.path());
    }
    std::sort(objects.begin(), objects.end());
    for (const fs::path& object : objects) {
        const std::string digest = object.filename().string();
        // A store file's name is its digest, so the name alone decides. A digest that both a kept
        // and a pruned release name is in `kept`, and stays.
        if (kept.contains(digest)) continue;
        // The size has to be read before the file goes. One that cannot be read counts as 0 bytes
        // and does not stop the prune.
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
        // Passing no previous tree removes even the one that make_live spares for requests in
        // flight. Trees are hard links, so the bytes of a pruned file are given back only once no
        // tree links them either. When `downloads` does not point at a numbered tree, no tree is
        // touched.
        if (const std::optional<std::uint64_t> live = live_tree(layout)) {
            remove_old_trees(layout, *live, std::nullopt);
        }
    }
    // For 5 releases with first_kept 3 this gives 2. It counts the window of newest entries only,
    // so an older live release whose files were spared is not added.
    const std::size_t kept_releases = history.size() - first_kept;
    report.push_back(std::string(dry_run == DryRun::Yes ? "would keep " : "kept ") +
                     std::to_string(kept_releases) + " release" + (kept_releases == 1 ? "" : "s") +
                     " of " + std::to_string(history.size()) + " and " +
                     (dry_run == DryRun::Yes ? "remove " : "removed ") +
                     count_of(removed, "file", "files") + ", " + human_size(freed));
    return std::nullopt;
}

// `argv` begins after the command word. A malformed command line returns what command_usage gives,
// a failed prune returns 1 and success 0.
int prune_main(int argc, const char* const* argv) {
    constexpr const char* kUsage = "usage: ostrel-publish prune OUT --keep N [--dry-run]\n";
    std::optional<std::string> out;
    std::optional<std::size_t> keep;
    DryRun dry_run = DryRun::No;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--keep") {
            // A second --keep ends here too, with the same message as a missing value.
            if (keep || i + 1 >= argc) return command_usage(kUsage, "--keep needs one value");
            const std::string_view value(argv[++i]);
            std::size_t n = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
            // For an unsigned type from_chars accepts digits only: "-1" and an empty value fail
            // outright, a number too large reports out of range, and "3x" stops before the end of
            // the text.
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
        // A dry run takes the lock as well, so its report is not drawn up while a publish is
        // changing the store. The lock is held until this block is left.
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
        // Reached only when the whole prune succeeded; after an exception the lines gathered so
        // far are not printed.
        for (const std::string& line : report) std::printf("%s\n", line.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ostrel-publish: %s\n", error.what());
        return 1;
    }
}

}  // namespace ostrel::publish
