// `ostrel-publish history OUT`: the releases a release directory keeps, one line each.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "history.h"
#include "update/manifest.h"
#include "verify.h"
#include "words.h"

namespace fs = std::filesystem;

namespace ostrel::publish {

namespace {

// When the release went live: its history entry is written at that moment (the sequence is the
// time only by default).
std::string went_live(const Layout& layout, const Release& release) {
    struct stat entry {};
    if (::stat((layout.release(release.sequence) / "manifest.json").c_str(), &entry) != 0) {
        return "(unknown date)";
    }
    std::tm utc{};
    char text[32] = {};
    if (::gmtime_r(&entry.st_mtime, &utc) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc) == 0) {
        return "(unknown date)";
    }
    return text;
}

// What a player holds of the release once installed: its build, its assets and its launcher.
std::uint64_t release_size(const Manifest& manifest) {
    std::uint64_t total = 0;
    if (const Channel* build = find_platform_build(manifest)) total += build->size;
    for (const Channel& asset : manifest.assets) total += asset.size;
    if (manifest.loader) total += manifest.loader->build.size;
    return total;
}

// Whether a file the release names is gone from the store, so that it can no longer be rolled
// back to.
bool is_pruned(const Layout& layout, const Release& release) {
    const auto files = published_files(
        release.manifest, [&layout](const PublishedFile& file) -> std::optional<std::string> {
            return read_file(layout.stored(file.sha256));
        });
    if (!files) return true;
    std::error_code error;
    return std::any_of(files->begin(), files->end(), [&](const PublishedFile& file) {
        return !fs::is_regular_file(layout.stored(file.sha256), error);
    });
}

}  // namespace

int history_main(int argc, const char* const* argv) {
    constexpr const char* kUsage = "usage: ostrel-publish history OUT\n";
    if (argc != 1 || argv[0][0] == '\0' || std::string_view(argv[0]).starts_with("--")) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const Layout layout{argv[0]};
    if (const std::optional<std::string> missing = missing_out(layout)) {
        std::fprintf(stderr, "ostrel-publish: %s\n", missing->c_str());
        return 1;
    }
    const std::vector<Release> history = read_history(layout);
    const std::optional<LiveRelease> live = read_live(layout);
    if (history.empty()) {
        std::fprintf(stderr, "ostrel-publish: no release history in %s\n",
                     layout.out.string().c_str());
        return 1;
    }
    std::size_t width = 0;
    for (const Release& release : history) {
        width = std::max(width, printable(release.version).size() + 1);
    }
    for (const Release& release : history) {
        const std::optional<Manifest> manifest = read_manifest(release.manifest);
        std::string line = "v" + printable(release.version);
        line.resize(width, ' ');
        line += "  sequence " + std::to_string(release.sequence) + "  " +
                went_live(layout, release) + "  " +
                human_size(manifest ? release_size(*manifest) : 0) + "  " +
                (release.signature ? "signed" : "unsigned");
        if (is_pruned(layout, release)) line += "  pruned";
        if (live && live->sequence == release.sequence) line += "  live";
        std::printf("%s\n", line.c_str());
    }
    // A publish killed between its switch and its history entry: the next publish, rollback or
    // prune records it, and until then it is still the one served.
    if (live && std::none_of(history.begin(), history.end(), [&live](const Release& release) {
            return release.sequence == live->sequence;
        })) {
        std::printf("v%s  sequence %s  live, not yet in the history\n",
                    printable(live->version).c_str(),
                    live->sequence ? std::to_string(*live->sequence).c_str() : "(none)");
    }
    return 0;
}

}  // namespace ostrel::publish
