#pragma once

// Whether an install run can fit on the disk of its root, worked out before a byte is fetched: a
// disk without room must say so at once, not after most of a download. The figure is what the run
// adds at its peak, not the size of the game: a file is staged in the scratch directory beside
// its older copy, and the older copy is freed by the rename that puts the new one in place, so
// only the files in flight at once hold two copies.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hash/verified_cache.h"
#include "install/install.h"

namespace ostrel {

// One file a run may write, in the order the run starts them; sizes in bytes.
struct PlannedFile {
    std::uint64_t size = 0;       // the release's file
    std::uint64_t installed = 0;  // disk space its installed copy holds (0 when there is none)
    std::uint64_t staged = 0;     // disk space an earlier run's temporary file of it holds
};

// The most disk space the run takes beyond what it holds now, with up to `at_once` files staged
// together and sizes counted in whole blocks of `block` bytes. Files are taken to reach their
// place in about the order they start; a file that finishes far ahead of one started before it
// can make the real peak a little higher, which the disk's own error then reports.
std::uint64_t extra_space_needed(const std::vector<PlannedFile>& files, std::size_t at_once,
                                 std::uint64_t block);

struct FreeSpace {
    std::uint64_t available = 0;
    std::uint64_t block = 0;
    std::filesystem::path mount_point;
};

// The free space of the file system that holds `root` (or would hold it, for a root not made
// yet); nothing when it cannot be asked.
std::optional<FreeSpace> free_space_at(const std::filesystem::path& root);

// "Not enough disk space: this update needs 1.2 GB more, 0.4 GB is free on /home".
std::string no_room_text(std::uint64_t needed, std::uint64_t available,
                         const std::filesystem::path& mount_point);

// The reason the run cannot start for want of room, or nothing when it fits (or the free space
// cannot be told: the run then meets the disk's own error, as before). Files whose installed
// copy the cache knows to be the release's are left out: the run will not write them.
std::optional<std::string> check_space(const InstallJob& job, const VerifiedCache& verified);

}  // namespace ostrel
