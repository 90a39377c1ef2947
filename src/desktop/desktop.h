#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ostrel {

// Where the desktop entry starts a launcher whose own path the entry cannot carry: a symbolic
// link to it, below HOME.
inline constexpr const char* kStableLinkPath = ".local/bin/ostrel-loader";

// The eight lines of ostrel.desktop for a program path; nothing for a path with a control
// character, which the entry cannot hold without gaining lines.
std::optional<std::string> desktop_entry_text(const std::filesystem::path& program);

// Writes $HOME/.local/share/applications/ostrel.desktop and makes it the handler of ostrel://
// links. A program path with '%', a control character or bytes that are not UTF-8 is registered
// through the link at $HOME/kStableLinkPath. Every failure is silent, except that a path the
// entry cannot hold at all is refused with one line on stderr.
void register_desktop_entry(const std::filesystem::path& program);

// What the owner of an install root does at every start to make menu and link starts reach the
// right program. An unpackaged launcher places its copy in the root (install_loader_copy) and
// registers that copy. The package's build writes nothing of the sort: its entry in
// /usr/share/applications is the package's, so it only takes over what an earlier unpackaged
// start left in HOME (take_over_user_entry).
void register_launcher(const std::filesystem::path& root);

// Removes the per-user ostrel.desktop and the ~/.local/bin/ostrel-loader link an unpackaged start
// wrote, so that the package's entry of the same name handles menu and link starts. A file of that
// name that is not such an entry, or a link that points elsewhere, is the player's and stays.
void take_over_user_entry(const std::filesystem::path& root);

// Opens the arcade page in the browser and ends the process with status 0.
[[noreturn]] void browse_arcade();

// Starts this program again with --browse and ends the process with status 0.
[[noreturn]] void relaunch_for_browse();

}  // namespace ostrel
