#pragma once

// What an install run leaves behind when it ends without tidying up: the launcher killed, or the
// power lost, between a swap's rename and the removal of its backup, or between a file's swap and
// the removal of its resume record. A run marks the root while it changes files, so the next start
// can tell that case apart from a run that ended, at the cost of one stat.

#include <filesystem>
#include <vector>

#include "update/manifest.h"

namespace ostrel {

void mark_install_running(const std::filesystem::path& root);
void clear_install_running(const std::filesystem::path& root);
// For Delete: the mark and the sign that this build has run in the root.
void forget_install_marks(const std::filesystem::path& root);
bool install_was_interrupted(const std::filesystem::path& root);

// After an interrupted run (a no-op otherwise), in the scratch directory: removes the backup of
// the client and of every asset of the release that is in place; when the whole installation is up
// to date, every partial download and resume record too (nothing is left to continue); otherwise
// only the resume records whose partial download is gone, and whatever belongs to no file of this
// release. Then, beside the files, the same for the names earlier builds used (`x.old`,
// `x.download`, `x.download.resume` for `x.<anything>`), but never a path the release names. Then
// clears the mark. Asset names must have passed is_valid_asset_path; others are skipped.
void sweep_interrupted_install(const std::filesystem::path& root,
                               const std::vector<Channel>& assets, bool all_up_to_date);

}  // namespace ostrel
