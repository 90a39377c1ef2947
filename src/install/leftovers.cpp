#include "install/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "install/download.h"
#include "install/install.h"
#include "install/scratch.h"

namespace fs = std::filesystem;

namespace ostrel {

namespace {

fs::path mark_of(const fs::path& root) {
    return root / ".ostrel" / "install-running";
}

// What this build writes into the mark; earlier builds wrote nothing.
constexpr char kMarkText[] = "scratch\n";

// Whether the mark was left by an earlier build, which kept its temporary files beside the files.
bool marked_by_earlier_build(const fs::path& root) {
    struct stat info {};
    return ::lstat(mark_of(root).c_str(), &info) == 0 && info.st_size == 0;
}

bool present(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// What a run leaves for one file: its backup once the file is in place (it held the previous
// version only for the moment of the swap), and, with everything up to date, the partial
// download and its record; otherwise a record whose partial download is gone. `named` says
// whether a path is one the release names, which is never removed.
template <typename Named>
void sweep_names(const fs::path& dest, const fs::path& backup, const fs::path& partial,
                 const fs::path& record, bool all_up_to_date, const Named& named) {
    const auto remove = [&named](const fs::path& path) {
        if (!named(path)) ::unlink(path.c_str());
    };
    if (present(dest)) remove(backup);
    if (all_up_to_date) {
        remove(partial);
        remove(record);
    } else if (!present(partial)) {
        remove(record);
    }
}

}  // namespace

void mark_install_running(const fs::path& root) {
    std::error_code ignored;
    fs::create_directories(root / ".ostrel", ignored);
    // Only its presence counts, and whether this build made it: earlier builds left it empty and
    // their leftovers beside the files. A mark they left stays as it is, since their leftovers
    // may still be there. A mark lost in a power cut costs a sweep, never a file.
    const int fd = ::open(mark_of(root).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t ignored_write = ::write(fd, kMarkText, sizeof kMarkText - 1);
    ::close(fd);
}

void clear_install_running(const fs::path& root) {
    ::unlink(mark_of(root).c_str());
}

bool install_was_interrupted(const fs::path& root) {
    return present(mark_of(root));
}

void sweep_interrupted_install(const fs::path& root, const std::vector<Channel>& assets,
                               bool all_up_to_date) {
    if (!install_was_interrupted(root)) return;
    const bool earlier = marked_by_earlier_build(root);
    // Every file of the release, by its path below the root as the release spells it, lexically
    // normal: the paths no sweep may touch.
    std::vector<fs::path> dests{root / kClientName};
    dests.reserve(assets.size() + 1);
    for (const Channel& asset : assets) {
        if (is_valid_asset_path(asset.file)) dests.push_back(root / kAssetsDirName / asset.file);
    }
    std::unordered_set<std::string> named;
    named.reserve(dests.size());
    for (const fs::path& dest : dests) named.insert(dest.lexically_normal().native());
    const auto is_named = [&named](const fs::path& path) {
        return named.contains(path.lexically_normal().native());
    };
    const auto never_named = [](const fs::path&) { return false; };

    // The scratch directory holds nothing a release can name, so all of it may go.
    std::unordered_set<std::string> kept_keys;
    kept_keys.reserve(dests.size());
    for (const fs::path& dest : dests) {
        const ScratchNames scratch = scratch_names(root, dest);
        sweep_names(dest, scratch.backup, scratch.temporary, scratch.record, all_up_to_date,
                    never_named);
        kept_keys.insert(scratch_key(root, dest));
    }
    // A partial download of a file this release no longer has is never continued.
    std::error_code error;
    for (fs::directory_iterator it(scratch_dir(root), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().native();
        const std::size_t dot = name.find('.');
        if (!kept_keys.contains(name.substr(0, dot))) ::unlink(it->path().c_str());
    }

    // What an earlier build left beside the files, under names a release may use as well: those
    // the release names are its files, whatever they look like. Only after a run of such a build,
    // so that a player's own `x.old` is not taken for a backup after a run of this one.
    for (const fs::path& dest : dests) {
        if (!earlier) break;
        const fs::path partial = with_extension(dest, "download");
        sweep_names(dest, with_extension(dest, "old"), partial, partial.string() + ".resume",
                    all_up_to_date, is_named);
    }
    clear_install_running(root);
}

}  // namespace ostrel
