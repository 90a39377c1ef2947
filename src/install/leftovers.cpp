#include "install/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "install/download.h"
#include "install/install.h"
#include "install/scratch.h"
#include "log/run_log.h"
#include "settings/file_io.h"

namespace fs = std::filesystem;

namespace ostrel {

namespace {

fs::path mark_of(const fs::path& root) {
    return root / ".ostrel" / "install-running";
}

// Written once, before this build's first mark in a root: from then on an empty mark there is one
// whose text a kill or a power cut lost, never an earlier build's.
fs::path sign_of(const fs::path& root) {
    return root / ".ostrel" / "scratch-build";
}

// What this build writes into the mark and the sign; earlier builds wrote no sign and an empty
// mark.
constexpr std::string_view kMarkText = "scratch\n";

// Writes `text` into a file beside `path`, flushes it, and gives it the name `path`: whoever
// finds the file finds it whole. With `replace` false an existing file keeps the name. False
// when it could not be written.
bool write_whole(const fs::path& path, std::string_view text, bool replace) {
    fs::path temporary = path;
    temporary += ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = !write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    bool named = false;
    if (written) {
        named = replace ? ::rename(temporary.c_str(), path.c_str()) == 0
                        : ::link(temporary.c_str(), path.c_str()) == 0;
    }
    ::unlink(temporary.c_str());
    if (!named) return false;
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// Whether the mark was left by an earlier build, which kept its temporary files beside the files:
// an empty mark in a root where this build never ran. A mark this build wrote holds its text;
// one that holds anything else, or cannot be read, decides nothing either.
bool marked_by_earlier_build(const fs::path& root) {
    struct stat info {};
    if (::lstat(mark_of(root).c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0) {
        return false;
    }
    return ::lstat(sign_of(root).c_str(), &info) != 0 && errno == ENOENT;
}

// Every file a sweep takes away is named in the run log.
void remove_logged(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) runlog::add("leftovers: removed " + path.string());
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
        if (!named(path)) remove_logged(path);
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
    // may still be there. A mark lost in a power cut costs a sweep, never a file. The sign goes
    // first and the mark appears whole, so that neither a kill nor a power cut leaves an empty
    // mark that reads as an earlier build's.
    struct stat info {};
    if (::lstat(sign_of(root).c_str(), &info) != 0) write_whole(sign_of(root), kMarkText, true);
    write_whole(mark_of(root), kMarkText, false);
}

void clear_install_running(const fs::path& root) {
    ::unlink(mark_of(root).c_str());
}

void forget_install_marks(const fs::path& root) {
    clear_install_running(root);
    ::unlink(sign_of(root).c_str());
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
        if (!kept_keys.contains(name.substr(0, dot))) remove_logged(it->path());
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
