// Making a filled tree the served release: its files into the store, its objects published,
// `downloads` switched to it with one rename, and its entry in the history.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "history.h"
#include "history_internal.h"
#include "objects.h"

namespace fs = std::filesystem;

namespace ostrel::publish {

namespace {

// The state directory as `downloads` names it, relative to OUT.
fs::path downloads_target(const Layout& layout) {
    const fs::path state = layout.state();
    if (state == layout.state_in_root()) return ".ostrel-publish";
    return fs::path("..") / state.filename();
}

}  // namespace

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

}  // namespace ostrel::publish
