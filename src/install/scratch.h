#pragma once

// Where a file's transfer keeps what is not the file itself: the bytes still being downloaded,
// the record that lets them be continued, and the previous file for the moment of its swap. They
// live in `<root>/.ostrel/tmp/`, named by a digest of the file's place below the root. A release
// names only the client and files below assets/, so none of its names can ever be one of these,
// whatever it calls its files; and the directory is on the root's file system, so the rename that
// puts a file in place stays a single atomic step.

#include <filesystem>
#include <string>

namespace ostrel {

struct ScratchNames {
    std::filesystem::path temporary;  // the download, until its whole digest matched
    std::filesystem::path record;     // which digest the temporary file's bytes belong to
    std::filesystem::path backup;     // the previous file, while the new one takes its name
};

std::filesystem::path scratch_dir(const std::filesystem::path& install_root);

// 64 lower-case hexadecimal digits: the SHA-256 of `dest`'s path relative to `install_root`
// (of `dest` itself when it lies elsewhere), spelled lexically normal.
std::string scratch_key(const std::filesystem::path& install_root,
                        const std::filesystem::path& dest);

// `<key>.download`, `<key>.resume` and `<key>.old` in the scratch directory.
ScratchNames scratch_names(const std::filesystem::path& install_root,
                           const std::filesystem::path& dest);

}  // namespace ostrel
