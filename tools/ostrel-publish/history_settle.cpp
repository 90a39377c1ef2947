// The release directory taken over for one command: the lock, an older publisher's state moved
// beside OUT and its release adopted, and what a killed command left settled.

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "hash/sha256.h"
#include "history.h"
#include "history_internal.h"

namespace fs = std::filesystem;

namespace ostrel::publish {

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

}  // namespace ostrel::publish
