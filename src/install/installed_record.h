#pragma once

// What the launcher itself put below assets/: the names of the release's assets, kept in
// `<root>/.ostrel/installed`. When a later release no longer names one of them, the file is the
// launcher's to take away; anything else there (a player's own mod, say) it never touches.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::installed_record {

inline constexpr std::string_view kFileName = ".ostrel/installed";
// A record larger than this is not read: no release names that many bytes of paths.
inline constexpr std::uint64_t kMaxBytes = 64ULL << 20U;

// The form an asset name is kept and compared in ("a//./b" and "a/b" are one file); nullopt for
// a name that is not a valid asset path or names no file.
std::optional<std::string> normal_name(std::string_view file);

// The names kept under `root`; nullopt when there is no usable record (missing, not a regular
// file, too large, of another format).
std::optional<std::set<std::string>> load(const std::filesystem::path& root);

// Replaces the record atomically (written in the scratch directory, flushed, renamed); false
// when it could not be written, the previous one then stays.
bool save(const std::filesystem::path& root, const std::set<std::string>& names);

// Removes assets/<name> for every name of `recorded` that `release` (normal names) does not
// name, when it is a regular file or a symbolic link reached without following any link below
// assets/, and then each of its parent directories below assets/ that became empty. Logs each
// removal. Returns the names that are still there and still the launcher's (their removal failed).
std::set<std::string> remove_dropped(const std::filesystem::path& root,
                                     const std::set<std::string>& recorded,
                                     const std::set<std::string>& release);

// Removes the record, for Delete.
void discard(const std::filesystem::path& root);

}  // namespace ostrel::installed_record
