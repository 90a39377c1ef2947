/*
 * Checks the estimate of extra disk space an install needs and the sentence shown when there is
 * too little. Each planned file is given as its new size, the size of the installed file it
 * replaces, and the bytes of it already on disk from an earlier run. The answer is the highest
 * point reached while files are staged and then put in place, not the plain difference between two
 * releases.
 */
#include "install/space_check.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(SpaceCheck, counts_the_files_staged_at_once_and_what_the_placed_ones_add_or_free) {
    struct Case {
        const char* name;
        std::vector<PlannedFile> files;
        std::size_t at_once;
        std::uint64_t needed;
    };
    // Old and new sizes are equal, so placing a file frees what staging it took. The peak is thus
    // 1 MiB for each file in flight: 2 MiB with two slots, and 4 MiB with sixteen, as there are
    // only four files.
    const std::vector<PlannedFile> four_changed(4, PlannedFile{kMiB, kMiB, 0});
    // Order matters with one slot. Staging 1 MiB over a 4 MiB file peaks at 1 MiB and then leaves
    // 3 MiB spare, which covers the next file; the other way round, 3 MiB are needed before
    // anything is freed.
    const Case cases[] = {
        {"a first install needs the whole release, in whole blocks",
         {{1000, 0, 0}, {kMiB, 0, 0}, {1, 0, 0}},
         8,
         kBlock + kMiB + kBlock},
        {"an update of same-sized files needs room for those in flight only", four_changed, 2,
         2 * kMiB},
        {"one file at a time", four_changed, 1, kMiB},
        {"more slots than files", four_changed, 16, 4 * kMiB},
        {"a file that shrank first leaves room for one that grows later",
         {{kMiB, 4 * kMiB, 0}, {3 * kMiB, kMiB, 0}},
         1,
         kMiB},
        {"a file that grows first is not helped by one that shrinks later",
         {{3 * kMiB, kMiB, 0}, {kMiB, 4 * kMiB, 0}},
         1,
         3 * kMiB},
        {"bytes an earlier run left are already on the disk", {{4 * kMiB, 0, 3 * kMiB}}, 1, kMiB},
        {"nothing to write needs nothing", {}, 8, 0},
        {"a release smaller than the installed one needs its largest staged file",
         {{kMiB, 2 * kMiB, 0}, {kMiB, 2 * kMiB, 0}},
         8,
         2 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extra_space_needed(c.files, c.at_once, kBlock), c.needed);
    }
}

// Units are decimal and the need picks the unit for both figures, so 400,000,000 bytes read 0.4 GB
// beside 1.2 GB. 67,108,864 bytes are 67.108 MB and go up to 67.2, while 16,777,216 are 16.777 MB
// and go down to 16.7.
TEST(SpaceCheck, says_the_figures_in_a_unit_people_read_never_rounding_the_shortfall_away) {
    EXPECT_EQ(no_room_text(1'200'000'000, 400'000'000, "/home"),
              "Not enough disk space: this update needs 1.2 GB more, 0.4 GB is free on /home");
    // The need rounds up and the free space down: the two never read the same.
    EXPECT_EQ(no_room_text(67'108'864, 16'777'216, "/mnt/games"),
              "Not enough disk space: this update needs 67.2 MB more, 16.7 MB is free on "
              "/mnt/games");
    EXPECT_EQ(no_room_text(5'000, 0, "/"),
              "Not enough disk space: this update needs 5.0 KB more, 0.0 KB is free on /");
}

}  // namespace
}  // namespace ostrel
