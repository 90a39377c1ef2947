#pragma once

// The mirrors a release names, as the launcher uses them: the sources an install fetches from
// beside the update server, and the ones it remembers in the root to ask for the manifest when
// the update server cannot be reached.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The update server first, then each mirror that is_mirror_url accepts and that is neither the
// update server nor named before (compared without trailing slashes).
std::vector<std::string> source_bases(std::string_view update_server,
                                      const std::vector<std::string>& mirrors);

// `<root>/.ostrel/mirrors`: one base URL a line, those of the last manifest that passed its
// checks. Written through a temporary file and a rename; an empty list removes it. Failing to
// write only costs the fallback, so it is not reported beyond the run log.
void remember_mirrors(const std::filesystem::path& install_root,
                      const std::vector<std::string>& mirrors);
// The remembered mirrors that is_mirror_url accepts; none when there is no record.
std::vector<std::string> remembered_mirrors(const std::filesystem::path& install_root);

}  // namespace ostrel
