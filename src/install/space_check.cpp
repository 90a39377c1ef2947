#include "install/space_check.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <queue>
#include <system_error>

#include "hash/file_identity.h"
#include "install/scratch.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace ostrel {

namespace {

std::uint64_t whole_blocks(std::uint64_t bytes, std::uint64_t block) {
    if (block == 0) return bytes;
    return (bytes + block - 1) / block * block;
}

// The space the file at `path` takes on the disk (its blocks, not its length); 0 when there is
// none.
std::uint64_t allocated(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<std::uint64_t>(info.st_blocks) * 512U;
}

// "1.2 GB" in the unit that suits `scale`, rounded up or down to its tenth.
std::string amount(std::uint64_t bytes, std::uint64_t scale, bool round_up) {
    struct Unit {
        double size;
        const char* name;
    };
    static constexpr Unit kUnits[] = {{1e9, "GB"}, {1e6, "MB"}, {1e3, "KB"}};
    Unit unit = kUnits[2];
    for (const Unit& candidate : kUnits) {
        if (static_cast<double>(scale) >= candidate.size) {
            unit = candidate;
            break;
        }
    }
    const double tenths = static_cast<double>(bytes) / unit.size * 10.0;
    const double shown = (round_up ? std::ceil(tenths) : std::floor(tenths)) / 10.0;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", shown, unit.name);
    return text;
}

}  // namespace

std::uint64_t extra_space_needed(const std::vector<PlannedFile>& files, std::size_t at_once,
                                 std::uint64_t block) {
    const std::size_t count = files.size();
    const std::size_t slots = std::max<std::size_t>(at_once, 1);
    // What a file adds while it is staged (its new bytes beside the installed copy) and once it is
    // in place (the installed copy freed): a shrinking file leaves room for the next ones.
    std::vector<std::int64_t> staged(count);
    std::vector<std::int64_t> placed(count);
    for (std::size_t i = 0; i < count; ++i) {
        const PlannedFile& file = files[i];
        staged[i] = static_cast<std::int64_t>(whole_blocks(file.size, block)) -
                    static_cast<std::int64_t>(file.staged);
        placed[i] = staged[i] - static_cast<std::int64_t>(file.installed);
    }
    // Files start in order, so when the i-th is the first one not yet in place, it may be staged
    // together with any others after it up to the run's slots: the ones that add most are counted.
    std::vector<std::int64_t> worst_staged(count + 1, 0);
    std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> largest;
    std::int64_t largest_sum = 0;  // of the `slots - 1` that add most after the i-th
    for (std::size_t i = count; i-- > 0;) {
        const std::int64_t adds = std::max<std::int64_t>(staged[i], 0);
        worst_staged[i] = adds + largest_sum;
        if (slots > 1 && adds > 0) {
            largest.push(adds);
            largest_sum += adds;
            if (largest.size() > slots - 1) {
                largest_sum -= largest.top();
                largest.pop();
            }
        }
    }
    std::int64_t in_place = 0;
    std::int64_t peak = 0;
    for (std::size_t i = 0; i <= count; ++i) {
        peak = std::max(peak, in_place + worst_staged[i]);
        if (i < count) in_place += placed[i];
    }
    return static_cast<std::uint64_t>(peak);
}

std::optional<FreeSpace> free_space_at(const fs::path& root) {
    std::error_code error;
    fs::path place = fs::absolute(root, error);
    if (error) return std::nullopt;
    // A first install makes the root: its nearest existing parent tells the disk.
    struct stat info {};
    while (::stat(place.c_str(), &info) != 0) {
        if (!place.has_relative_path()) return std::nullopt;
        place = place.parent_path();
    }
    place = fs::canonical(place, error);
    if (error) return std::nullopt;
    struct statvfs disk {};
    if (::statvfs(place.c_str(), &disk) != 0) return std::nullopt;
    FreeSpace free;
    free.block = disk.f_frsize;
    free.available = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    // The mount point is the highest directory still on the same device.
    const dev_t device = info.st_dev;
    while (place.has_relative_path()) {
        struct stat above {};
        if (::stat(place.parent_path().c_str(), &above) != 0 || above.st_dev != device) break;
        place = place.parent_path();
    }
    free.mount_point = place;
    return free;
}

std::string no_room_text(std::uint64_t needed, std::uint64_t available,
                         const fs::path& mount_point) {
    return "Not enough disk space: this update needs " + amount(needed, needed, true) + " more, " +
           amount(available, needed, false) + " is free on " + mount_point.string();
}

std::optional<std::string> check_space(const InstallJob& job, const VerifiedCache& verified) {
    const std::optional<FreeSpace> free = free_space_at(job.install_root);
    if (!free) return std::nullopt;
    std::vector<PlannedFile> files;
    files.reserve(job.assets.size() + 1);
    const auto plan = [&](const fs::path& dest, const Channel& channel) {
        if (const std::optional<FileIdentity> identity = identity_of(dest)) {
            const std::optional<std::string> digest = verified.digest_for(dest, *identity);
            if (digest && *digest == to_lower_ascii(channel.sha256)) return;
        }
        files.push_back(PlannedFile{channel.size, allocated(dest),
                                    allocated(scratch_names(job.install_root, dest).temporary)});
    };
    plan(job.install_root / kClientName, job.build);
    for (const Channel& asset : job.assets) {
        // The run stops at a name that may not be joined to the assets directory.
        if (!is_valid_asset_path(asset.file)) break;
        plan(job.install_root / kAssetsDirName / asset.file, asset);
    }
    const std::size_t at_once =
        static_cast<std::size_t>(std::max(job.transfers.connections_per_host, 1));
    const std::uint64_t needed = extra_space_needed(files, at_once, free->block);
    if (needed <= free->available) return std::nullopt;
    return no_room_text(needed, free->available, free->mount_point);
}

}  // namespace ostrel
